/*
 * Checks which surface format choose_surface_format takes from those offered, and each format's
 * sRGB twin and block shape.
 */
#include "gfx/format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrafel::gfx {
namespace {

TEST(SurfaceFormat, PrefersBgraThenRgbaThenAnyLinear) {
  using F = TextureFormat;
  struct Case {
    std::vector<F> offered;
    F chosen;
  } cases[] = {
      {{F::bgra8unorm_srgb, F::bgra8unorm, F::rgba8unorm}, F::bgra8unorm},
      {{F::bgra8unorm_srgb, F::rgba8unorm}, F::rgba8unorm},
      {{F::bgra8unorm_srgb, F::rgba16float}, F::rgba16float},
      {{F::bgra8unorm_srgb, F::rgba8unorm_srgb}, F::bgra8unorm_srgb},
      {{static_cast<F>(1000), F::bgra8unorm_srgb}, static_cast<F>(1000)},
  };
  // Linear bgra8unorm comes before rgba8unorm, then any other non-sRGB value, even an unnamed enum
  // value; with only sRGB formats offered, bgra8unorm_srgb results.
  for (const auto& c : cases) EXPECT_EQ(choose_surface_format(c.offered), c.chosen);
}

TEST(TextureFormats, TwinsAndBlocks) {
  using F = TextureFormat;
  struct Case {
    F format;
    F twin;
    BlockInfo block;
  } cases[] = {
      {F::rgba8unorm, F::rgba8unorm_srgb, {1, 1, 4}},
      {F::bc1_rgba_unorm, F::bc1_rgba_unorm_srgb, {4, 4, 8}},
      {F::bc2_rgba_unorm, F::bc2_rgba_unorm_srgb, {4, 4, 16}},
      {F::bc3_rgba_unorm, F::bc3_rgba_unorm_srgb, {4, 4, 16}},
      {F::bc7_rgba_unorm, F::bc7_rgba_unorm_srgb, {4, 4, 16}},
      {F::rgba16float, F::rgba16float, {1, 1, 8}},
  };
  // A format with no sRGB form, such as rgba16float, is its own twin; BC blocks are 4 wide with 8
  // or 16 bytes, and the middle block value goes unchecked.
  for (const auto& c : cases) {
    EXPECT_EQ(srgb_twin(c.format), c.twin) << format_name(c.format);
    EXPECT_TRUE(is_srgb(c.twin) || c.twin == c.format);
    EXPECT_EQ(block_info(c.format).width, c.block.width);
    EXPECT_EQ(block_info(c.format).bytes, c.block.bytes);
  }
}

}  // namespace
}  // namespace ostrafel::gfx
