// What the example application draws, headless: its image through an image handle, the rectangle
// that "c" recolours, the two-coloured text and the clear colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/kvx_harness.hpp"
#include "textures/image_fixtures.hpp"

namespace ostrafel::kvx {
namespace {

namespace fs = std::filesystem;

// 2 x 2: red, green / blue, white.
void write_example_image(const fs::path& folder) {
  fixtures::PngSpec spec;
  spec.width = spec.height = 2;
  // Sixteen bytes: four pixels of RGBA in row order.
  spec.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  auto bytes = fixtures::encode_png(spec);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // harness starts.
  std::ofstream(folder / "image.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The first frame draws the image first, textured, from x 10 down to y 74 (64 pixels tall). The
// untextured red rectangle at x 100 comes next, and every later item is text in white or green.
// The clear colour 0xFF602020 is red 0x20, green 0x20 and blue 0x60.
TEST(KvxExampleDrawing, ImageRectangleTextAndClearColour) {
  testing::KvxHarness h;
  fs::copy(OSTRAFEL_EXAMPLE_APP, h.folder(), fs::copy_options::recursive);
  write_example_image(h.folder());
  ASSERT_TRUE(h.start());
  auto f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->clear_color, 0xFF602020u);
  ASSERT_GT(f->items.size(), 3u);
  const batcher::DrawItem& image = f->items[0];
  EXPECT_NE(image.texture, 0u);
  EXPECT_EQ(image.positions[0].x, 10);
  EXPECT_EQ(image.positions[2].y, 74);
  EXPECT_EQ(f->items[1].texture, 0u);
  EXPECT_EQ(f->items[1].color, 0xFF0000FFu);
  EXPECT_EQ(f->items[1].positions[0].x, 100);
  std::set<std::uint32_t> text_colours;
  for (std::size_t i = 2; i < f->items.size(); ++i) text_colours.insert(f->items[i].color);
  EXPECT_EQ(text_colours, (std::set<std::uint32_t>{0xFFFFFFFF, 0xFF00FF00}));
  EXPECT_EQ(h.run("return Main.image:ImageSize()"), "ok: 2 2");

  // Each "c" toggles the rectangle between red and 0xFF00FFFF, which is yellow. A frame after no
  // change reports itself unchanged.
  h.press(screen::LogicalKey::character("c"), "c");
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->unchanged);
  EXPECT_EQ(f->items[1].color, 0xFF00FFFFu);
  h.press(screen::LogicalKey::character("c"), "c");
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->items[1].color, 0xFF0000FFu);
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->unchanged);
}

}  // namespace
}  // namespace ostrafel::kvx
