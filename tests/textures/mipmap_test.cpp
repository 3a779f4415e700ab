/*
 * Checks the mip chain builder: how many levels an image gets and their sizes, that a flat colour
 * stays flat, that transparent pixels add no colour, that averaging happens in linear light rather
 * than on sRGB bytes, and that each array layer is filtered from its own pixels. Each test builds
 * RGBA8 bytes, asks full_mip_level_count for the level count and passes it to generate_mip_chain
 * or generate_mip_chains. The returned chain holds only the levels below level 0.
 */
#include "textures/mipmap.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace ostrafel::textures {
namespace {

// Builds w x h RGBA8 pixels all of colour c, where byte i takes channel i % 4. The size is
// multiplied in size_t, so large images do not overflow 32 bits.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> c) {
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = c[i % 4];
  return out;
}

TEST(Mipmap, EveryLevelHasItsSize) {
  struct Case {
    std::uint32_t w, h;
    // Sizes of levels 1 and up. Each level halves and rounds down, clamped at 1: 100x30 gives
    // 50x15, then 25x7, since 15/2 rounds down. A 1x1 image has no level below its own.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  } cases[] = {
      {1, 1, {}},
      {256, 64, {{128, 32}, {64, 16}, {32, 8}, {16, 4}, {8, 2}, {4, 1}, {2, 1}, {1, 1}}},
      {100, 30, {{50, 15}, {25, 7}, {12, 3}, {6, 1}, {3, 1}, {1, 1}}},
      {1, 5, {{1, 2}, {1, 1}}},
  };
  for (const Case& c : cases) {
    const std::uint32_t count = full_mip_level_count(c.w, c.h);
    // The count includes level 0, so it is one more than the listed sizes: 256x64 gives nine
    // levels, log2 of the larger side plus one.
    EXPECT_EQ(count, c.sizes.size() + 1) << c.w << "x" << c.h;
    const auto levels = generate_mip_chain(solid(c.w, c.h, {1, 2, 3, 4}), c.w, c.h, count);
    ASSERT_EQ(levels.size(), c.sizes.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(levels[i].width, c.sizes[i].first);
      EXPECT_EQ(levels[i].height, c.sizes[i].second);
      // Each level's buffer is exactly four bytes per pixel of its own size, with nothing between
      // rows.
      EXPECT_EQ(levels[i].rgba.size(), std::size_t(levels[i].width) * levels[i].height * 4);
    }
  }
}

TEST(Mipmap, ConstantColourStaysConstant) {
  // With alpha as low as 1, any weighting by alpha must still give back the same straight colour,
  // within one step of rounding.
  for (auto c : {std::array<std::uint8_t, 4>{200, 17, 90, 255}, {3, 250, 128, 64}, {0, 0, 0, 1}}) {
    // 37x21 is odd on both sides, so most levels go through the widened filter.
    const auto levels = generate_mip_chain(solid(37, 21, c), 37, 21, full_mip_level_count(37, 21));
    for (const MipLevel& level : levels)
      for (std::size_t i = 0; i < level.rgba.size(); ++i)
        ASSERT_NEAR(level.rgba[i], c[i % 4], 1) << "level " << level.width << " byte " << i;
  }
}

TEST(Mipmap, TransparentNeighboursDoNotTintOrDarken) {
  // Opaque red columns beside fully transparent black ones.
  const std::uint32_t w = 16, h = 16;
  // The buffer starts all zero: transparent black everywhere but the red columns set below.
  std::vector<std::uint8_t> img(w * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if ((x / 2) % 2 == 0) {
        std::uint8_t* p = &img[(y * w + x) * 4];
        p[0] = 255, p[3] = 255;
      }
  const auto levels = generate_mip_chain(img, w, h, full_mip_level_count(w, h));
  for (const MipLevel& level : levels)
    for (std::size_t i = 0; i < level.rgba.size(); i += 4) {
      // A fully transparent result carries no colour worth checking. Anywhere else, red must stay
      // 255 with no green or blue, so the clear black pixels add nothing to the colour average.
      if (level.rgba[i + 3] == 0) continue;
      EXPECT_EQ(level.rgba[i], 255) << "red stays full where anything is visible";
      EXPECT_EQ(level.rgba[i + 1], 0);
      EXPECT_EQ(level.rgba[i + 2], 0);
    }
  // The last level of 16x16 is 1x1. Half the columns are opaque, so its alpha comes to about half
  // of 255.
  EXPECT_NEAR(levels.back().rgba[3], 128, 12) << "half the area is covered";
}

TEST(Mipmap, CheckerAveragesInLinearLight) {
  const std::uint32_t w = 64, h = 64;
  std::vector<std::uint8_t> img(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Alternating black and white pixels: every 2x2 block holds two of each, so every level is
      // half white in linear light.
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      std::uint8_t* p = &img[(y * w + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  const auto levels = generate_mip_chain(img, w, h, full_mip_level_count(w, h));
  for (const MipLevel& level : levels) {
    // The clamped edges lean a little towards their own pixel; the level as a whole is mid-grey
    // in linear light, not 128.
    double sum = 0;
    for (std::size_t i = 0; i < level.rgba.size(); i += 4) {
      sum += level.rgba[i];
      ASSERT_EQ(level.rgba[i + 3], 255);
    }
    // Linear 0.5 encodes to about 188 in sRGB, while a plain byte average would give 128. The mean
    // is checked loosely, and the centre pixel, away from the clamped edges, is checked within
    // one.
    EXPECT_NEAR(sum / (level.width * level.height), 188, 1.5) << level.width;
    EXPECT_NEAR(level.rgba[(level.height / 2 * level.width + level.width / 2) * 4], 188, 1);
  }
}

TEST(Mipmap, EachLayerUsesItsOwnLevelZero) {
  std::vector<std::uint8_t> bytes;
  // Three 8x4 layers laid end to end in one buffer, each a different flat grey.
  for (std::uint8_t v : {10, 120, 240}) {
    const auto layer = solid(8, 4, {v, v, v, 255});
    bytes.insert(bytes.end(), layer.begin(), layer.end());
  }
  // The buffer is split into 3 layers of 8x4 and one chain comes back per layer. 8x4 has four
  // levels in all (4x2, 2x1, 1x1 below it), so each chain has three.
  const auto chains = generate_mip_chains(bytes, 8, 4, 3, full_mip_level_count(8, 4));
  ASSERT_EQ(chains.size(), 3u);
  const std::uint8_t want[] = {10, 120, 240};
  for (std::size_t t = 0; t < 3; ++t) {
    ASSERT_EQ(chains[t].size(), 3u);
    // A layer filtered from another layer's pixels would drift away from its own grey.
    for (const MipLevel& level : chains[t]) EXPECT_NEAR(level.rgba[0], want[t], 1);
  }
}

TEST(Mipmap, OddSizesUseAWidenedTriangle) {
  // 3 -> 1: the triangle spans all three pixels (and two clamped ones beyond), which folds into
  // equal weights, so the bright middle pixel counts for a third in linear light.
  std::vector<std::uint8_t> img = solid(3, 1, {0, 0, 0, 255});
  // Bytes 4 to 6 are the RGB of the middle pixel, set to white. Its alpha stays opaque.
  img[4] = img[5] = img[6] = 255;
  // A count of 2 asks for one level below level 0: the 1x1 one.
  const auto levels = generate_mip_chain(img, 3, 1, 2);
  ASSERT_EQ(levels.size(), 1u);
  ASSERT_EQ(levels[0].width, 1u);
  // sRGB of linear 1/3 is 156.
  EXPECT_NEAR(levels[0].rgba[0], 156, 1);
}

}  // namespace
}  // namespace ostrafel::textures
