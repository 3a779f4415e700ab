#include "fonts/word_cache.hpp"

#include <gtest/gtest.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "embedded_fonts.hpp"
#include "fonts/collection.hpp"
#include "fonts/layout.hpp"
#include "same_lines.hpp"

namespace ostrafel::fonts {
namespace {

// Texts where words meet every way the embedded fonts could tie them: each pair of characters
// from Latin (ASCII and Latin-1), Greek and Cyrillic on either side of a space, ligatures and
// contextual forms next to spaces, runs of spaces, marks, and leading and trailing spaces.
std::vector<std::string> word_boundary_texts() {
  std::vector<std::u32string> sets;
  std::u32string latin;
  for (char32_t c = 0x21; c < 0x7F; ++c) latin.push_back(c);
  for (char32_t c :
       U"\u00C0\u00C5\u00C6\u00C7\u00C9\u00D1\u00D6\u00DF\u00E4\u00E9\u00F1\u00FF\u00AB\u00BB")
    latin.push_back(c);
  sets.push_back(latin);
  sets.push_back(U"\u0391\u0394\u039B\u03A4\u03A5\u03A9\u03B1\u03B5\u03BB\u03BF\u03C4\u03C9.");
  sets.push_back(U"\u0410\u0414\u0413\u0422\u0423\u042F\u0430\u0434\u0433\u0442\u0443\u044F.");
  auto utf8 = [](std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) {
        out.push_back(char(c));
      } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
      } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
      }
    }
    return out;
  };
  std::vector<std::string> texts;
  for (const std::u32string& set : sets) {
    std::u32string text;
    for (char32_t a : set)
      for (char32_t b : set) {
        text.push_back(a);
        text.push_back(' ');
        text.push_back(b);
        text.push_back(b == a ? U'\u0301' : U' ');  // now and then a mark after a word
        text.push_back(' ');
      }
    texts.push_back(utf8(text));
  }
  // Characters HarfBuzz hides between a space and a letter, which it kerns across them.
  const char32_t hidden[] = {0x00AD, 0x034F, 0x200B, 0x2060, 0xFE00, 0xFEFF};
  for (const std::u32string& set : sets) {
    std::u32string text;
    std::size_t k = 0;
    for (char32_t b : set) {
      text.push_back(b);
      text.push_back(' ');
      text.push_back(hidden[k++ % std::size(hidden)]);
      text.push_back(b);
      text.push_back(' ');
    }
    texts.push_back(utf8(text));
  }
  texts.push_back(
      "  off fi ffi  ff. office f) f; f- T. AV, Wa To  Ty P. L' Y, r. y, \"A\" 'T' f  f   T  ");
  texts.push_back("e\xCC\x81 T \xC3\xA9 A f\xCC\x81 Yo 12% +40 to maximum Life, 12% faster ");
  return texts;
}

void expect_same(const ShapedText& a, const ShapedText& b, const std::string& what) {
  for (std::size_t g = 0; g < std::min(a.glyphs.size(), b.glyphs.size()); ++g) {
    const ShapedGlyph &p = a.glyphs[g], &q = b.glyphs[g];
    ASSERT_TRUE(p.id == q.id && p.x == q.x && p.y == q.y && p.color == q.color)
        << what << ": glyph " << g << " id " << p.id << "/" << q.id << " x " << p.x << "/" << q.x
        << " y " << p.y << "/" << q.y << " c " << p.color << "/" << q.color;
  }
  ASSERT_EQ(a.glyphs.size(), b.glyphs.size()) << what;
  ASSERT_EQ(a.runs.size(), b.runs.size()) << what;
  for (std::size_t r = 0; r < a.runs.size(); ++r)
    EXPECT_TRUE(a.runs[r].face == b.runs[r].face && a.runs[r].glyph_begin == b.runs[r].glyph_begin)
        << what;
  EXPECT_EQ(a.width, b.width) << what;
  testing::expect_same_lines(a.lines, b.lines, what);
}

class WordCacheTest : public ::testing::Test {
 protected:
  WordCacheTest() : fonts(testing::embedded_fonts(), testing::generic_families()) {}
  void shape(LayoutEngine& engine, const std::string& text, const FontStack& stack, float weight,
             FontStyle style, float size, ShapedText& out) {
    LayoutStyle s;
    s.family = &stack;
    s.weight = weight;
    s.style = style;
    s.font_size = size;
    s.line_height = size;
    // Two colours, so the colours must come through the cache too.
    const std::size_t half = text.size() / 2;
    engine.shape({TextSegment{text.substr(0, half), 0xFF00FF00u},
                  TextSegment{text.substr(half), 0xFFFF0000u}},
                 s, 1.0f, out);
  }
  FontCollection fonts;
};

// Every embedded face.
struct Face {
  const char* family;
  float weight;
  FontStyle style;
};
constexpr Face kFaces[] = {
    {"Bitstream Vera Sans Mono", 400, FontStyle::Normal},
    {"Liberation Sans", 400, FontStyle::Normal},
    {"Liberation Sans", 700, FontStyle::Normal},
    {"Fontin", 400, FontStyle::Normal},
    {"Fontin", 400, FontStyle::Italic},
    {"Fontin SmallCaps", 400, FontStyle::Normal},
};

TEST_F(WordCacheTest, CachedWordsShapeExactlyAsWholeRuns) {
  const std::vector<std::string> texts = word_boundary_texts();
  LayoutEngine whole(fonts), cached(fonts);
  whole.set_word_cache(false);
  ShapedText expected, cold, warm;
  for (const Face& f : kFaces) {
    const FontStack stack = FontStack::named(f.family);
    for (float size : {14.0f, 29.5f}) {
      for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string what = std::string(f.family) + " " + std::to_string(int(f.weight)) +
                                 (f.style == FontStyle::Italic ? " italic " : " ") +
                                 std::to_string(size) + " text " + std::to_string(t);
        shape(whole, texts[t], stack, f.weight, f.style, size, expected);
        const std::uint64_t misses = cached.word_cache().misses();
        shape(cached, texts[t], stack, f.weight, f.style, size, cold);
        EXPECT_GT(cached.word_cache().misses(), misses) << what;
        expect_same(expected, cold, what + " (cold)");
        const std::uint64_t cold_misses = cached.word_cache().misses();
        shape(cached, texts[t], stack, f.weight, f.style, size, warm);
        EXPECT_EQ(cached.word_cache().misses(), cold_misses) << what << ": shaped again";
        expect_same(expected, warm, what + " (warm)");
      }
    }
  }
}

// Where a run may not be cut: HarfBuzz kerns a space with the letter after a character it hides,
// a kerned pair across a character it hides, and a character shared by two scripts with the letter
// of the script after it. One face shows each text, so the line is where HarfBuzz puts the whole
// string, with the word cache and without.
TEST_F(WordCacheTest, KerningHoldsAcrossHiddenCharactersAndScriptChanges) {
  struct Case {
    const char* family;
    float weight;
    float size;
    std::string text;
    FontStyle style = FontStyle::Normal;
    // The text whose script and direction HarfBuzz is given, when not this one: the visible
    // text's, which a hidden character takes even where HarfBuzz's table gives it a script.
    std::string shown = {};
  };
  std::vector<Case> cases = {
      {"Liberation Sans", 400, 66, " \u00ADA"},
      {"Liberation Sans", 400, 66, "the \u00ADApple"},
      {"Liberation Sans", 400, 66, "A \u00ADT"},
      {"Liberation Sans", 400, 66, "A \u00AD\u00ADT \u200BY"},
      {"Liberation Sans", 400, 66, "\u03B1 A"},
      {"Liberation Sans", 400, 62, "o \u0386"},
      {"Liberation Sans", 400, 66, "\u0430 A"},
      {"Liberation Sans", 700, 50, "\u03B0 A"},
      {"Liberation Sans", 400, 66, "\u03B1 \u00ADA"},
      {"Liberation Sans", 400, 66, "\u03B1  A \u0430 \u0386 o  \u0391"},
      {"Liberation Sans", 400, 66, "A \u03B1 T"},  // A kerns the space, the space not alpha
      {"Fontin", 400, 40, "\u03B1 \u201CA"},
      {"Fontin", 400, 40, "\u0436\u201CA \u03B1"},
  };
  // Between the letters of a kerned pair, within a word and at the line's start, in every face:
  // whether the face has the character (U+00AD) or lacks it while a fallback has it (U+2060 and
  // U+FEFF in Liberation Sans, U+200B in Bitstream Vera Sans Mono, U+202E and U+206F in Fontin),
  // and whatever script HarfBuzz's table gives it (U+180E: Mongolian, U+17B4: Khmer, U+061C:
  // Arabic).
  const char* hidden[] = {"\u00AD", "\u200B", "\u200D", "\uFE0F", "\u034F", "\u2063", "\u2060",
                          "\uFEFF", "\u180E", "\u202E", "\u206F", "\u17B4", "\u061C"};
  for (const Face& f : kFaces)
    for (const char* h : hidden) {
      cases.push_back({f.family, f.weight, 59, std::string("V") + h + "AR", f.style, "VAR"});
      cases.push_back(
          {f.family, f.weight, 59, std::string("FONTIN T") + h + "o", f.style, "FONTIN To"});
      cases.push_back({f.family, f.weight, 59, std::string(h) + "AV", f.style, "AV"});
    }
  LayoutEngine whole(fonts), cached(fonts);
  whole.set_word_cache(false);
  hb_buffer_t* buffer = hb_buffer_create();
  ShapedText out;
  for (const Case& c : cases) {
    const FontStack stack = FontStack::named(c.family);
    for (LayoutEngine* engine : {&whole, &cached}) {
      const std::string what = std::string(c.family) + " " + std::to_string(int(c.weight)) +
                               (c.style == FontStyle::Italic ? " italic " : " ") +
                               std::to_string(int(c.size)) + " \"" + c.text + "\"" +
                               (engine == &whole ? "" : " (word cache)");
      shape(*engine, c.text, stack, c.weight, c.style, c.size, out);
      ASSERT_FALSE(out.runs.empty()) << what;
      const std::uint32_t face = out.runs.front().face;
      const bool one_face = std::all_of(out.runs.begin(), out.runs.end(),
                                        [&](const ShapedRun& r) { return r.face == face; });
      EXPECT_TRUE(one_face) << what << ": " << out.runs.size() << " runs";
      if (!one_face) continue;
      hb_font_t* font = fonts.face(face).hb;
      const int s = int(std::lround(c.size * 64.0f));
      hb_font_set_scale(font, s, s);
      const std::string& shown = c.shown.empty() ? c.text : c.shown;
      hb_buffer_clear_contents(buffer);
      hb_buffer_add_utf8(buffer, shown.data(), int(shown.size()), 0, -1);
      hb_buffer_guess_segment_properties(buffer);
      hb_segment_properties_t properties;
      hb_buffer_get_segment_properties(buffer, &properties);
      hb_buffer_clear_contents(buffer);
      hb_buffer_set_segment_properties(buffer, &properties);
      hb_buffer_add_utf8(buffer, c.text.data(), int(c.text.size()), 0, -1);
      hb_shape(font, buffer, nullptr, 0);
      unsigned count = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
      const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
      EXPECT_EQ(out.glyphs.size(), count) << what;
      if (out.glyphs.size() != count) continue;
      std::int64_t pen = 0;
      for (unsigned g = 0; g < count; ++g) {
        EXPECT_EQ(out.glyphs[g].id, info[g].codepoint) << what << ": glyph " << g;
        EXPECT_NEAR(out.glyphs[g].x * 64.0, double(pen + pos[g].x_offset), 1.0)
            << what << ": glyph " << g;
        pen += pos[g].x_advance;
      }
      EXPECT_NEAR(out.width * 64.0, double(pen), 1.0) << what;
    }
  }
  hb_buffer_destroy(buffer);
}

TEST_F(WordCacheTest, AChangedTextShapesOnlyItsNewWords) {
  LayoutEngine engine(fonts);
  const FontStack sans = GenericFamily::SansSerif;
  ShapedText out;
  std::string text;
  for (int i = 0; i < 500; ++i) text += "word" + std::to_string(i % 50) + " ";
  shape(engine, text, sans, 400, FontStyle::Normal, 14, out);
  const std::uint64_t misses = engine.word_cache().misses();
  shape(engine, "novel " + text + "unseen", sans, 400, FontStyle::Normal, 14, out);
  EXPECT_EQ(engine.word_cache().misses() - misses, 2u);
  // Another size is another shaping.
  shape(engine, text, sans, 400, FontStyle::Normal, 15, out);
  EXPECT_GE(engine.word_cache().misses() - misses, 52u);
}

TEST_F(WordCacheTest, ASmallCacheStaysWithinItsBoundsAndExact) {
  LayoutEngine whole(fonts), small(fonts);
  whole.set_word_cache(false);
  small.word_cache() = WordCache(16, 2048);
  const FontStack sans = GenericFamily::SansSerif;
  ShapedText expected, out;
  std::size_t most = 0;
  for (const std::string& text : word_boundary_texts()) {
    for (int pass = 0; pass < 2; ++pass) {
      shape(whole, text, sans, 400, FontStyle::Normal, 14, expected);
      shape(small, text, sans, 400, FontStyle::Normal, 14, out);
      expect_same(expected, out, "small cache");
      EXPECT_LE(small.word_cache().size(), 32u);
      most = std::max(most, small.word_cache().memory_bytes());
    }
  }
  // Two generations of a table of 32 slots and 2 KiB of words with room for one more.
  EXPECT_LE(most, 2 * (32 * 16 + 2048 + 256 * sizeof(CachedGlyph)));
  // Words past the longest kept are shaped every time.
  WordCache cache;
  const std::string long_word(WordCache::kMaxWordBytes + 1, 'x');
  const CachedGlyph glyph{};
  cache.insert(1, long_word, {&glyph, 1});
  std::span<const CachedGlyph> found;
  EXPECT_FALSE(cache.find(1, long_word, found));
  cache.insert(1, "x", {&glyph, 1});
  EXPECT_TRUE(cache.find(1, "x", found));
  EXPECT_FALSE(cache.find(2, "x", found));
}

}  // namespace
}  // namespace ostrafel::fonts
