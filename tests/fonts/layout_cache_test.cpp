#include "fonts/layout_cache.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "embedded_fonts.hpp"
#include "fonts/text_system_internal.hpp"

namespace ostrafel::fonts {
namespace {

using testing::request;

std::string material(const TextLayoutRequest& r, float scale) {
  std::string m;
  layout_key_material(r, scale, m);
  return m;
}

class LayoutCacheTest : public ::testing::Test {
 protected:
  LayoutCacheTest() : text(testing::embedded_fonts(), testing::generic_families()) {}
  TextSystem text;
};

TEST_F(LayoutCacheTest, LayoutUsedFrameAfterFrameIsShapedOnce) {
  auto first = text.layout(request("Hello"), 1.0f);
  text.sweep();
  auto second = text.layout(request("Hello"), 1.0f);
  text.sweep();
  auto third = text.layout(request("Hello"), 1.0f);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second.get(), third.get());
  EXPECT_EQ(text.cache().size(), 1u);
}

TEST_F(LayoutCacheTest, FrameWithoutUseDropsTheLayout) {
  auto first = text.layout(request("Hello"), 1.0f);
  auto other = text.layout(request("Other"), 1.0f);
  text.sweep();
  text.layout(request("Other"), 1.0f);
  text.sweep();  // "Hello" was not used in the frame just ended
  EXPECT_EQ(text.cache().size(), 1u);
  auto again = text.layout(request("Hello"), 1.0f);
  EXPECT_NE(first.get(), again.get());
  EXPECT_EQ(again->glyphs.size(), first->glyphs.size());
}

TEST_F(LayoutCacheTest, RequestsThatDifferGetTheirOwnEntries) {
  const TextLayoutRequest base = request("Same text");
  TextLayoutRequest colour = base;
  colour.segments[0].color = 0xFF0000FF;
  TextLayoutRequest weight400 = base;
  weight400.weight = 400.0f;
  TextLayoutRequest split = base;
  split.segments = {{"Same", 0xFFFFFFFF}, {" text", 0xFFFFFFFF}};
  TextLayoutRequest aligned = base;
  aligned.alignment = TextAlignment::Start;
  TextLayoutRequest named = base;
  named.family = FontStack::named("Liberation Sans");

  const std::string m = material(base, 1.0f);
  for (const std::string& other :
       {material(colour, 1.0f), material(weight400, 1.0f), material(split, 1.0f),
        material(aligned, 1.0f), material(named, 1.0f), material(base, 2.0f)}) {
    EXPECT_NE(other, m);
    EXPECT_NE(layout_key_hash(other), layout_key_hash(m));
  }

  auto a = text.layout(base, 1.0f);
  auto b = text.layout(weight400, 1.0f);
  auto c = text.layout(colour, 1.0f);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(text.cache().size(), 3u);
  // Weight absent and 400 shape alike.
  ASSERT_EQ(a->glyphs.size(), b->glyphs.size());
  for (std::size_t i = 0; i < a->glyphs.size(); ++i) EXPECT_EQ(a->glyphs[i].x0, b->glyphs[i].x0);
  EXPECT_EQ(a->width, b->width);
}

TEST_F(LayoutCacheTest, SignedZerosAndNaNPayloadsGiveEqualKeys) {
  const float nan_a = std::bit_cast<float>(0x7FC00001u);
  const float nan_b = std::bit_cast<float>(0xFFC12345u);
  TextLayoutRequest pos = request("x");
  pos.line_height = 0.0f;
  pos.weight = nan_a;
  TextLayoutRequest neg = request("x");
  neg.line_height = -0.0f;
  neg.weight = nan_b;
  EXPECT_EQ(material(pos, 0.0f), material(neg, -0.0f));
  EXPECT_EQ(material(pos, nan_a), material(neg, nan_b));
  EXPECT_EQ(layout_key_hash(material(pos, nan_a)), layout_key_hash(material(neg, nan_b)));
  auto a = text.layout(pos, 1.0f);
  EXPECT_EQ(text.layout(neg, 1.0f).get(), a.get());
}

TEST(LayoutCache, HashCollisionReadsAsAMiss) {
  LayoutCache cache;
  auto layout = std::make_shared<const TextLayout>();
  cache.insert(42, "first request", layout);
  EXPECT_EQ(cache.find(42, "second request"), nullptr);
  EXPECT_EQ(cache.find(42, "first request"), layout);
  cache.insert(42, "second request", std::make_shared<const TextLayout>());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(42, "first request"), nullptr);
}

TEST(LayoutCache, SweepKeepsWhatTheEndedFrameUsed) {
  LayoutCache cache;
  auto layout = std::make_shared<const TextLayout>();
  cache.insert(1, "a", layout);
  cache.insert(2, "b", layout);
  cache.sweep();  // both were used before it
  EXPECT_EQ(cache.counter(), 1u);
  EXPECT_TRUE(cache.find(1, "a"));
  cache.sweep();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find(2, "b"));
}

TEST_F(LayoutCacheTest, PrewarmAsciiFillsAllFourBinsAndLeavesTheCacheAlone) {
  text.layout(request("kept"), 1.5f);
  text.prewarm_ascii(16.0f, 1.5f);
  EXPECT_EQ(text.cache().size(), 1u);

  TextSystem::Impl& m = text.internals();
  const std::uint64_t renders = m.rasterizer.render_count();
  struct Setting {
    GenericFamily family;
    float weight;
    const char* face;
  } settings[] = {{GenericFamily::Monospace, 400, "bitstream-vera-sans-mono"},
                  {GenericFamily::SansSerif, 400, "liberation-sans"},
                  {GenericFamily::SansSerif, 700, "liberation-sans-bold"}};
  for (const Setting& s : settings) {
    const FaceChoice face = m.collection.fallback_chain(s.family, s.weight, FontStyle::Normal)[0];
    ASSERT_EQ(m.collection.face(face.face).key, s.face);
    const std::optional<FontInstanceKey> instance = m.rasterizer.find_instance(face.face, 0, 24.0f);
    ASSERT_TRUE(instance) << s.face;
    for (char c = 32; c <= 126; ++c) {
      const std::uint32_t glyph = m.collection.face(face.face).glyph_for(std::uint8_t(c));
      for (std::uint32_t bin = 0; bin < 4; ++bin)
        EXPECT_TRUE(m.rasterizer.has_glyph(*instance, bin, glyph))
            << s.face << " '" << c << "' " << bin;
    }
  }
  // Text at that size renders nothing new.
  text.layout(request("The quick brown fox, 1234!", GenericFamily::SansSerif, 16), 1.5f);
  EXPECT_EQ(m.rasterizer.render_count(), renders);
}

TEST(TextSystemAtlas, OverBudgetAtlasStartsAfreshAtTheNextFrame) {
  TextSystemOptions options;
  options.atlas_size = 128;
  options.atlas_layer_budget = 2;
  TextSystem text(testing::embedded_fonts(), testing::generic_families(), options);
  text.take_atlas_updates();
  float size = 40.0f;
  while (text.atlas().layer_count() <= 2) {
    text.layout(request("ABCDEFGHIJ", GenericFamily::Serif, size), 1.0f);
    size += 1.0f;
  }
  const std::size_t layers = text.atlas().layer_count();
  EXPECT_GT(text.cache().size(), 0u);
  text.sweep();
  EXPECT_EQ(text.atlas().layer_count(), 1u);
  EXPECT_EQ(text.cache().size(), 0u);
  EXPECT_EQ(text.atlas().pixel(0, 0, 0), 0xFFFFFFFFu);
  std::vector<AtlasUpdate> updates = text.take_atlas_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<textures::FullUpdate>(updates[0]).image.layers, 1u);
  // Glyphs are rendered again into the new atlas.
  auto layout = text.layout(request("ABCDEFGHIJ", GenericFamily::Serif, 40.0f), 1.0f);
  EXPECT_EQ(layout->glyphs.size(), 10u);
  EXPECT_EQ(layout->glyphs[0].layer, 0u);
  EXPECT_LT(text.atlas().layer_count(), layers);
}

TEST(TextSystemAtlasDeathTest, OneFrameNeedingMoreThanTheMaximumEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TextSystemOptions options;
  options.atlas_size = 64;
  options.atlas_max_layers = 2;
  options.atlas_layer_budget = 1;
  EXPECT_DEATH(
      {
        TextSystem text(testing::embedded_fonts(), testing::generic_families(), options);
        text.layout(request("ABCDEFGHIJKLMNOPQRSTUVWXYZ", GenericFamily::Serif, 40.0f), 1.0f);
      },
      "the glyph atlas has no layer left");
}

}  // namespace
}  // namespace ostrafel::fonts
