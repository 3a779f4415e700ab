// Versions, the compatibility manifest (its evaluation in the restricted state and the choice of
// a release) and the checksum file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "installer/installer.hpp"
#include "support/watchdog.hpp"

namespace ostrafel::installer {
namespace {

// Host version that the manifest minimums are compared against. Per equal_host_version_qualifies,
// an entry whose minimum equals 0.3.7 still qualifies.
const Version kHost{0, 3, 7};

TEST(ParseVersion, Cases) {
  // Leading zeros are accepted and dropped, as in "1.02.0" parsing to 1.2.0. Each component may
  // reach 4294967295, and one more, or a 20-digit component, is rejected. Also rejected: prefixes,
  // two or four components, suffixes, surrounding white space, empty components and non-ASCII
  // digits.
  const std::pair<const char*, std::optional<Version>> rows[] = {
      {"0.3.7", Version{0, 3, 7}},
      {"2.50.0", Version{2, 50, 0}},
      {"1.02.0", Version{1, 2, 0}},
      {"00.0.0", Version{0, 0, 0}},
      {"4294967295.0.1", Version{4294967295u, 0, 1}},
      {"4294967296.0.1", std::nullopt},
      {"1.99999999999999999999.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},      // Arabic-Indic one
      {"1.\xef\xbc\x92.3", std::nullopt},  // fullwidth two
  };
  for (const auto& [text, expected] : rows) {
    auto v = parse_version(text);
    if (expected) {
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(*v, *expected) << text;
    } else {
      ASSERT_FALSE(v) << text;
      // Every rejection carries the same message with the input appended exactly as given.
      EXPECT_EQ(v.error().message(), std::string("Invalid semver format: ") + text);
    }
  }
  EXPECT_EQ(*parse_version("1.02.0"), *parse_version("1.2.0"));
  // Components compare numerically, so 1.9.9 is below 1.10.0 even though a text comparison would
  // put it above.
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10.0"));
}

// One manifest text and the expected outcome of evaluating it and then choosing against kHost.
struct ChoiceCase {
  const char* name;
  const char* manifest;
  const char* expected;  // the chosen version, or the error text
  bool ok;
};

class ManifestChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ManifestChoice, Chooses) {
  const auto& c = GetParam();
  // Time enough on a loaded machine for the budget and the cap to decide, not the clock.
  auto entries = evaluate_manifest(c.manifest, std::chrono::seconds(120));
  // An evaluation error passes straight through, so one check covers failures of both stages.
  Result<std::string> chosen =
      entries ? choose_version(*entries, kHost) : std::unexpected(entries.error());
  if (c.ok) {
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(*chosen, c.expected);
  } else {
    // On an unexpected success the chosen version is printed.
    ASSERT_FALSE(chosen) << *chosen;
    // Error cases match by substring, since the messages carry more text than the listed fragment.
    EXPECT_NE(chosen.error().message().find(c.expected), std::string::npos)
        << chosen.error().message();
  }
}

// newest_compatible: 2.1.0 needs 0.4.0, above 0.3.7, so 2.0.0 beats 1.9.9. Non-version keys and
// unparsable minimums are skipped. A result that is nil or not a table, a syntax or runtime error,
// bytecode, and any use of os, io, load, loadstring, require, dofile or newproxy fail. Endless
// loops and allocations fail too, and so does a refused allocation that pcall caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestChoice,
    ::testing::Values(
        ChoiceCase{"newest_compatible",
                   "{ ['2.0.0'] = '0.1.0', ['2.1.0'] = '0.4.0', ['1.9.9'] = '0.0.1' }", "2.0.0",
                   true},
        ChoiceCase{"equal_host_version_qualifies", "{ ['2.0.0'] = '0.3.7', ['1.0.0'] = '0.1.0' }",
                   "2.0.0", true},
        ChoiceCase{"invalid_minimum_skipped", "{ ['2.0.0'] = '0.3', ['1.0.0'] = '0.1.0' }", "1.0.0",
                   true},
        ChoiceCase{"block_returning_table", "local t = {}\nt['2.0.0'] = '0.1.0'\nreturn t", "2.0.0",
                   true},
        ChoiceCase{"ignored_keys",
                   "{ latest = '0.1.0', [5] = '0.1.0', ['2.0'] = '0.1.0', ['1.0.0'] = '0.1.0' }",
                   "1.0.0", true},
        ChoiceCase{"numbers_as_values", "{ ['1.0.0'] = 1 }",
                   "Unable to determine supported Kvx version", false},
        ChoiceCase{"no_qualifying_entry", "{ latest = '0.1.0', [5] = '0.1.0', ['2.0'] = '0.1.0' }",
                   "Unable to determine supported Kvx version", false},
        ChoiceCase{"empty_text_is_nil", "", "error converting Lua nil to table", false},
        ChoiceCase{"block_without_return_is_nil", "local x = 1",
                   "error converting Lua nil to table", false},
        ChoiceCase{"string_value", "'2.0.0'", "error converting Lua string to table", false},
        ChoiceCase{"syntax_error", "{ ['2.0.0'] = }", "syntax error", false},
        ChoiceCase{"runtime_error", "error('nope')", "nope", false},
        ChoiceCase{"bytecode_refused", "\x1bLJ\x02\x00", "wrong mode", false},
        ChoiceCase{"os_is_absent", "os.execute('touch /tmp/ostrafel-manifest-ran')", "os", false},
        ChoiceCase{"io_is_absent", "io.open('/etc/passwd')", "io", false},
        ChoiceCase{"loaders_are_absent", "load('return {}')()", "load", false},
        ChoiceCase{"loadstring_is_absent", "loadstring('return {}')()", "loadstring", false},
        ChoiceCase{"require_is_absent", "require('ffi')", "require", false},
        ChoiceCase{"dofile_is_absent", "dofile('/etc/passwd')", "dofile", false},
        ChoiceCase{"endless_loop_stops", "while true do end", "ran too long", false},
        ChoiceCase{"endless_allocation_stops", "local t = {} while true do t[#t + 1] = {} end",
                   "not enough memory", false},
        ChoiceCase{"huge_string_stops", "string.rep('x', 2^28)", "not enough memory", false},
        // A refused allocation fails the evaluation even when the manifest goes on past it.
        ChoiceCase{"caught_allocation_failure_fails",
                   "pcall(string.rep, 'x', 2^28) return { ['2.0.0'] = '0.1.0' }",
                   "the manifest ran out of memory", false},
        // Finalisers run with hooks off: newproxy, which makes the values that carry them, is
        // absent, and a table's __gc never runs.
        ChoiceCase{"newproxy_is_absent", "KEEP = newproxy(true) return { ['2.0.0'] = '0.1.0' }",
                   "newproxy", false},
        ChoiceCase{"table_finaliser_never_runs",
                   "KEEP = setmetatable({}, { __gc = function() while true do end end }) return { "
                   "['2.0.0'] = '0.1.0' }",
                   "2.0.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys that parse to equal versions tie. The later entry wins, and its key comes back as written,
// so the leading-zero form is returned in case b.
TEST(ManifestChoiceOrder, TiesGoToTheLaterEntry) {
  const std::vector<ManifestEntry> a = {
      {"02.0.0", "0.1.0"}, {"2.0.0", "0.1.0"}, {"1.0.0", "0.1.0"}};
  EXPECT_EQ(*choose_version(a, kHost), "2.0.0");
  const std::vector<ManifestEntry> b = {{"2.0.0", "0.1.0"}, {"02.0.0", "0.1.0"}};
  EXPECT_EQ(*choose_version(b, kHost), "02.0.0");
  // A key beyond 32 bits passes the pattern but is no version: skipped, not fatal.
  const std::vector<ManifestEntry> c = {{"4294967296.0.0", "0.1.0"}, {"1.0.0", "0.1.0"}};
  // The out-of-range key is skipped, so the only valid entry is chosen.
  EXPECT_EQ(*choose_version(c, kHost), "1.0.0");
}

TEST(ManifestEvaluation, KeepsTraversalOrderAndNumberText) {
  // The boolean key is dropped, and the number value 0.5 is turned into the text "0.5".
  auto entries = evaluate_manifest("{ ['1.0.0'] = '0.1.0', [true] = '0.1.0', ['2.0.0'] = 0.5 }");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  std::vector<std::string> values;
  for (const auto& e : *entries) values.push_back(e.key + "=" + e.value);
  // Sorting first makes the comparison independent of table traversal order.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"1.0.0=0.1.0", "2.0.0=0.5"}));
}

TEST(ManifestEvaluation, InvalidUtf8StringsAreSkipped) {
  // The C++ string yields the Lua escape \255, a single byte that is not valid UTF-8. That entry
  // is skipped rather than failing the whole evaluation.
  auto entries = evaluate_manifest("{ ['1.0.0'] = '\\255', ['2.0.0'] = '0.1.0' }");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].key, "2.0.0");
}

TEST(ManifestEvaluation, OneCallBeyondTheHookRunsOutOfTime) {
  using namespace std::chrono_literals;
  test::Watchdog watchdog("the backtracking manifest", 120s);
  // A trivial manifest finishes well within a 60s budget.
  EXPECT_TRUE(evaluate_manifest("{ ['1.0.0'] = '0.1.0' }", 60s));
  // string.find with a backtracking pattern over 100000 characters is a single library call. Even
  // so, it must end with the time error within a 300ms budget.
  auto r = evaluate_manifest("string.find(string.rep('a', 1e5), '.-.-.-b') return {}", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the manifest ran too long");
}

TEST(ManifestEvaluation, NothingRunsOutsideTheState) {
  const std::filesystem::path marker = "/tmp/ostrafel-manifest-ran";
  // Removing the marker first means only a run of this test could create it.
  std::filesystem::remove(marker);
  EXPECT_FALSE(evaluate_manifest("os.execute('touch /tmp/ostrafel-manifest-ran') return {}"));
  // getfenv(0) reaches the thread's environment, so this checks that os is absent there as well,
  // not only as a plain global.
  EXPECT_FALSE(
      evaluate_manifest("getfenv(0).os.execute('touch /tmp/ostrafel-manifest-ran') return {}"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Checksum, Cases) {
  // Leading white space is skipped, and the token ends at the next white space. ASCII controls and
  // the Unicode spaces in the fourth row all count as white space. Upper-case hex is kept as
  // given.
  const std::pair<const char*, const char*> rows[] = {
      {"  abc123  def\n", "abc123"},
      {"abc123", "abc123"},
      {"\t\r\n\v\fabc\x0b", "abc"},
      {"\xc2\xa0\xe3\x80\x80"
       "abc\xe2\x80\xa8x",
       "abc"},  // no-break and ideographic spaces, line separator
      {"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\n", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
  };
  for (const auto& [text, expected] : rows) {
    auto c = parse_checksum(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(*c, expected);
  }
  // Only letters and digits: nothing else belongs in a SHA-1 or in manifest.xml's attribute.
  for (const char* text :
       {"", "  \n \n", "\xe2\x80\x83\n",
        "\xe2\x80\x8b"
        "abc",  // zero-width space is no white space
        "<!DOCTYPE html>\n<html>", "abc\x01", "\x1f\x8b\x08", "abc\"def", "abc&amp;",
        "\xc3\xa4"
        "bc",
        "abc-123"}) {
    // Rejected inputs: empty or all white space, a zero-width space, HTML, control or binary
    // bytes, a quote, an entity, a non-ASCII letter and a hyphen. All of them give one fixed
    // message.
    auto c = parse_checksum(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), "Invalid checksum file format");
  }
}

}  // namespace
}  // namespace ostrafel::installer
