// Line-wise replacement: line ends, the match/replace split, and group references.
#include "util/regex.hpp"

#include <gtest/gtest.h>

namespace ostrafel {
namespace {

// match picks which lines are rewritten; replace is the pattern substituted inside those lines
// only, by replacement.
struct ReplaceCase {
  const char* name;
  const char* text;
  const char* match;
  const char* replace;
  const char* replacement;
  const char* expected;
};

// kName selects the file's line; kSha, with its captured hex group, is what gets rewritten there.
constexpr const char* kName = "name=\"UpdateCheck.lua\"";
constexpr const char* kSha = "sha1=\"([0-9A-Za-z]+)\"";

class RegexReplaceLines : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(RegexReplaceLines, Rewrites) {
  const auto& c = GetParam();
  EXPECT_EQ(regex_replace_lines(c.text, c.match, c.replace, c.replacement), c.expected);
}

// Every output line ends in LF: CRLF becomes LF, a missing final LF is added, empty text stays
// empty, and a lone CR is kept as content. In group_references, "k=v1" gives key "k", 2 "v" and 3
// "1", so "$3${key}$2" becomes "1kv".
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexReplaceLines,
    ::testing::Values(
        ReplaceCase{"crlf_becomes_lf", "a\r\nb\r\n", "x", "x", "y", "a\nb\n"},
        ReplaceCase{"final_line_end_added", "a\nb", "x", "x", "y", "a\nb\n"},
        ReplaceCase{"no_empty_line_after_final_feed", "a\n\nb\n", "x", "x", "y", "a\n\nb\n"},
        ReplaceCase{"empty_text", "", "x", "x", "y", ""},
        ReplaceCase{"lone_cr_at_end_kept", "a\r", "x", "x", "y", "a\r\n"},
        ReplaceCase{"checksum_on_matching_line",
                    "<File name=\"UpdateCheck.lua\" sha1=\"0a1B2c\" />\r\n", kName, kSha,
                    "sha1=\"abc123\"", "<File name=\"UpdateCheck.lua\" sha1=\"abc123\" />\n"},
        ReplaceCase{"other_name_untouched", "<File name=\"Launch.lua\" sha1=\"0a1b\" />", kName,
                    kSha, "sha1=\"abc123\"", "<File name=\"Launch.lua\" sha1=\"0a1b\" />\n"},
        ReplaceCase{"matching_line_without_sha1_untouched", "<File name=\"UpdateCheck.lua\" />",
                    kName, kSha, "sha1=\"abc123\"", "<File name=\"UpdateCheck.lua\" />\n"},
        ReplaceCase{"every_match_in_the_line", "n sha1=\"a\" sha1=\"b\"\nsha1=\"c\"", "n ", kSha,
                    "sha1=\"z\"", "n sha1=\"z\" sha1=\"z\"\nsha1=\"c\"\n"},
        ReplaceCase{"group_references", "k=v1\n", "k", "(?<key>k)=(v)(1)", "$3${key}$2", "1kv\n"},
        ReplaceCase{"invalid_utf8_bytes_pass_through", "\xff k\nk\n", "k", "k", "K",
                    "\xff K\nK\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern that fails to compile aborts the process, and the message names which of the two
// patterns failed.
TEST(RegexReplaceLinesDeath, PatternsThatDoNotCompileAreFatal) {
  EXPECT_DEATH(regex_replace_lines("a", "(", "a", "b"), "Invalid match regex");
  EXPECT_DEATH(regex_replace_lines("a", "a", "[", "b"), "Invalid replace regex");
}

}  // namespace
}  // namespace ostrafel
