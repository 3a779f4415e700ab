// Colour escapes: the parser, the segment split and StripEscapes.
#include "kvx/api/color.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdlib>

#include "support/lua_fixture.hpp"

namespace ostrafel::kvx::api {
namespace {

TEST(ColorEscape, ParsesExactlyOneEscape) {
  struct Case {
    const char* text;
    std::uint32_t color;
  };
  // Digits select palette colours. ^x or ^X takes RRGGBB and yields 0xAABBGGRR with alpha FF, so
  // "^xFF8000" gives 0xFF0080FF. Any text other than exactly one whole escape yields white
  // 0xFFFFFFFF: an extra character, five hex digits, a non-hex digit, a plain word, an empty
  // string or a lone caret.
  const Case cases[] = {
      {"^7", 0xFFFFFFFF},       {"^0", 0xFF000000},       {"^1", 0xFF0000FF},
      {"^9", 0xFF666666},       {"^x00FF00", 0xFF00FF00}, {"^X00ff00", 0xFF00FF00},
      {"^xFF8000", 0xFF0080FF}, {"^xGG0000", 0xFFFFFFFF}, {"^x00FF0", 0xFFFFFFFF},
      {"^1a", 0xFFFFFFFF},      {"red", 0xFFFFFFFF},      {"", 0xFFFFFFFF},
      {"^", 0xFFFFFFFF},        {"^xzzzzzz", 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color_escape(c.text), c.color) << c.text;
}

// Owning copy of a segment for comparison. The colour comes from the escape before the text (none
// before the first escape), and offset is the byte where the text starts.
struct Seg {
  std::string text;
  std::optional<std::uint32_t> color;
  std::size_t offset;
  bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seg& s) {
  return o << "(" << s.text << ", " << (s.color ? std::to_string(*s.color) : "none") << ", "
           << s.offset << ")";
}

std::vector<Seg> split(std::string_view text) {
  std::vector<Seg> out;
  auto segments = escape_segments(text);
  while (auto s = segments.next()) out.push_back({std::string(s->text), s->color, s->offset});
  return out;
}

TEST(ColorEscape, SplitsIntoSegments) {
  const std::uint32_t red = 0xFF0000FF, green = 0xFF00FF00, blue = 0xFFFF0000, white = 0xFFFFFFFF;
  struct Case {
    const char* text;
    std::vector<Seg> segments;
  };
  // "^1Hello ^xFFFFFFworld" gives "Hello " in red at offset 2 and "world" in white at 16. An
  // escape takes only one digit or six hex digits, so "^12" leaves "2" and "^x1234567" leaves "7"
  // at offset 8 with 0xFF563412. Near-escapes stay in the text.
  const Case cases[] = {
      {"^1Hello ^xFFFFFFworld", {{"Hello ", red, 2}, {"world", white, 16}}},
      {"plain", {{"plain", std::nullopt, 0}}},
      {"", {{"", std::nullopt, 0}}},
      {"^1^2", {{"", red, 2}, {"", green, 4}}},
      {"abc^3", {{"abc", std::nullopt, 0}, {"", blue, 5}}},
      {"^x12345", {{"^x12345", std::nullopt, 0}}},
      {"^a", {{"^a", std::nullopt, 0}}},
      {"^12", {{"2", red, 2}}},
      {"^x1234567", {{"7", 0xFF563412, 8}}},
      {"end^", {{"end^", std::nullopt, 0}}},
      {"^x00FF0Gz", {{"^x00FF0Gz", std::nullopt, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.segments) << c.text;
}

// The splitter scans for escapes itself; this pattern is its oracle, over every text of up to five
// characters from an alphabet that makes escapes, near-escapes and carets in a row, and over
// longer texts built from pieces of them.
const pcre2_code_8* color_escape_regex() {
  static const pcre2_code_8* code = [] {
    // A caret followed by one digit, or by x or X and exactly six hex digits. The scan restarts
    // after each match, so escapes never overlap.
    static constexpr char kPattern[] = R"(\^(?<idx>[0-9])|\^[xX](?<hex>[0-9A-Fa-f]{6}))";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code_8* c = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(kPattern),
                                      PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (!c) std::abort();
    return c;
  }();
  return code;
}

std::vector<Seg> split_with_pattern(std::string_view text) {
  std::vector<Seg> out;
  pcre2_match_data_8* match = pcre2_match_data_create_from_pattern_8(color_escape_regex(), nullptr);
  std::optional<std::uint32_t> color;
  std::size_t position = 0;
  // Each match closes the text since the previous escape as a segment in the colour then in force.
  // The matched escape then sets the colour for what follows.
  while (pcre2_match_8(color_escape_regex(), reinterpret_cast<PCRE2_SPTR8>(text.data()),
                       text.size(), position, 0, match, nullptr) >= 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(match);
    Seg candidate{std::string(text.substr(position, ov[0] - position)), color, position};
    color = parse_color_escape(text.substr(ov[0], ov[1] - ov[0]));
    position = ov[1];
    // A segment before the first escape is kept only when non-empty, so "^1^2" has no leading
    // empty segment. The tail is always pushed, so "" yields one empty segment.
    if (!candidate.text.empty() || candidate.color) out.push_back(candidate);
  }
  out.push_back({std::string(text.substr(position)), color, position});
  pcre2_match_data_free_8(match);
  return out;
}

TEST(ColorEscape, SplitterAgreesWithThePattern) {
  // Carets, x and X, hex and non-hex characters and a space, for every text up to length five.
  const std::string alphabet = "^xX0aFG ";
  std::vector<std::string> texts{""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const auto& t : texts)
      if (t.size() == static_cast<std::size_t>(length - 1))
        for (char c : alphabet) longer.push_back(t + c);
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  const char* pieces[] = {"^x00ff0", "0", "^^", "^xABCDEF", "^X12345", "g", "^7", "\xff"};
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    // The base-8 digits of i pick the pieces, so i from 0 to 3999 joins up to four pieces, and i =
    // 0 gives "".
    for (int k = i; k > 0; k /= 8) t += pieces[k % 8];
    texts.push_back(t);
  }
  for (const auto& t : texts) ASSERT_EQ(split(t), split_with_pattern(t)) << t;
}

class StripLua : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // Exposes StripEscapes to Lua as a global, so conversion errors surface as Lua argument
    // errors.
    set_global("StripEscapes", lua::function<&StripEscapes>);
  }
};

TEST_F(StripLua, StripsInOnePass) {
  struct Case {
    const char* code;
    const char* expected;
  };
  // One pass: in "^^11" only "^1" is removed, leaving "^1". Near-escapes and a trailing caret
  // stay. A number argument is converted to its text.
  const Case cases[] = {
      {"return StripEscapes('^^11')", "ok: ^1"},
      {"return StripEscapes('^8grey ^xAbCdEfhex')", "ok: grey hex"},
      {"return StripEscapes('caret at end^')", "ok: caret at end^"},
      {"return StripEscapes('^xqwerty')", "ok: ^xqwerty"},
      {"return StripEscapes(42)", "ok: 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
  std::string e = run("return StripEscapes('\\255')");
  // rfind at position 0 checks that the error starts with this text, whatever follows the newline.
  EXPECT_EQ(e.rfind("err: bad argument #1: error converting Lua string to String (invalid utf-8 "
                    "sequence of 1 bytes from index 0)\n",
                    0),
            0u)
      << e;
  e = run("return StripEscapes({})");
  EXPECT_EQ(e.rfind("err: bad argument #1: error converting Lua table to String (expected string "
                    "or number)\n",
                    0),
            0u)
      << e;
}

}  // namespace
}  // namespace ostrafel::kvx::api
