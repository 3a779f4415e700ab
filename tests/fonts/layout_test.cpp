/*
 * Tests text layout from request to quads and carets, how FontCollection matches faces and builds
 * fallback chains, FontStack parsing, and how LayoutEngine shapes text into runs, glyphs, lines
 * and clusters. TextSystem tests pass a scale to layout and check quads and widths in logical
 * pixels, which hardly change with the scale. LayoutEngineTest shapes straight through the engine
 * into one ShapedText reused across calls. It keeps its FontStack as a member, because LayoutStyle
 * holds only a pointer to it. Several tests compare two layouts field by field to show that
 * colours, segments and Unicode composition move nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "embedded_fonts.hpp"
#include "fonts/text_system_internal.hpp"
#include "same_lines.hpp"
#include "unicode/ucd.hpp"
#include "util/log.hpp"

namespace ostrafel::fonts {
namespace {

using testing::request;

class TextSystemTest : public ::testing::Test {
 protected:
  TextSystemTest() : text(testing::embedded_fonts(), testing::generic_families()) {}
  TextSystem text;
};

TEST_F(TextSystemTest, LineBreakGivesTwoLinesOneLineHeightApart) {
  auto layout = text.layout(request("ab\nab", GenericFamily::SansSerif, 16, 20), 1.5f);
  ASSERT_EQ(layout->lines.size(), 2u);
  ASSERT_EQ(layout->glyphs.size(), 4u);
  EXPECT_FLOAT_EQ(layout->lines[1].baseline - layout->lines[0].baseline, 30.0f);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FLOAT_EQ(layout->glyphs[i + 2].y0 - layout->glyphs[i].y0, 20.0f);
    EXPECT_FLOAT_EQ(layout->glyphs[i + 2].x0, layout->glyphs[i].x0);
  }
  EXPECT_EQ(layout->lines[0].text_start, 0u);
  EXPECT_EQ(layout->lines[0].text_end, 2u);
  EXPECT_EQ(layout->lines[1].text_start, 3u);
  EXPECT_EQ(layout->lines[1].text_end, 5u);
}

// The baseline is 8.83 for the half-leading plus 0.905 × 20 = 18.1 for the ascent, 26.93 in all.
TEST_F(TextSystemTest, BaselineSitsByHalfLeading) {
  // Liberation Sans: ascent 0.905 em, descent 0.212 em; at 20 px in a 40 px line the content box
  // of 22.34 px leaves 8.83 px above it.
  auto layout = text.layout(request("x", GenericFamily::SansSerif, 20, 40), 1.0f);
  EXPECT_NEAR(layout->lines[0].baseline, 8.83f + 18.1f, 0.1f);
  // Glyphs never hang above a line whose height leaves room.
  for (const GlyphQuad& q : layout->glyphs) EXPECT_GE(q.y0, 0.0f);
}

// The widest line, "WWWWWW", sets the width, and "iii" moves within it. For Center the offset is
// half the leftover width. glyphs[3], the first W, never moves, since its line is the widest.
TEST_F(TextSystemTest, AlignmentPlacesShorterLinesWithinTheWidestLine) {
  auto plain = text.layout(request("iii\nWWWWWW"), 1.0f);
  const float short_width = plain->lines[0].width;
  const float width = plain->width * 1.0f;
  ASSERT_GT(width, short_width + 20);
  struct Case {
    TextAlignment alignment;
    float offset;
  } cases[] = {{TextAlignment::Start, 0.0f},
               {TextAlignment::Center, (width - short_width) / 2},
               {TextAlignment::End, width - short_width}};
  for (const Case& c : cases) {
    TextLayoutRequest r = request("iii\nWWWWWW");
    r.alignment = c.alignment;
    auto aligned = text.layout(r, 1.0f);
    EXPECT_FLOAT_EQ(aligned->width, plain->width);
    EXPECT_FLOAT_EQ(aligned->lines[0].x, c.offset);
    EXPECT_FLOAT_EQ(aligned->lines[1].x, 0.0f);
    // Quads move by the offset, give or take the quarter-pixel snap.
    EXPECT_NEAR(aligned->glyphs[0].x0 - plain->glyphs[0].x0, c.offset, 0.26f);
    EXPECT_FLOAT_EQ(aligned->glyphs[3].x0, plain->glyphs[3].x0);
  }
}

// Spaces alone give no quads. A request with no segments at all gives width 0, the same as empty
// text.
TEST_F(TextSystemTest, EmptyTextHasNoWidthAndNoQuads) {
  for (const char* s : {"", "   "}) {
    auto layout = text.layout(request(s), 2.0f);
    EXPECT_TRUE(layout->glyphs.empty()) << '"' << s << '"';
  }
  EXPECT_EQ(text.layout(request(""), 2.0f)->width, 0.0f);
  TextLayoutRequest none = request("");
  none.segments.clear();
  EXPECT_EQ(text.layout(none, 1.0f)->width, 0.0f);
}

// The width is given in logical pixels. Shaping at 1.25 to 3 times may move it by no more than 1%.
TEST_F(TextSystemTest, LogicalWidthHardlyDependsOnTheScale) {
  const float base =
      text.layout(request("The quick brown fox jumps over the lazy dog"), 1.0f)->width;
  EXPECT_GT(base, 250.0f);
  for (float scale : {1.25f, 1.5f, 2.0f, 3.0f}) {
    const float w =
        text.layout(request("The quick brown fox jumps over the lazy dog"), scale)->width;
    EXPECT_NEAR(w, base, base * 0.01f) << scale;
  }
}

// The empty green segment adds no glyph and no length. text_length counts the bytes of all
// segments: 2 + 0 + 2 = 4.
TEST_F(TextSystemTest, SegmentsColourTheirGlyphs) {
  TextLayoutRequest r = request("ab");
  r.segments.push_back(TextSegment{"", 0x00FF00FF});
  r.segments.push_back(TextSegment{"cd", 0xFF0000FF});
  auto layout = text.layout(r, 1.0f);
  ASSERT_EQ(layout->glyphs.size(), 4u);
  const std::uint32_t colors[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFF0000FF, 0xFF0000FF};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(layout->glyphs[i].color, colors[i]);
  // A colour change splits neither the run nor the line.
  EXPECT_EQ(layout->lines.size(), 1u);
  EXPECT_EQ(layout->text_length, 4u);
}

// Quads and carets of two layouts agree exactly, colours aside.
void expect_same_places(const TextLayout& a, const TextLayout& b, const std::string& what) {
  EXPECT_EQ(a.width, b.width) << what;
  ASSERT_EQ(a.glyphs.size(), b.glyphs.size()) << what;
  for (std::size_t i = 0; i < a.glyphs.size(); ++i) {
    const GlyphQuad &p = a.glyphs[i], &q = b.glyphs[i];
    // Exact equality, including texture coordinates and layer, so both layouts must draw from the
    // same atlas cells.
    EXPECT_TRUE(p.x0 == q.x0 && p.y0 == q.y0 && p.x1 == q.x1 && p.y1 == q.y1 && p.s0 == q.s0 &&
                p.t0 == q.t0 && p.s1 == q.s1 && p.t1 == q.t1 && p.layer == q.layer)
        << what << ": quad " << i << " at " << p.x0 << " vs " << q.x0;
  }
  testing::expect_same_lines(a.lines, b.lines, what);
}

// Each case puts a segment boundary inside a kerned pair (AV, To, Wa) or inside a cluster.
// Splitting there must change no position, only the quads' colours. "q" with U+0301 gives two
// quads, and both take the first character's white.
TEST_F(TextSystemTest, ColourChangesMoveNothing) {
  const std::uint32_t kRed = 0xFF0000FF, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF;
  struct Case {
    std::vector<std::string> parts;     // coloured white, red, blue, white, ...
    std::vector<std::uint32_t> colors;  // of the quads, in order
  } cases[] = {
      {{"A", "V"}, {kWhite, kRed}},
      {{"T", "o"}, {kWhite, kRed}},
      {{"W", "a", "ter"}, {kWhite, kRed, kBlue, kBlue, kBlue}},
      {{"AV", "", "AV"}, {kWhite, kWhite, kBlue, kBlue}},
      // A cluster that straddles a change takes its first character's colour, composed or not.
      {{"e", "\u0301"}, {kWhite}},
      {{"xe", "\u0301y"}, {kWhite, kWhite, kRed}},
      {{"q", "\u0301"}, {kWhite, kWhite}},
  };
  const std::uint32_t palette[] = {kWhite, kRed, kBlue};
  // Part k takes palette[k % 3], so "W", "a", "ter" are white, red and blue; "ter" gives three
  // blue quads.
  for (const char* family : {"Liberation Sans", "Bitstream Vera Sans Mono"}) {
    for (float size : {14.0f, 30.0f}) {
      for (const Case& c : cases) {
        std::string joined;
        TextLayoutRequest split = request("", FontStack::named(family), size, size + 2);
        split.segments.clear();
        for (std::size_t k = 0; k < c.parts.size(); ++k) {
          joined += c.parts[k];
          split.segments.push_back(TextSegment{c.parts[k], palette[k % 3]});
        }
        const std::string what =
            std::string(family) + " " + std::to_string(int(size)) + " " + joined;
        auto plain = text.layout(request(joined, FontStack::named(family), size, size + 2), 1.0f);
        auto coloured = text.layout(split, 1.0f);
        expect_same_places(*plain, *coloured, what);
        ASSERT_EQ(coloured->glyphs.size(), c.colors.size()) << what;
        for (std::size_t i = 0; i < c.colors.size(); ++i)
          EXPECT_EQ(coloured->glyphs[i].color, c.colors[i]) << what << ": quad " << i;
        // Sweeping x in half-pixel steps across the line at y = 4 must give the same caret offsets
        // for both layouts.
        for (float x = -2.0f; x < plain->width * 1.0f + 4.0f; x += 0.5f)
          ASSERT_EQ(plain->hit_test(x, 4.0f), coloured->hit_test(x, 4.0f)) << what << " at " << x;
      }
    }
  }
}

// Each decomposed pair composes into one glyph, so the glyph counts, widths, places and atlas
// origins must match the precomposed text.
TEST_F(TextSystemTest, DecomposedAccentsDrawAsThePrecomposedLetters) {
  struct Case {
    const char* decomposed;
    const char* precomposed;
  } cases[] = {
      {"e\u0301", "\u00E9"},
      {"a\u0308", "\u00E4"},
      {"n\u0303", "\u00F1"},
      {"A\u030A", "\u00C5"},
      {"Caf"
       "e\u0301 Ma\u0308dchen Espan\u0303a \u00C5",
       "Caf\u00E9 M\u00E4dchen Espa\u00F1a \u00C5"},
  };
  for (const char* family : {"Bitstream Vera Sans Mono", "Liberation Sans"}) {
    for (float size : {14.0f, 30.0f}) {
      for (const Case& c : cases) {
        const FontStack stack = FontStack::named(family);
        auto decomposed = text.layout(request(c.decomposed, stack, size, size + 2), 1.0f);
        auto precomposed = text.layout(request(c.precomposed, stack, size, size + 2), 1.0f);
        const std::string what =
            std::string(family) + " " + std::to_string(int(size)) + " " + c.precomposed;
        EXPECT_EQ(decomposed->width, precomposed->width) << what;
        ASSERT_EQ(decomposed->glyphs.size(), precomposed->glyphs.size()) << what;
        for (std::size_t i = 0; i < decomposed->glyphs.size(); ++i) {
          const GlyphQuad &p = decomposed->glyphs[i], &q = precomposed->glyphs[i];
          EXPECT_TRUE(p.x0 == q.x0 && p.y0 == q.y0 && p.x1 == q.x1 && p.y1 == q.y1 &&
                      p.s0 == q.s0 && p.t0 == q.t0 && p.layer == q.layer)
              << what << ": quad " << i;
        }
      }
    }
  }
}

// At these sizes the glyphs are dropped, not placed: there are no quads, the width stays finite,
// the atlas keeps its one layer and queues no update.
TEST_F(TextSystemTest, HugeFontSizesNeverOverrunTheAtlas) {
  log::Capture capture;
  text.take_atlas_updates();
  for (float size : {3000.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
    auto layout = text.layout(request("HW", GenericFamily::SansSerif, size, size), 1.0f);
    EXPECT_TRUE(layout->glyphs.empty()) << size;
    EXPECT_TRUE(std::isfinite(layout->width)) << size;
  }
  EXPECT_EQ(text.atlas().layer_count(), 1u);
  EXPECT_TRUE(text.take_atlas_updates().empty());
  // One per font instance: 1e30 and infinity both clamp to the largest size.
  EXPECT_EQ(capture.messages(log::Level::Warn, "ostrafel::fonts").size(), 2u);
}

// A weight of 700 picks liberation-sans-bold, whose wider glyphs make "Heading" more than 2 px
// wider.
TEST_F(TextSystemTest, BoldIsTheBoldFace) {
  TextLayoutRequest bold = request("Heading");
  bold.weight = 700.0f;
  EXPECT_GT(text.layout(bold, 1.0f)->width, text.layout(request("Heading"), 1.0f)->width + 2);
}

// The face is monospace, so every cluster has the same advance. Exactly halfway rounds to the left
// caret, offset 1, and three quarters rounds right, to 2. On the second line, offset 6 is 4 (the
// line starts at byte 4) + 2. Below and right of all text gives the end, 7. Empty text gives 0.
TEST_F(TextSystemTest, HitTestFindsTheNearestCaret) {
  auto layout = text.layout(request("abc\nxyz", GenericFamily::Monospace, 16, 20), 1.0f);
  const LayoutLine& line = layout->lines[0];
  ASSERT_EQ(line.clusters.size(), 3u);
  const float adv = line.clusters[1].advance;
  const float b = line.clusters[1].x;
  struct Case {
    float x, y;
    std::size_t offset;
  } cases[] = {
      {-5, 5, 0},
      {b + adv * 0.25f, 5, 1},
      {b + adv * 0.5f, 5, 1},
      {b + adv * 0.75f, 5, 2},
      {500, 5, 3},
      {-5, -50, 0},
      {b + adv * 0.75f, 30, 6},
      {500, 500, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(layout->hit_test(c.x, c.y), c.offset) << c.x << "," << c.y;
  EXPECT_FLOAT_EQ(layout->x_for_offset(1), b);
  EXPECT_FLOAT_EQ(layout->x_for_offset(3), line.width);
  EXPECT_EQ(text.layout(request(""), 1.0f)->hit_test(3, 3), 0u);
}

class CollectionTest : public ::testing::Test {
 protected:
  CollectionTest() : fonts(testing::embedded_fonts(), testing::generic_families()) {}
  // A negative id means no face matched; the result is then "none".
  std::string match(std::string_view family, float weight, FontStyle style, std::int8_t* skew) {
    const int id = fonts.match_family(family, weight, style, skew);
    return id < 0 ? "none" : fonts.face(std::uint32_t(id)).key;
  }
  FontCollection fonts;
};

// Style is matched before weight. Liberation Sans italic 700 takes the bold face with a synthetic
// skew, since the family has no italic. Weight 600 goes to bold and 500 to regular. Fontin 700
// gets regular, its only upright face. Family names match case-insensitively, but "Fontin Sans"
// matches nothing.
TEST_F(CollectionTest, MatchesStyleFirstThenWeight) {
  struct Case {
    const char* family;
    float weight;
    FontStyle style;
    const char* face;
    std::int8_t skew;
  } cases[] = {
      {"Liberation Sans", 400, FontStyle::Normal, "liberation-sans", 0},
      {"Liberation Sans", 700, FontStyle::Normal, "liberation-sans-bold", 0},
      {"Liberation Sans", 600, FontStyle::Normal, "liberation-sans-bold", 0},
      {"Liberation Sans", 500, FontStyle::Normal, "liberation-sans", 0},
      {"Liberation Sans", 300, FontStyle::Normal, "liberation-sans", 0},
      {"liberation sans", 400, FontStyle::Normal, "liberation-sans", 0},
      {"Liberation Sans", 700, FontStyle::Italic, "liberation-sans-bold", kSyntheticItalicSkew},
      {"Fontin", 400, FontStyle::Italic, "fontin-italic", 0},
      {"Fontin", 400, FontStyle::Normal, "fontin-regular", 0},
      {"Fontin", 700, FontStyle::Normal, "fontin-regular", 0},
      {"Fontin SmallCaps", 400, FontStyle::Italic, "fontin-smallcaps", kSyntheticItalicSkew},
      {"Bitstream Vera Sans Mono", 400, FontStyle::Normal, "bitstream-vera-sans-mono", 0},
      {"Fontin Sans", 400, FontStyle::Normal, "none", 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 proves that match_family wrote the skew.
    std::int8_t skew = -1;
    EXPECT_EQ(match(c.family, c.weight, c.style, &skew), c.face) << c.family << " " << c.weight;
    if (std::string(c.face) != "none") {
      EXPECT_EQ(skew, c.skew) << c.family;
    }
  }
}

TEST_F(CollectionTest, GenericFamiliesLeadTheFallbackChain) {
  auto first = [&](FontStack stack) {
    return fonts.face(fonts.fallback_chain(stack, 400, FontStyle::Normal).front().face).key;
  };
  EXPECT_EQ(first(GenericFamily::Serif), "fontin-regular");
  EXPECT_EQ(first(GenericFamily::SansSerif), "liberation-sans");
  EXPECT_EQ(first(GenericFamily::Monospace), "bitstream-vera-sans-mono");
  EXPECT_EQ(first(FontStack::named("Fontin SmallCaps")), "fontin-smallcaps");
  // An unknown family falls back to the sans-serif face; a parsed list skips the unknown name and
  // uses monospace.
  EXPECT_EQ(first(FontStack::named("No Such Family")), "liberation-sans");
  EXPECT_EQ(first(FontStack::parse("'No Such', monospace")), "bitstream-vera-sans-mono");
  const auto& serif = fonts.fallback_chain(GenericFamily::Serif, 400, FontStyle::Normal);
  // There are four families: Fontin and Fontin SmallCaps lead, then the other two.
  ASSERT_EQ(serif.size(), 4u);  // one face per family
  EXPECT_EQ(fonts.face(serif[1].face).key, "fontin-smallcaps");
}

// A quoted name stays a name even when it spells a generic keyword; unquoted keywords match
// regardless of case. Empty entries are skipped, and an empty string gives an empty list.
TEST(FontStackParse, ReadsACssFamilyList) {
  using F = FontFamily;
  struct Case {
    const char* text;
    std::vector<FontFamily> families;
  } cases[] = {
      {"Liberation Sans", {F(std::string("Liberation Sans"))}},
      {" 'Fontin SmallCaps' , serif",
       {F(std::string("Fontin SmallCaps")), F(GenericFamily::Serif)}},
      {"\"monospace\", Monospace", {F(std::string("monospace")), F(GenericFamily::Monospace)}},
      {"sans-serif,,", {F(GenericFamily::SansSerif)}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FontStack::parse(c.text).families, c.families) << c.text;
}

class LayoutEngineTest : public CollectionTest {
 protected:
  LayoutEngineTest() : engine(fonts) {}
  // Shapes at scale 1.0 into out; family must outlive the call, because s keeps only a pointer to
  // it.
  void shape(std::string text_, FontStack stack, FontStyle style = FontStyle::Normal) {
    family = std::move(stack);
    LayoutStyle s;
    s.family = &family;
    s.style = style;
    engine.shape({TextSegment{std::move(text_), 0xFFFFFFFF}}, s, 1.0f, out);
  }
  FontStack family;
  LayoutEngine engine;
  ShapedText out;
};

TEST_F(LayoutEngineTest, MissingCharacterComesFromAFallbackFont) {
  // The interrobang is in EB Garamond ("Fontin") but not in Liberation Sans.
  shape("a\u203Db", FontStack::named("Liberation Sans"));
  // The interrobang splits the text into three runs, and the fallback face gives it a real glyph,
  // not 0.
  ASSERT_EQ(out.runs.size(), 3u);
  EXPECT_EQ(fonts.face(out.runs[0].face).key, "liberation-sans");
  EXPECT_EQ(fonts.face(out.runs[1].face).key, "fontin-regular");
  EXPECT_EQ(fonts.face(out.runs[2].face).key, "liberation-sans");
  const ShapedGlyph& bang = out.glyphs[out.runs[1].glyph_begin];
  EXPECT_EQ(bang.id, fonts.face(out.runs[1].face).glyph_for(0x203D));
  EXPECT_NE(bang.id, 0u);
  EXPECT_GT(out.glyphs[out.runs[2].glyph_begin].x, bang.x);

  // A combining mark stays with its base's face, so the two shape together.
  shape("a\u203D\u0301", FontStack::named("Liberation Sans"));
  // The mark joins its base's run, so there are two runs and two clusters, not three.
  ASSERT_EQ(out.runs.size(), 2u);
  EXPECT_EQ(fonts.face(out.runs[1].face).key, "fontin-regular");
  EXPECT_EQ(out.lines[0].clusters.size(), 2u);
}

TEST_F(LayoutEngineTest, AClusterTheFaceCannotShowGoesWholeToAFallback) {
  // Vera Sans Mono has x but neither U+0301 nor an x with acute: the cluster goes to the first
  // fallback that has both, Liberation Sans, and its neighbours stay.
  const FontStack vera = FontStack::named("Bitstream Vera Sans Mono");
  shape("ax\u0301b", vera);
  ASSERT_EQ(out.runs.size(), 3u);
  EXPECT_EQ(fonts.face(out.runs[0].face).key, "bitstream-vera-sans-mono");
  EXPECT_EQ(fonts.face(out.runs[1].face).key, "liberation-sans");
  EXPECT_EQ(fonts.face(out.runs[2].face).key, "bitstream-vera-sans-mono");
  EXPECT_EQ(out.runs[0].glyph_end - out.runs[0].glyph_begin, 1u);
  ASSERT_EQ(out.lines[0].clusters.size(), 3u);
  // The cluster covers bytes [1, 4): x takes one byte and U+0301 two.
  EXPECT_EQ(out.lines[0].clusters[1].start, 1u);
  EXPECT_EQ(out.lines[0].clusters[1].end, 4u);
  // One it shows after composition stays in it, as one glyph.
  shape("ae\u0301b", vera);
  // "e" with U+0301 composes into é, which Vera has, so everything stays in one run of three
  // glyphs.
  ASSERT_EQ(out.runs.size(), 1u);
  EXPECT_EQ(out.glyphs.size(), 3u);
  EXPECT_EQ(out.glyphs[1].id, fonts.face(out.runs[0].face).glyph_for(0xE9));
}

TEST_F(LayoutEngineTest, CharacterNoFontHasStaysInTheRun) {
  // No face has U+1F600, so it keeps the run's face, glyph 0, and its place in the text.
  shape("a\U0001F600b", FontStack::named("Liberation Sans"));
  ASSERT_EQ(out.runs.size(), 1u);
  EXPECT_EQ(out.glyphs.size(), 3u);
  EXPECT_EQ(out.glyphs[1].id, 0u);  // the missing-glyph box, not a dropped character
}

// Fontin SmallCaps has no italic face, so its run is skewed. Fontin has one, so it uses that face
// with no skew.
TEST_F(LayoutEngineTest, ItalicWithoutAnItalicFaceIsSkewed) {
  shape("Abc", FontStack::named("Fontin SmallCaps"), FontStyle::Italic);
  ASSERT_EQ(out.runs.size(), 1u);
  EXPECT_EQ(out.runs[0].skew, kSyntheticItalicSkew);
  shape("Abc", FontStack::named("Fontin"), FontStyle::Italic);
  EXPECT_EQ(fonts.face(out.runs[0].face).key, "fontin-italic");
  EXPECT_EQ(out.runs[0].skew, 0);
}

TEST_F(LayoutEngineTest, ClustersMapBytesOfMultiByteText) {
  // é takes two bytes in UTF-8, so the clusters are [0, 2), [2, 3) and [3, 5); the second starts
  // at the first's advance.
  shape("\xC3\xA9t\xC3\xA9", GenericFamily::SansSerif);  // "été"
  ASSERT_EQ(out.lines.size(), 1u);
  const auto& clusters = out.lines[0].clusters;
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[0].start, 0u);
  EXPECT_EQ(clusters[0].end, 2u);
  EXPECT_EQ(clusters[1].start, 2u);
  EXPECT_EQ(clusters[2].start, 3u);
  EXPECT_EQ(clusters[2].end, 5u);
  EXPECT_FLOAT_EQ(clusters[1].x, clusters[0].advance);
}

TEST_F(LayoutEngineTest, EveryKindOfLineBreakEndsALine) {
  for (const char* text_ : {"a\nb", "a\r\nb", "a\rb",
                            "a\xE2\x80\xA8"
                            "b",
                            "a\xC2\x85"
                            "b"}) {
    shape(text_, GenericFamily::SansSerif);
    ASSERT_EQ(out.lines.size(), 2u) << text_;
    EXPECT_EQ(out.lines[0].text_end, 1u);
    EXPECT_EQ(out.glyphs.size(), 2u);
  }
  shape("\n\n", GenericFamily::SansSerif);
  EXPECT_EQ(out.lines.size(), 3u);
  EXPECT_TRUE(out.glyphs.empty());
  // Long texts are looked through eight bytes at a time: a break at any place in them, near
  // characters that share its lead bytes (U+00A0, U+2026) but break nothing.
  for (const std::string brk :
       {"\n", "\r\n", "\r", "\v", "\f", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"})
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before = std::string(at, 'a') + "\xC2\xA0";
      const std::string text = before + brk + "\xE2\x80\xA6bcdefghijklmnopq";
      shape(text, GenericFamily::SansSerif);
      ASSERT_EQ(out.lines.size(), 2u) << at << brk;
      EXPECT_EQ(out.lines[0].text_end, before.size()) << at << brk;
      EXPECT_EQ(out.lines[1].text_start, before.size() + brk.size()) << at << brk;
    }
}

// What HarfBuzz may hide and shape across is Unicode's Default_Ignorable_Code_Point, as the UTF-8
// module's Unicode data has it.
TEST(DefaultIgnorable, IsTheUnicodeProperty) {
  // Keeps at most ten mismatches, enough to show examples without flooding the output.
  std::vector<std::uint32_t> wrong;
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c)
    if (default_ignorable(c) != lua_utf8::unicode::is_default_ignorable(char32_t(c)) &&
        wrong.size() < 10)
      wrong.push_back(c);
  EXPECT_EQ(wrong, std::vector<std::uint32_t>{});
}

// A line with 100,000 hidden characters in a row, alone or after a character that decides no
// script (a digit, a space, punctuation) or one of a script Liberation Sans does not kern in GPOS
// (Han: no face has it, so its box shows it), lays out within a small factor of the time that
// 100,000 letters take, measured in the same process; HarfBuzz's old kern table made it quadratic
// (seconds, thousands of times the letters). Each time is the best of three tries, so a moment's
// load cannot count; the fault misses the bound whatever the load. The hidden characters add no
// width.
TEST_F(LayoutEngineTest, LongStretchesOfHiddenCharactersLayOutAboutAsFastAsLetters) {
  constexpr int kCount = 100'000;
  constexpr double kFactor = 20.0;
  const FontStack sans = FontStack::named("Liberation Sans");
  auto repeated = [&](const char* one) {
    std::string s;
    for (int i = 0; i < kCount; ++i) s += one;
    return s;
  };
  // Stops trying once a time is under enough. The letters get 0.0, so all three tries run and give
  // the best baseline.
  auto best_of_three = [&](const std::string& line, double enough) {
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3 && best > enough; ++round) {
      const auto start = std::chrono::steady_clock::now();
      shape(line, sans);
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  const double letters = best_of_three(repeated("a"), 0.0);
  struct Case {
    const char* name;
    std::string before;
    const char* hidden;
  };
  const Case cases[] = {
      {"U+FEFF alone", "", "\uFEFF"},
      {"U+2060 alone", "", "\u2060"},
      {"U+200B alone", "", "\u200B"},
      {"1, U+200B", "1", "\u200B"},
      {"space, U+200B", " ", "\u200B"},
      {"!, U+200B", "!", "\u200B"},
      {"Han, U+200B", "\u4E2D", "\u200B"},
      // Variation selectors continue the cluster of the character before them.
      {"1, U+FE0F", "1", "\uFE0F"},
  };
  for (const Case& c : cases) {
    // Width of the prefix alone; the hidden characters must add nothing to it.
    shape(c.before, sans);
    const float width = out.width;
    // Passes the bound as enough, so a first try within it ends the measurement.
    const double took = best_of_three(c.before + repeated(c.hidden), letters * kFactor);
    EXPECT_LT(took, letters * kFactor)
        << c.name << ": " << took << " s against " << letters << " s for letters";
    EXPECT_EQ(out.width, width) << c.name;
  }
}

// For 1e30, -5 and NaN the width stays finite and at most three letters of kMaxFontPixels, and
// each run's size is held to kMaxFontPixels.
TEST_F(LayoutEngineTest, HugeAndInvalidSizesStayBounded) {
  for (float size : {1e30f, -5.0f, std::nanf("")}) {
    LayoutStyle s;
    FontStack stack = GenericFamily::SansSerif;
    s.family = &stack;
    s.font_size = size;
    s.line_height = size;
    engine.shape({TextSegment{"abc", 0}}, s, 1.0f, out);
    EXPECT_TRUE(std::isfinite(out.width)) << size;
    EXPECT_LE(out.width, kMaxFontPixels * 3) << size;
    for (const ShapedRun& r : out.runs) EXPECT_LE(r.size, kMaxFontPixels);
  }
}

}  // namespace
}  // namespace ostrafel::fonts
