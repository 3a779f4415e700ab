// The text API: requests built from escapes, tabs, fonts and heights; DrawString's origins,
// colours and errors; widths; cursor indices through the layout's hit test.
#include <cmath>
#include <cstring>

#include "draw_fixture.hpp"

namespace ostrafel::kvx::api {
namespace {

using fonts::FontStyle;
using fonts::TextAlignment;

// One segment of a layout request reduced to its text and colour; the defaulted equality lets each
// case spell out its expected pieces as a braced list.
struct Piece {
  std::string text;
  std::uint32_t color;
  bool operator==(const Piece&) const = default;
};
// Lets gtest print a mismatching piece, with the colour shown in hex.
std::ostream& operator<<(std::ostream& o, const Piece& p) {
  return o << "(" << p.text << ", " << std::hex << p.color << ")";
}

// Flattens a request's segments to (text, colour) pairs and drops every other field, so only the
// splitting by escapes and tabs is compared.
std::vector<Piece> pieces(const fonts::TextLayoutRequest& r) {
  std::vector<Piece> out;
  for (const auto& s : r.segments) out.push_back({s.text, s.color});
  return out;
}

// The cases expect kRed after the escape ^1 and kGreen after ^2; kGrey is the default colour
// passed in, which text carries until an escape.
constexpr std::uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kGrey = 0xFF808080;

// A tab becomes a piece of four spaces of its own, with a piece on each side even when that side
// is empty, so "\t\t" gives five pieces: empty, spaces, empty, spaces, empty. An escape at the
// very end still opens an empty piece in its colour, and empty text gives one empty piece in the
// default colour.
TEST(TextLayoutRequest, PiecesFromEscapesAndTabs) {
  struct Case {
    const char* text;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"abc", {{"abc", kGrey}}},
      {"a\tb", {{"a", kGrey}, {"    ", kGrey}, {"b", kGrey}}},
      {"^1a\t", {{"a", kRed}, {"    ", kRed}, {"", kRed}}},
      {"\t\t", {{"", kGrey}, {"    ", kGrey}, {"", kGrey}, {"    ", kGrey}, {"", kGrey}}},
      {"x^2", {{"x", kGrey}, {"", kGreen}}},
      {"", {{"", kGrey}}},
  };
  // Every case uses the default colour, the Var font, height 16 and no alignment, so only the text
  // decides the pieces.
  for (const auto& c : cases)
    EXPECT_EQ(pieces(text_layout_request(c.text, kGrey, KvxFontType::Var, 16, std::nullopt)),
              c.pieces)
        << c.text;
}

// Each font name must parse and map to its family, optional weight and style; then the height maps
// to a font size and a line height.
TEST(TextLayoutRequest, FontsAndSizes) {
  struct Font {
    const char* name;
    const char* family;
    std::optional<float> weight;
    FontStyle style;
  };
  const Font fonts[] = {
      {"FIXED", "Bitstream Vera Sans Mono", std::nullopt, FontStyle::Normal},
      {"VAR", "Liberation Sans", std::nullopt, FontStyle::Normal},
      {"VAR BOLD", "Liberation Sans", 700.0f, FontStyle::Normal},
      {"FONTIN SC", "Fontin SmallCaps", std::nullopt, FontStyle::Normal},
      {"FONTIN SC ITALIC", "Fontin SmallCaps", std::nullopt, FontStyle::Italic},
      {"FONTIN", "Fontin", std::nullopt, FontStyle::Normal},
      {"FONTIN ITALIC", "Fontin", std::nullopt, FontStyle::Normal},
  };
  for (const auto& f : fonts) {
    auto type = parse_font_type(f.name);
    ASSERT_TRUE(type) << f.name;
    auto r = text_layout_request("a", 0, *type, 16, std::nullopt);
    EXPECT_EQ(r.family, fonts::FontStack::named(f.family)) << f.name;
    EXPECT_EQ(r.weight, f.weight) << f.name;
    EXPECT_EQ(r.style, f.style) << f.name;
  }
  // Only exact names parse: no lower case, no missing or trailing space, no empty name.
  for (const char* bad : {"VARBOLD", "var", "FIXED ", ""})
    EXPECT_FALSE(parse_font_type(bad)) << bad;
  EXPECT_EQ(font_type_error("VARBOLD"), "'VARBOLD' is not a valid KvxFontType variant");

  struct Size {
    std::int32_t height;
    float font_size;
  };
  // The font size is the height less 2, floored at 1: 16 gives 14 and 20 gives 18, while 3 and
  // anything smaller, down to the lowest int, gives 1. The largest int gives its value less two,
  // compared as a float.
  const Size sizes[] = {{16, 14},
                        {3, 1},
                        {2, 1},
                        {1, 1},
                        {0, 1},
                        {-5, 1},
                        {-2147483647 - 1, 1},
                        {-2147483647, 1},
                        {20, 18},
                        {2147483647, 2147483645.0f}};
  for (const auto& s : sizes) {
    // The line height is the height itself as a float, and the alignment passed in is kept as it
    // is.
    auto r = text_layout_request("a", 0, KvxFontType::Var, s.height, TextAlignment::Center);
    EXPECT_EQ(r.font_size, s.font_size) << s.height;
    EXPECT_EQ(r.line_height, static_cast<float>(s.height)) << s.height;
    EXPECT_EQ(r.alignment, TextAlignment::Center);
  }
}

// Builds reference draw lists through the same layout and push_text path as DrawString, so drawn
// items can be compared byte for byte.
class Text : public testing::DrawFixture {
 protected:
  // The draw list's items for one text as push_text places them from the same request.
  std::vector<batcher::DrawItem> expected(const std::string& text, float x, float y, bool absolute,
                                          std::optional<TextAlignment> alignment,
                                          std::int32_t height = 16) {
    // A fresh list that takes the fixture list's viewport, so clipping treats both lists alike.
    batcher::DrawList reference;
    reference.reset();
    reference.viewport = list().viewport;
    // The reference uses 0xFFFFFFFF as the default text colour; drawn text matches only if its own
    // default colour is that value.
    auto layout = host_->text_system.borrow_mut()->layout(
        text_layout_request(text, 0xFFFFFFFF, KvxFontType::Var, height, alignment),
        host_->window.effective_scale());
    reference.push_text(layout->glyphs, x, y, absolute, host_->window.effective_scale());
    return reference.items();
  }
  // Width of text in the Var font at height 16 with no alignment, laid out at the window's current
  // effective scale.
  float width(const std::string& text) {
    return host_->text_system.borrow_mut()
        ->layout(text_layout_request(text, 0xFFFFFFFF, KvxFontType::Var, 16, std::nullopt),
                 host_->window.effective_scale())
        ->width;
  }
  // Sizes are compared first, so memcmp reads only within both vectors; padding bytes must match
  // as well.
  static bool same(const std::vector<batcher::DrawItem>& a,
                   const std::vector<batcher::DrawItem>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(batcher::DrawItem)) == 0;
  }
};

// 'LEFT' and nil must give the same items, both equal to a Start layout at the given origin that
// is not absolute.
TEST_F(Text, DrawStringRequestAndOrigin) {
  ASSERT_EQ(run("DrawString(0, 0, 'LEFT', 16, 'VAR', 'abc')"), "ok:");
  auto drawn = items();
  ASSERT_FALSE(drawn.empty());
  EXPECT_TRUE(same(drawn, expected("abc", 0, 0, false, TextAlignment::Start)));
  list().reset();
  ASSERT_EQ(run("DrawString(0, 0, nil, 16, 'VAR', 'abc')"), "ok:");
  EXPECT_TRUE(same(items(), drawn));
}

// At W = 400, CENTER puts the text's left edge at 10 + W/2 - w/2 from the window and RIGHT at W -
// 10 - w; both are absolute. CENTER_X and RIGHT_X shift only by the text width and stay relative.
// With w = 20, CENTER gives 10 + 200 - 10 = 200.
TEST_F(Text, AlignmentOrigins) {
  // 800 physical pixels at scale 2: W = 400.
  host_->window.dpi_override = 2.0f;
  const float w = width("abc");
  struct Case {
    const char* align;
    float x;
    bool absolute;
    TextAlignment layout;
  };
  const Case cases[] = {
      {"LEFT", 10, false, TextAlignment::Start},
      {"CENTER", 10 + 400 * 0.5f - w * 0.5f, true, TextAlignment::Center},
      {"RIGHT", (400 - 10.0f) - w, true, TextAlignment::End},
      {"CENTER_X", 10 - w * 0.5f, false, TextAlignment::Center},
      {"RIGHT_X", 10 - w, false, TextAlignment::End},
  };
  for (const auto& c : cases) {
    list().reset();
    // A viewport starting at -200 keeps the origins left of zero, from CENTER_X and RIGHT_X,
    // inside it.
    list().viewport = batcher::ClipRect{-200, 0, 1000, 1000};
    ASSERT_EQ(run(std::string("DrawString(10, 5, '") + c.align + "', 16, 'VAR', 'abc')"), "ok:");
    EXPECT_TRUE(same(items(), expected("abc", c.x, 5, c.absolute, c.layout))) << c.align;
  }
  // Measured from the window's top: 10 units down, above this viewport, so nothing is drawn.
  list().reset();
  ASSERT_EQ(run("SetViewport(100, 50, 200, 200) DrawString(0, 10, 'CENTER', 16, 'VAR', 'abc')"
                "DrawString(0, 10, 'RIGHT', 16, 'VAR', 'abc')"),
            "ok:");
  EXPECT_TRUE(items().empty());
  // LEFT is placed relative to the viewport, so the same y falls inside it and draws.
  ASSERT_EQ(run("DrawString(0, 10, 'LEFT', 16, 'VAR', 'abc')"), "ok:");
  EXPECT_FALSE(items().empty());
}

// After DrawString the list's draw colour is the colour of the last escape; text without an escape
// leaves the colour as it was.
TEST_F(Text, DrawColourFollowsTheLastEscape) {
  struct Case {
    const char* text;
    std::uint32_t color;
  };
  const Case cases[] = {{"^1red", kRed}, {"plain", 0x12345678}, {"x^2", kGreen}, {"", 0x12345678}};
  for (const auto& c : cases) {
    // Reset before each case, so the escape in one case cannot carry its colour into the next.
    list().color = 0x12345678;
    ASSERT_EQ(run(std::string("DrawString(0, 0, 'LEFT', 16, 'VAR', '") + c.text + "')"), "ok:");
    EXPECT_EQ(list().color, c.color) << c.text;
  }
  // Text is coloured by its pieces, not by the draw colour.
  list().reset();
  ASSERT_EQ(run("SetDrawColor(0, 0, 1) DrawString(0, 0, 'LEFT', 16, 'VAR', 'a^1b')"), "ok:");
  auto drawn = items();
  // One item per glyph: the first glyph carries the value SetDrawColor(0, 0, 1) packs to, and the
  // second carries the escape's colour.
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].color, 0xFFFF0000u);
  EXPECT_EQ(drawn[1].color, kRed);
}

// Heights that give no usable font size, including one beyond the int range, must neither raise
// nor measure to zero; per FontsAndSizes the size floors at 1.
TEST_F(Text, HeightsThatCannotMakeAFont) {
  for (const char* height : {"3", "0", "-5", "-2147483648", "-2147483647", "2^32 + 16"})
    EXPECT_EQ(run(std::string("DrawString(0, 0, 'LEFT', ") + height +
                  ", 'VAR', 'abc')"
                  " return DrawStringWidth(" +
                  height + ", 'FIXED', 'abc') > 0"),
              "ok: true")
        << height;
}

// Each failing call must raise its message behind the "runtime error: test:1:" prefix, draw
// nothing and leave the draw colour alone. The utf-8 index counts the escape's bytes too, so
// '^1\255' fails at index 2.
TEST_F(Text, ErrorsChangeNothing) {
  struct Case {
    const char* call;
    const char* error;
  };
  const Case cases[] = {
      {"DrawString(0, 0, 'left', 16, 'VAR', 'a')", "Invalid alignment"},
      {"DrawString(0, 0, 'LEFT', 16, 'VARBOLD', 'a')", "Invalid font type"},
      {"DrawStringWidth(16, 'VARBOLD', 'a')", "Invalid font type"},
      {"DrawString(0, 0, 'LEFT', 16, 'VAR', '^1\\255')",
       "bad argument #6 to 'DrawString' (invalid utf-8 sequence of 1 bytes from index 2)"},
      {"DrawStringWidth(16, 'VAR', '\\255')",
       "bad argument #3 to 'DrawStringWidth' (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"DrawString(0, 0, {}, 16, 'VAR', 'a')",
       "bad argument #3 to 'DrawString' (string expected, got table)"},
      {"DrawString(0, 0, 'LEFT', 'x', 'VAR', 'a')",
       "bad argument #4 to 'DrawString' (number expected, got string)"},
      {"DrawString(0, 0, 'LEFT', 16, 'VAR')",
       "bad argument #6 to 'DrawString' (string expected, got no value)"},
  };
  for (const auto& c : cases) {
    // A colour no call sets, so any change by a failing call shows.
    list().color = 0x12345678;
    std::string out = run(c.call);
    EXPECT_TRUE(starts_with(out, std::string("err: runtime error: test:1: ") + c.error + "\n"))
        << out;
    EXPECT_TRUE(items().empty()) << c.call;
    EXPECT_EQ(list().color, 0x12345678u) << c.call;
  }
  // DrawStringCursorIndex reports a bad font type with the bare variant message followed by a
  // traceback, without the runtime error prefix.
  std::string out = run("return DrawStringCursorIndex(16, 'VARBOLD', 'a', 0, 0)");
  EXPECT_TRUE(
      starts_with(out, "err: 'VARBOLD' is not a valid KvxFontType variant\nstack traceback:"))
      << out;
}

// Escapes add no width, empty text measures 0, a tab measures as four spaces, and an extra
// argument is ignored.
TEST_F(Text, WidthsAndCursorIndices) {
  EXPECT_EQ(
      run("return DrawStringWidth(16, 'VAR', '^1abc') == DrawStringWidth(16, 'VAR', 'abc'),"
          " DrawStringWidth(16, 'VAR', ''),"
          " DrawStringWidth(16, 'VAR', 'a\\tb') == DrawStringWidth(16, 'VAR', 'a    b'),"
          " DrawStringWidth(16, 'VAR', 'abc') > 0, DrawStringWidth(16, 'VAR', 'abc', 'extra') > 0"),
      "ok: true 0 true true true");
  // Positions in logical units; the layout's clusters tell where "b" and the tab's spaces lie.
  const float a = width("a"), tab = width("a    ") - a, b = width("a    b") - a - tab;
  struct Case {
    const char* text;
    float x;
    std::int64_t index;
  };
  // Indices are 1-based byte positions: before the text gives 1 and past its end gives the length
  // plus 1. "^1abc" starts at 3 because the escape takes two bytes. Every point over the tab gives
  // its byte, 2, while "b" splits at its middle into 3 and 4. In "^1a^2\tb" the tab is byte 6.
  const Case cases[] = {
      {"abc", -5, 1},
      {"abc", 1000, 4},
      {"^1abc", -5, 3},
      {"a\tb", a + tab * 0.25f, 2},
      {"a\tb", a + tab * 0.8f, 2},
      {"a\tb", a + tab + b * 0.25f, 3},
      {"a\tb", a + tab + b * 0.75f, 4},
      {"^1a^2\tb", a + tab * 0.5f, 6},
      {"", 3, 1},
  };
  for (const auto& c : cases) {
    // The text goes through a global, so tabs and carets never need quoting in Lua source.
    lua_pushstring(L(), c.text);
    lua_setglobal(L(), "T");
    auto index =
        numbers("return DrawStringCursorIndex(16, 'VAR', T, " + std::to_string(c.x) + ", 4)");
    EXPECT_EQ(index, std::vector<double>{static_cast<double>(c.index)}) << c.text << " at " << c.x;
  }
  // The same at scale 2: the point is scaled with the layout.
  host_->window.dpi_override = 2.0f;
  EXPECT_EQ(numbers("return DrawStringCursorIndex(16, 'VAR', 'abc', 1000, 4)"),
            std::vector<double>{4});
  // Numeric strings are coerced for the height and the x, and the number 7 is taken as the
  // one-character text "7".
  EXPECT_EQ(numbers("return DrawStringCursorIndex('16', 'VAR', 7, '-5', 4)"),
            std::vector<double>{1});
}

}  // namespace
}  // namespace ostrafel::kvx::api
