#include "fonts/atlas.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "util/log.hpp"

namespace ostrafel::fonts {
namespace {

struct Alloc {
  std::uint32_t w, h;
  std::uint32_t layer, x, y;  // where it must land
};

struct AllocationCase {
  const char* name;
  std::vector<Alloc> sequence;
};

class AllocationSequence : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationSequence, LandsWhereShelfPackingPutsIt) {
  GlyphAtlas atlas;
  for (const Alloc& a : GetParam().sequence) {
    const AtlasAllocation got = atlas.allocate(a.w, a.h).value();
    EXPECT_EQ(got.layer, a.layer) << a.w << "x" << a.h;
    EXPECT_EQ(got.x, a.x) << a.w << "x" << a.h;
    EXPECT_EQ(got.y, a.y) << a.w << "x" << a.h;
    EXPECT_FLOAT_EQ(got.s0, a.x / 1024.0f);
    EXPECT_FLOAT_EQ(got.t1, (a.y + a.h) / 1024.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Atlas, AllocationSequence,
    ::testing::Values(
        AllocationCase{"first_beside_white_texel", {{10, 12, 0, 2, 0}, {5, 5, 0, 13, 0}}},
        AllocationCase{"row_wraps_below_tallest",
                       {{1000, 20, 0, 2, 0}, {4, 30, 0, 1003, 0}, {30, 10, 0, 0, 31}}},
        AllocationCase{"exact_fit_stays_in_row", {{1022, 8, 0, 2, 0}, {1, 1, 0, 0, 9}}},
        AllocationCase{"bottom_opens_new_layer",
                       {{1020, 1000, 0, 2, 0}, {10, 30, 1, 0, 0}, {10, 10, 1, 11, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Atlas, StartsWithOneFullUpdateOfTheWhiteTexel) {
  GlyphAtlas atlas;
  std::vector<AtlasUpdate> updates = atlas.take_updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto* full = std::get_if<textures::FullUpdate>(&updates[0]);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->image.width, 1024u);
  EXPECT_EQ(full->image.height, 1024u);
  EXPECT_EQ(full->image.layers, 1u);
  EXPECT_EQ(full->image.mip_level_count, 1u);
  EXPECT_EQ(full->image.format, textures::TextureFormat::Rgba8Unorm);
  EXPECT_EQ(full->sampler, textures::kAtlasSampler);
  EXPECT_EQ(full->mip_mode, textures::MipMode::Single);
  // The pixels travel staged; the image only describes them.
  EXPECT_TRUE(full->image.bytes.empty());
  ASSERT_TRUE(full->staged);
  const std::span<const std::uint8_t> bytes = full->staged->bytes();
  ASSERT_EQ(bytes.size(), 1024u * 1024u * 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);
  std::size_t nonzero = 0;
  for (std::size_t i = 4; i < bytes.size(); ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(full->unsampled_from_row, 2u);  // the white texel's row and the gap below it
  EXPECT_TRUE(atlas.take_updates().empty());
}

TEST(Atlas, NewLayerSendsEveryLayerInOneFullUpdate) {
  GlyphAtlas atlas;
  atlas.take_updates();
  const std::vector<std::uint8_t> mask(1022 * 1000, 7);
  atlas.insert_mask(mask, 1022, 1000);
  const std::vector<std::uint8_t> small(30, 9);
  const AtlasAllocation second = atlas.insert_mask(small, 1, 30).value();
  ASSERT_EQ(second.layer, 1u);
  std::vector<AtlasUpdate> updates = atlas.take_updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& full = std::get<textures::FullUpdate>(updates[0]);
  EXPECT_EQ(full.image.layers, 2u);
  ASSERT_TRUE(full.staged);
  const std::span<const std::uint8_t> bytes = full.staged->bytes();
  ASSERT_EQ(bytes.size(), 2u * 1024 * 1024 * 4);
  const std::size_t layer1 = 1024u * 1024u * 4u;
  EXPECT_EQ(bytes[layer1 + 3], 9);                   // alpha of layer 1's first pixel
  EXPECT_EQ(bytes[2 * 4 + 3], 7);                    // layer 0, beside the white texel
  EXPECT_EQ(bytes[(999 * 1024 + 1023) * 4 + 3], 7);  // the last row and column the mask reached
  EXPECT_EQ(bytes[1000 * 1024 * 4 + 3], 0);          // the row below it
  EXPECT_EQ(full.unsampled_from_row, 1001u);         // past the lowest row either layer reached
  EXPECT_TRUE(atlas.take_updates().empty());         // dirty rectangles went with it
}

TEST(Atlas, TwoGlyphsInOneFrameGiveOnePartialUpdateCoveringBoth) {
  GlyphAtlas atlas;
  atlas.take_updates();
  const std::vector<std::uint8_t> a{10, 20, 30, 40};  // 2 x 2
  const std::vector<std::uint8_t> b{50, 60, 70};      // 3 x 1
  atlas.insert_mask(a, 2, 2);                         // at (2, 0)
  atlas.insert_mask(b, 3, 1);                         // at (5, 0)
  std::vector<AtlasUpdate> updates = atlas.take_updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto* partial = std::get_if<textures::PartialUpdate>(&updates[0]);
  ASSERT_NE(partial, nullptr);
  // Both glyphs and the one-texel gap around them (none above row 0).
  EXPECT_EQ(partial->x, 1u);
  EXPECT_EQ(partial->y, 0u);
  EXPECT_EQ(partial->layer, 0u);
  ASSERT_EQ(partial->image.width, 8u);
  ASSERT_EQ(partial->image.height, 3u);
  EXPECT_EQ(partial->image.layers, 1u);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t v;
    std::memcpy(&v, partial->image.bytes.data() + (y * 8 + x) * 4, 4);
    return v;
  };
  const std::uint32_t expected[3][8] = {
      {0, 0x0AFFFFFF, 0x14FFFFFF, 0, 0x32FFFFFF, 0x3CFFFFFF, 0x46FFFFFF, 0},
      {0, 0x1EFFFFFF, 0x28FFFFFF, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(pixel(x, y), expected[y][x]) << x << "," << y;
  EXPECT_EQ(partial->image.bytes[4], 0xFF);  // R first: white, alpha from the mask
  EXPECT_EQ(partial->image.bytes[7], 10);
  EXPECT_TRUE(atlas.take_updates().empty());
}

TEST(Atlas, DirtyLayersEachGetTheirOwnPartialUpdate) {
  GlyphAtlas atlas(16, 4);
  atlas.take_updates();
  const std::vector<std::uint8_t> big(14 * 14, 1);
  atlas.insert_mask(big, 14, 14);  // layer 0
  atlas.insert_mask(big, 14, 14);  // layer 1: a Full update
  atlas.take_updates();
  atlas.insert_mask(std::vector<std::uint8_t>(1, 5), 1, 1);  // beside the big one in layer 1
  std::vector<AtlasUpdate> updates = atlas.take_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<textures::PartialUpdate>(updates[0]).layer, 1u);
  EXPECT_EQ(std::get<textures::PartialUpdate>(updates[0]).x, 14u);  // from the gap before it
}

// The GPU copy as the updates leave it, starting from texels no update wrote: after glyphs on
// several shelves and layers, every texel a glyph's quad can sample (the glyph and the texel
// around it) holds what the atlas holds.
TEST(Atlas, UpdatesReachEveryTexelAGlyphSamples) {
  constexpr std::uint32_t kSize = 64;
  constexpr std::uint32_t kUnwritten = 0xDEADBEEF;
  GlyphAtlas atlas(kSize, 64);
  std::vector<std::vector<std::uint32_t>> gpu;
  auto apply = [&] {
    for (AtlasUpdate& u : atlas.take_updates()) {
      if (auto* full = std::get_if<textures::FullUpdate>(&u)) {
        gpu.assign(full->image.layers, std::vector<std::uint32_t>(kSize * kSize, kUnwritten));
        const std::uint32_t rows = std::min(full->unsampled_from_row, kSize);
        for (std::uint32_t l = 0; l < full->image.layers; ++l)
          std::memcpy(gpu[l].data(),
                      full->staged->bytes().data() + std::size_t(l) * kSize * kSize * 4,
                      std::size_t(rows) * kSize * 4);
      } else {
        const auto& p = std::get<textures::PartialUpdate>(u);
        for (std::uint32_t y = 0; y < p.image.height; ++y)
          std::memcpy(&gpu[p.layer][(p.y + y) * kSize + p.x],
                      p.image.bytes.data() + std::size_t(y) * p.image.width * 4,
                      std::size_t(p.image.width) * 4);
      }
    }
  };
  std::vector<AtlasAllocation> glyphs;
  auto expect_sampled_texels_sent = [&] {
    for (const AtlasAllocation& g : glyphs)
      for (std::uint32_t y = g.y - (g.y > 0); y < std::min(kSize, g.y + g.h + 1); ++y)
        for (std::uint32_t x = g.x - (g.x > 0); x < std::min(kSize, g.x + g.w + 1); ++x)
          ASSERT_EQ(gpu[g.layer][y * kSize + x], atlas.pixel(g.layer, x, y))
              << "layer " << g.layer << " at " << x << "," << y;
  };
  const std::uint32_t sizes[][2] = {{5, 7}, {9, 3},   {20, 12}, {30, 5},  {3, 20}, {40, 9},
                                    {7, 7}, {50, 30}, {11, 4},  {60, 25}, {2, 2},  {13, 40}};
  // The first round goes out in the first Full update, later ones in Partial updates and in the
  // Full updates that new layers bring.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [w, h] : sizes) {
      const std::vector<std::uint8_t> mask(std::size_t(w) * h, std::uint8_t(w * 7 + h));
      glyphs.push_back(atlas.insert_mask(mask, w, h).value());
    }
    apply();
    expect_sampled_texels_sent();
  }
  EXPECT_GT(atlas.layer_count(), 2u);
}

// A full atlas refuses what has no room in its last layer, logs the first refusal only, and
// writes nothing for a refused glyph; a lowered maximum holds from the next layer on.
TEST(Atlas, FullAtlasRefusesWhatHasNoRoomAndLogsOnce) {
  log::Capture capture;
  GlyphAtlas atlas(16, 2);
  ASSERT_EQ(atlas.allocate(16, 16).value().layer, 1u);  // no row left below the white texel
  atlas.take_updates();
  const std::vector<std::uint8_t> mask(16 * 16, 9);
  EXPECT_FALSE(atlas.insert_mask(mask, 16, 16));
  EXPECT_FALSE(atlas.allocate(1, 1));  // the row beside the full-width glyph is full too
  EXPECT_EQ(atlas.layer_count(), 2u);
  EXPECT_EQ(atlas.refused(), 2u);
  EXPECT_TRUE(atlas.take_updates().empty());
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::fonts).size(), 1u);

  GlyphAtlas lowered(16, 4);
  lowered.set_max_layers(1);
  EXPECT_TRUE(lowered.allocate(14, 14));  // beside the white texel
  EXPECT_FALSE(lowered.allocate(14, 14));
  EXPECT_EQ(lowered.layer_count(), 1u);
}

}  // namespace
}  // namespace ostrafel::fonts
