/*
 * Checks the pure planning helpers with no GPU: plan_full_upload turns an image's format, size,
 * layers and mip mode into the texture writes and byte offsets an upload needs, or refuses it;
 * scissor_rect turns a logical clip into a pixel rectangle on a 1000 x 800 surface, or nullopt
 * when nothing would show; texture_list_hash keys bind groups by texture list; sampler_label names
 * a sampler. The two trailing numbers passed to plan_full_upload act as a largest side and a
 * largest layer count, as the refusal cases show: width 20000 and 4096 layers both fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "renderer/frame_plan.hpp"

namespace ostrafel::renderer {
namespace {

using textures::MipMode;
using textures::TextureFormat;

// Fills only the header fields; bytes stay empty, because planning works from sizes alone.
textures::ImageData image(TextureFormat f, std::uint32_t w, std::uint32_t h,
                          std::uint32_t layers = 1, std::uint32_t levels = 1) {
  textures::ImageData i;
  i.format = f;
  i.width = w;
  i.height = h;
  i.layers = layers;
  i.mip_level_count = levels;
  return i;
}

// 1024 x 512 has 11 levels (1024 halves ten times to 1), but with Generate only level 0 of each
// layer is written. Each layer is 1024 * 512 * 4 = 2097152 bytes, so layers start at 0, 2097152
// and 4194304, with rows of 1024 * 4 = 4096 bytes.
TEST(UploadPlan, RgbaWithGeneratedMipmapsWritesLevelZeroOfEachLayer) {
  auto plan = plan_full_upload(image(TextureFormat::Rgba8Unorm, 1024, 512, 3), MipMode::Generate,
                               16384, 2048);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->level_count, 11u);
  ASSERT_EQ(plan->writes.size(), 3u);
  const std::uint64_t starts[] = {0, 2097152, 4194304};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const TextureWrite& w = plan->writes[k];
    EXPECT_EQ(w.layer, k);
    EXPECT_EQ(w.level, 0u);
    EXPECT_EQ(w.offset, starts[k]);
    EXPECT_EQ(w.bytes_per_row, 4096u);
    EXPECT_EQ(w.rows, 512u);
    EXPECT_EQ(w.extent_width, 1024u);
    EXPECT_EQ(w.extent_height, 512u);
  }
  EXPECT_EQ(plan->bytes_needed, 3u * 2097152u);
}

// BC1 stores 4 x 4 texel blocks of 8 bytes. 10 x 6 needs 3 x 2 blocks, so the copy extent is 12 x
// 8, a row of blocks is 3 * 8 = 24 bytes, there are 2 block rows and 48 bytes in all, while the
// level itself stays 10 x 6.
TEST(UploadPlan, Bc1OfTenBySixRoundsUpToWholeBlocks) {
  auto plan =
      plan_full_upload(image(TextureFormat::Bc1RgbaUnorm, 10, 6), MipMode::Single, 16384, 2048);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->writes.size(), 1u);
  const TextureWrite& w = plan->writes[0];
  EXPECT_EQ(w.extent_width, 12u);
  EXPECT_EQ(w.extent_height, 8u);
  EXPECT_EQ(w.bytes_per_row, 24u);
  EXPECT_EQ(w.rows, 2u);
  EXPECT_EQ(w.bytes, 48u);
  EXPECT_EQ(w.level_width, 10u);
  EXPECT_EQ(w.level_height, 6u);
}

TEST(UploadPlan, OwnLevelsAreReadLayerMajor) {
  // 8 x 8 BC3, 3 layers of 2 levels: layer 0 level 0, layer 0 level 1, layer 1 level 0, ...
  auto plan = plan_full_upload(image(TextureFormat::Bc3RgbaUnorm, 8, 8, 3, 2), MipMode::FromImage,
                               16384, 2048);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->writes.size(), 6u);
  const std::uint32_t layer[] = {0, 0, 1, 1, 2, 2};
  const std::uint32_t level[] = {0, 1, 0, 1, 0, 1};
  // BC3 blocks are 16 bytes: level 0 is 2 x 2 blocks (64 bytes), level 1 is 4 x 4, one block (16
  // bytes), so each layer takes 80 bytes and layers start at 0, 80 and 160.
  const std::uint64_t offset[] = {0, 64, 80, 144, 160, 224};
  const std::uint64_t bytes[] = {64, 16, 64, 16, 64, 16};  // 2x2 blocks, then one block of 4x4
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plan->writes[i].layer, layer[i]) << i;
    EXPECT_EQ(plan->writes[i].level, level[i]) << i;
    EXPECT_EQ(plan->writes[i].offset, offset[i]) << i;
    EXPECT_EQ(plan->writes[i].bytes, bytes[i]) << i;
  }
  EXPECT_EQ(plan->writes[1].level_width, 4u);
  EXPECT_EQ(plan->bytes_needed, 240u);
}

// In order: zero width, zero layers, more levels than 4 x 4 has, zero levels, a side over 16384,
// and 4096 layers over 2048.
TEST(UploadPlan, RefusesWhatNoTextureCanHold) {
  struct Case {
    textures::ImageData img;
    MipMode mode;
  } cases[] = {
      {image(TextureFormat::Rgba8Unorm, 0, 4), MipMode::Single},
      {image(TextureFormat::Rgba8Unorm, 4, 4, 0), MipMode::Single},
      {image(TextureFormat::Rgba8Unorm, 4, 4, 1, 4), MipMode::FromImage},  // 4 x 4 has 3 levels
      {image(TextureFormat::Rgba8Unorm, 4, 4, 1, 0), MipMode::FromImage},
      {image(TextureFormat::Rgba8Unorm, 20000, 4), MipMode::Single},
      {image(TextureFormat::Rgba8Unorm, 4, 4, 4096), MipMode::Single},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FALSE(plan_full_upload(cases[i].img, cases[i].mode, 16384, 2048)) << "case " << i;
}

// Each clip edge is multiplied by scale, rounded half up and clamped to the 1000 x 800 surface.
// With scale 1.5, 10.2 becomes 15 and 20.1 becomes 30, so x 15, width 15. Infinite or NaN edges
// give the whole surface; a clip that rounds to zero width (0.1 to 0.3) is still returned, but one
// that is empty before scaling or lies fully outside gives nullopt.
TEST(Scissor, ScalesClampsAndRoundsHalfUp) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    batcher::ClipRect clip;
    float scale;
    std::optional<ScissorRect> want;
  } cases[] = {
      {{0, 0, inf, inf}, 1.0f, ScissorRect{0, 0, 1000, 800}},
      {{10.2f, 0, 20.1f, 10}, 1.5f, ScissorRect{15, 0, 15, 15}},
      {{0.1f, 0, 0.3f, 10}, 1.0f, ScissorRect{0, 0, 0, 10}},
      {{-50, -50, 10, 10}, 1.0f, ScissorRect{0, 0, 10, 10}},
      {{nan, nan, nan, nan}, 1.0f, ScissorRect{0, 0, 1000, 800}},
      {{-20, 0, -10, 10}, 1.0f, std::nullopt},    // left of the surface
      {{0, -20, 10, -10}, 1.0f, std::nullopt},    // above
      {{1200, 0, 1300, 10}, 1.0f, std::nullopt},  // right
      {{0, 900, 10, 1000}, 1.0f, std::nullopt},   // below
      {{5, 5, 5, 10}, 1.0f, std::nullopt},        // zero width
      {{5, 5, 10, 5}, 1.0f, std::nullopt},        // zero height
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(scissor_rect(cases[i].clip, cases[i].scale, 1000, 800), cases[i].want)
        << "case " << i;
}

// Equal lists hash alike; the same ids reordered, or a prefix, must hash differently, or batches
// would share a wrong bind group.
TEST(BindGroupKey, DependsOnOrderAndLength) {
  const std::vector<textures::TextureId> a{0, 5, 7}, b{0, 7, 5}, c{0, 5}, d{0, 5, 7};
  EXPECT_EQ(texture_list_hash(a), texture_list_hash(d));
  EXPECT_NE(texture_list_hash(a), texture_list_hash(b));
  EXPECT_NE(texture_list_hash(a), texture_list_hash(c));
}

TEST(SamplerLabel, NamesBothFilters) {
  EXPECT_EQ(sampler_label({1, 0, 1, 1}), "sampler (mag: Linear, min Nearest)");
  EXPECT_EQ(sampler_label({0, 1, 0, 0}), "sampler (mag: Nearest, min Linear)");
}

}  // namespace
}  // namespace ostrafel::renderer
