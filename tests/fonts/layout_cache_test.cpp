/*
 * Tests the layout cache that TextSystem keeps between frames, and the atlas rebuilds that empty
 * it. Layouts come back as shared pointers looked up by a key string from layout_key_material and
 * a hash of that string. Each sweep ends a frame: it drops entries not used since the sweep
 * before. When the atlas has gone past its layer budget or the device's limit, the sweep also
 * starts a fresh atlas and empties the cache. The tests tell a cache hit from a new shape by
 * comparing pointers, and they read TextSystem internals to check prewarmed glyphs and render
 * counts.
 */
#include "fonts/layout_cache.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "embedded_fonts.hpp"
#include "fonts/text_system_internal.hpp"
#include "util/log.hpp"

namespace ostrafel::fonts {
namespace {

using testing::request;

// Returns the key bytes for a request and scale, so tests can compare keys directly and not only
// through cache hits.
std::string material(const TextLayoutRequest& r, float scale) {
  std::string m;
  layout_key_material(r, scale, m);
  return m;
}

class LayoutCacheTest : public ::testing::Test {
 protected:
  // Each test builds its own TextSystem with the six embedded fonts, so the cache starts empty.
  LayoutCacheTest() : text(testing::embedded_fonts(), testing::generic_families()) {}
  TextSystem text;
};

// A layout looked up in the frame that a sweep ends survives that sweep. The same shared object
// therefore comes back every frame, and only one entry exists.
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
  // "Other" is used in both frames. "Hello" is used only in the first, so the second sweep finds
  // it unused since the first sweep and drops it.
  auto other = text.layout(request("Other"), 1.0f);
  text.sweep();
  text.layout(request("Other"), 1.0f);
  text.sweep();  // "Hello" was not used in the frame just ended
  EXPECT_EQ(text.cache().size(), 1u);
  auto again = text.layout(request("Hello"), 1.0f);
  // A new shape gives a new object with the same number of glyphs.
  EXPECT_NE(first.get(), again.get());
  EXPECT_EQ(again->glyphs.size(), first->glyphs.size());
}

// Everything that changes the output must be in the key: colour, a weight of 400 against none, how
// the text splits into segments, alignment, a named family against the generic one, and the scale.
// Both the key bytes and their hash must differ from the base.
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
  // Three requests make three entries: b does not reuse a, even though the two shape identically.
  EXPECT_EQ(text.cache().size(), 3u);
  // Weight absent and 400 shape alike.
  ASSERT_EQ(a->glyphs.size(), b->glyphs.size());
  for (std::size_t i = 0; i < a->glyphs.size(); ++i) EXPECT_EQ(a->glyphs[i].x0, b->glyphs[i].x0);
  EXPECT_EQ(a->width, b->width);
}

// The two bit patterns are NaNs with different signs and payloads. The key treats them as one
// value, just as it treats 0.0 and -0.0 as one. The last check shows the whole layout path sharing
// a single entry.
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

// The cache keeps the full key beside the hash, so two keys that share hash 42 never get each
// other's layout. Inserting the second key under that hash replaces the first one, so the size
// stays 1.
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

// Insertion counts as use in the current frame. After the first sweep the counter reads 1, and
// finding "a" marks it used. The second sweep keeps "a" and drops "b", which nothing touched
// since.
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

// Prewarm renders printable ASCII for three faces into the rasterizer, in each of four bins. It
// adds no layout to the cache, so "kept" stays the only entry.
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
    // The first face of each fallback chain is the one the family draws with; checking its key
    // ties the test to the intended face.
    const FaceChoice face = m.collection.fallback_chain(s.family, s.weight, FontStyle::Normal)[0];
    ASSERT_EQ(m.collection.face(face.face).key, s.face);
    // The 24 px size is the 16 px font times the 1.5 scale given to prewarm_ascii.
    const std::optional<FontInstanceKey> instance = m.rasterizer.find_instance(face.face, 0, 24.0f);
    ASSERT_TRUE(instance) << s.face;
    // Covers 32 to 126, every printable ASCII character.
    for (char c = 32; c <= 126; ++c) {
      const std::uint32_t glyph = m.collection.face(face.face).glyph_for(std::uint8_t(c));
      for (std::uint32_t bin = 0; bin < 4; ++bin)
        EXPECT_TRUE(m.rasterizer.has_glyph(*instance, bin, glyph))
            << s.face << " '" << c << "' " << bin;
    }
  }
  // Text at that size renders nothing new.
  text.layout(request("The quick brown fox, 1234!", GenericFamily::SansSerif, 16), 1.5f);
  // Laying out ASCII text at the prewarmed size and scale renders no new glyph, so the render
  // count does not move.
  EXPECT_EQ(m.rasterizer.render_count(), renders);
}

// The atlas has 128 px layers and a budget of two. Raising the size by 1 px each round makes every
// glyph new, until a third layer opens. The frame keeps that layer; the sweep then starts over
// with one layer, whose texel (0, 0) is white. The sweep also empties the cache and queues a
// single Full update.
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
  // The first glyph lands in layer 0 again. The new atlas holds only this layout's glyphs, so it
  // has fewer layers than before.
  EXPECT_EQ(layout->glyphs.size(), 10u);
  EXPECT_EQ(layout->glyphs[0].layer, 0u);
  EXPECT_LT(text.atlas().layer_count(), layers);
}

// The pixels of each quad's cell in the atlas, in quad order.
std::vector<std::vector<std::uint32_t>> cells(const TextLayout& layout, const GlyphAtlas& atlas) {
  // Texel bounds come from multiplying the normalized coordinates by the atlas size. At 128 px, an
  // s0 of 2/128 gives x = 2.
  std::vector<std::vector<std::uint32_t>> out;
  const float size = float(atlas.size());
  for (const GlyphQuad& q : layout.glyphs) {
    std::vector<std::uint32_t>& cell = out.emplace_back();
    for (auto y = std::uint32_t(q.t0 * size); y < std::uint32_t(q.t1 * size); ++y)
      for (auto x = std::uint32_t(q.s0 * size); x < std::uint32_t(q.s1 * size); ++x)
        cell.push_back(atlas.pixel(q.layer, x, y));
  }
  return out;
}

// A frame that needs more layers than the device takes: what does not fit is left out of that
// frame with one record, the atlas never passes the device's layers, and the next frame starts
// afresh, where a layout cached before draws its glyphs from their new cells.
TEST(TextSystemAtlas, FrameBeyondTheDevicesLayersLeavesGlyphsOutAndTheNextStartsAfresh) {
  log::Capture capture;
  TextSystemOptions options;
  options.atlas_size = 128;
  TextSystem text(testing::embedded_fonts(), testing::generic_families(), options);
  // The limits are 4096 px, 2 layers and 0 bytes, which means no byte bound, as the
  // DeviceLimitsBoundTheLayers cases show. The sweep right after applies the limit before any
  // glyph is drawn.
  text.limit_atlas(textures::TextureLimits{4096, 2, 0});
  const TextLayoutRequest small = request("Hi", GenericFamily::SansSerif, 16);
  const TextLayoutRequest other = request("xyz", GenericFamily::SansSerif, 16);
  const TextLayoutRequest big = request("ABCDEFGHIJKLMNOPQRSTUVWXYZ", GenericFamily::Serif, 60);
  auto warnings = [&] { return capture.messages(log::Level::Warn, log::target::fonts).size(); };

  text.sweep();
  const auto small_before = text.layout(small, 1.0f);
  ASSERT_EQ(small_before->glyphs.size(), 2u);
  const auto small_cells = cells(*small_before, text.atlas());
  // At 60 px the serif alphabet needs more than two layers. Some glyphs are left out, the atlas
  // stops at two layers, and one warning is logged.
  const auto big_full = text.layout(big, 1.0f);
  EXPECT_GT(big_full->glyphs.size(), 0u);
  EXPECT_LT(big_full->glyphs.size(), 26u);
  EXPECT_EQ(text.atlas().layer_count(), 2u);
  EXPECT_EQ(warnings(), 1u);
  std::vector<AtlasUpdate> updates = text.take_atlas_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<textures::FullUpdate>(updates[0]).image.layers, 2u);

  // Afresh: "xyz" first, so that "Hi" lands in other cells than before.
  text.sweep();
  EXPECT_EQ(text.atlas().layer_count(), 1u);
  EXPECT_EQ(text.cache().size(), 0u);
  text.layout(other, 1.0f);
  const auto small_after = text.layout(small, 1.0f);
  // Laying out "xyz" first puts "Hi" in other cells: the layout is a new object and its s0
  // differs. Yet the pixels of its cells equal those captured before, so the glyphs render the
  // same into their new places.
  EXPECT_NE(small_after.get(), small_before.get());
  EXPECT_NE(small_after->glyphs[0].s0, small_before->glyphs[0].s0);
  EXPECT_EQ(cells(*small_after, text.atlas()), small_cells);
  const auto big_again = text.layout(big, 1.0f);
  EXPECT_GT(big_again->glyphs.size(), 0u);
  EXPECT_LE(text.atlas().layer_count(), 2u);
  // Each frame that overflows logs once, so the second such frame brings the count to two.
  EXPECT_EQ(warnings(), 2u);  // one for each frame

  // A frame that fits keeps its atlas and its layouts.
  text.sweep();
  // A frame that stays within two layers keeps its atlas at the next sweep, so the same layout
  // object comes back.
  const auto fits = text.layout(small, 1.0f);
  text.sweep();
  EXPECT_EQ(text.layout(small, 1.0f).get(), fits.get());
  EXPECT_EQ(warnings(), 2u);
}

// A renderer whose device takes fewer layers than the atlas holds: the next frame starts afresh
// within them.
TEST(TextSystemAtlas, DeviceTakingFewerLayersStartsAfreshAtTheNextFrame) {
  TextSystemOptions options;
  options.atlas_size = 128;
  TextSystem text(testing::embedded_fonts(), testing::generic_families(), options);
  float size = 40.0f;
  while (text.atlas().layer_count() < 3) {
    text.layout(request("ABCDEFGHIJ", GenericFamily::Serif, size), 1.0f);
    size += 1.0f;
  }
  // Lowering the limit mid-frame leaves the three layers in place for what this frame drew. Only
  // the next sweep rebuilds, with at most two layers.
  text.limit_atlas(textures::TextureLimits{4096, 2, 0});
  EXPECT_EQ(text.atlas().layer_count(), 3u);  // what this frame drew stays
  text.sweep();
  EXPECT_EQ(text.atlas().layer_count(), 1u);
  EXPECT_EQ(text.atlas().max_layers(), 2u);
  EXPECT_EQ(text.cache().size(), 0u);
}

// The layers one texture of a device holds, at 1024 pixels a side (4 MiB a layer) unless given.
TEST(TextSystemAtlas, DeviceLimitsBoundTheLayers) {
  // At 64 px a layer takes 16 KiB, so 2 GiB would allow far more layers than the device's 2048.
  // The count stops at the atlas's own maximum, 1024. A 1 MiB bound is smaller than one 4 MiB
  // layer, yet one layer is still given.
  struct Case {
    textures::TextureLimits limits;
    std::uint32_t size;
    std::uint32_t layers;
  } cases[] = {
      {{16384, 2048, std::uint64_t(1) << 31}, 1024, 480},  // lavapipe: 2 GiB at once
      {kGuaranteedTextureLimits, 1024, 240},
      {{16384, 600, 0}, 1024, 600},        // no byte bound known
      {{16384, 4096, 0}, 1024, 1024},      // never past the atlas's own maximum
      {{16384, 2048, 1u << 20}, 1024, 1},  // not one layer: the first is kept
      {{16384, 2048, std::uint64_t(1) << 31}, 64, 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(atlas_layers_within(c.limits, c.size), c.layers)
        << c.limits.max_layers << " layers, " << c.limits.max_bytes << " bytes, " << c.size;
}

}  // namespace
}  // namespace ostrafel::fonts
