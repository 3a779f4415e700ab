#include "fonts/rasterizer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "embedded_fonts.hpp"
#include "util/log.hpp"

namespace ostrafel::fonts {
namespace {

struct PenCase {
  float x, y;
  std::uint32_t bin;
  std::int32_t pen_x, pen_y;
};

TEST(PenPosition, SnapsToQuarterPixelsAndWholeRows) {
  const PenCase cases[] = {
      {10.9f, 0.0f, 0, 11, 0},  // 0.875 or more: bin 0 of the next pixel
      {10.85f, 0.0f, 3, 10, 0},  {10.15f, 0.0f, 1, 10, 0},  {10.1f, 0.0f, 0, 10, 0},
      {10.5f, 0.0f, 2, 10, 0},   {10.625f, 0.0f, 3, 10, 0},  // half of a bin rounds up
      {0.0f, 2.5f, 0, 0, 3},                                 // y halves away from zero
      {0.0f, -2.5f, 0, 0, -3},   {0.0f, 2.49f, 0, 0, 2},    {-0.1f, 0.0f, 0, 0, 0},
      {-0.3f, 0.0f, 3, -1, 0},    // -1 + 0.75
      {-10.6f, 0.0f, 2, -11, 0},  // -11 + 0.5
      {-10.9f, 0.0f, 0, -11, 0},
  };
  for (const PenCase& c : cases) {
    const std::optional<PenPosition> p = pen_position(c.x, c.y);
    ASSERT_TRUE(p) << c.x;
    EXPECT_EQ(p->bin, c.bin) << c.x;
    EXPECT_EQ(p->x, c.pen_x) << c.x;
    EXPECT_EQ(p->y, c.pen_y) << c.y;
  }
}

// Layouts place at whole 64ths, which take a shorter way: it must give what the rounding of the
// exact position gives, on both sides of zero and up to near where float holds every 64th.
TEST(PenPosition, WholeSixtyFourthsRoundAsTheExactPosition) {
  auto check = [](std::int32_t units) {
    const double x = double(units) / 64.0;
    const double frac = x - std::floor(x);
    const std::optional<PenPosition> p = pen_position(float(units) / 64.0f, 0.0f);
    ASSERT_TRUE(p) << units;
    EXPECT_EQ(p->bin, std::uint32_t(std::floor(frac * 4.0 + 0.5)) & 3u) << units;
    EXPECT_EQ(p->x, std::int32_t(std::floor(x + 0.125))) << units;
  };
  for (std::int32_t units = -70000; units <= 70000; ++units) check(units);
  for (std::int32_t units = 16777200 - 300; units < 16777200; ++units) {
    check(units);
    check(-units);
  }
}

TEST(PenPosition, RefusesPositionsNoPixelCanHold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(pen_position(nan, 0));
  EXPECT_FALSE(pen_position(0, nan));
  EXPECT_FALSE(pen_position(inf, 0));
  EXPECT_FALSE(pen_position(3e9f, 0));
  EXPECT_FALSE(pen_position(0, -3e9f));
}

class RasterizerTest : public ::testing::Test {
 protected:
  RasterizerTest() : fonts(testing::embedded_fonts(), testing::generic_families()) {}
  FontFace& sans() { return fonts.face(1); }

  FontCollection fonts;
  GlyphAtlas atlas;
  Rasterizer rasterizer;
};

TEST_F(RasterizerTest, SpacePlacedTwiceIsRenderedOnceAndGivesNoQuad) {
  const std::uint32_t space = sans().glyph_for(' ');
  ASSERT_NE(space, 0u);
  RunState run = rasterizer.prepare_run(sans(), 0, 20.0f, 0xFF0000FF, 0, 0, 1.0f);
  EXPECT_FALSE(rasterizer.place_glyph(run, atlas, space, 3.0f, 15.0f));
  EXPECT_FALSE(rasterizer.place_glyph(run, atlas, space, 3.0f, 15.0f));
  EXPECT_EQ(rasterizer.render_count(), 1u);
  atlas.take_updates();
  EXPECT_TRUE(atlas.take_updates().empty());
}

TEST_F(RasterizerTest, GlyphQuadIsItsImageAtThePenInLogicalUnits) {
  const std::uint32_t h = sans().glyph_for('H');
  RunState run = rasterizer.prepare_run(sans(), 0, 40.0f, 0x11223344, 0, 0, 2.0f);
  const std::optional<GlyphQuad> q = rasterizer.place_glyph(run, atlas, h, 10.0f, 50.0f);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->color, 0x11223344u);
  EXPECT_EQ(q->layer, 0u);
  // A 40 px capital H stands about 29 px above the baseline (y 50) and starts near the pen (x 10).
  EXPECT_NEAR(q->y1, 25.0f, 0.6f);
  EXPECT_NEAR(q->y1 - q->y0, 29.0f / 2, 1.0f);
  EXPECT_NEAR(q->x0, 5.0f + 1.5f, 1.5f);
  EXPECT_LT(q->x0, q->x1);
  EXPECT_FLOAT_EQ(q->s0, 2.0f / 1024);  // beside the white texel
  EXPECT_FLOAT_EQ(q->t0, 0.0f);
  EXPECT_FLOAT_EQ((q->x1 - q->x0) * 2, (q->s1 - q->s0) * 1024);
  // The mask is white with coverage in alpha, and the stem's middle is fully covered.
  const std::uint32_t w = std::uint32_t(std::lround((q->s1 - q->s0) * 1024));
  const std::uint32_t hgt = std::uint32_t(std::lround((q->t1 - q->t0) * 1024));
  std::uint32_t opaque = 0;
  for (std::uint32_t y = 0; y < hgt; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t p = atlas.pixel(0, 2 + x, y);
      EXPECT_EQ(p & 0x00FFFFFFu, p == 0 ? 0u : 0x00FFFFFFu);
      opaque += (p >> 24) == 0xFF;
    }
  EXPECT_GT(opaque, w * hgt / 4);

  // Same bin, another position: no new rendering, the quad moves with the pen.
  const std::optional<GlyphQuad> moved = rasterizer.place_glyph(run, atlas, h, 14.0f, 60.0f);
  ASSERT_TRUE(moved);
  EXPECT_EQ(rasterizer.render_count(), 1u);
  EXPECT_FLOAT_EQ(moved->x0 - q->x0, 2.0f);
  EXPECT_FLOAT_EQ(moved->y0 - q->y0, 5.0f);
  // Another quarter pixel is its own rendering.
  rasterizer.place_glyph(run, atlas, h, 14.25f, 60.0f);
  EXPECT_EQ(rasterizer.render_count(), 2u);
}

TEST_F(RasterizerTest, SyntheticSkewLeansTheGlyphRight) {
  const std::uint32_t l = sans().glyph_for('l');
  RunState upright = rasterizer.prepare_run(sans(), 0, 40.0f, 0, 0, 0, 1.0f);
  RunState skewed = rasterizer.prepare_run(sans(), kSyntheticItalicSkew, 40.0f, 0, 0, 0, 1.0f);
  EXPECT_NE(upright.instance, skewed.instance);
  const auto a = rasterizer.place_glyph(upright, atlas, l, 0, 40);
  const auto b = rasterizer.place_glyph(skewed, atlas, l, 0, 40);
  ASSERT_TRUE(a && b);
  // A 29 px stem leaned by 14 degrees is about 7 px wider at the same height.
  EXPECT_NEAR((b->x1 - b->x0) - (a->x1 - a->x0), 7.0f, 1.5f);
  EXPECT_NEAR(b->y1 - b->y0, a->y1 - a->y0, 1.0f);
}

TEST_F(RasterizerTest, InstancesAreToldApartBySizeWithNaNEqualToNaN) {
  const float nan1 = std::bit_cast<float>(0x7FC00001u);
  const float nan2 = std::bit_cast<float>(0xFFC00000u);
  const auto a = rasterizer.prepare_run(sans(), 0, nan1, 0, 0, 0, 1).instance;
  const auto b = rasterizer.prepare_run(sans(), 0, nan2, 0, 0, 0, 1).instance;
  const auto c = rasterizer.prepare_run(sans(), 0, 12.0f, 0, 0, 0, 1).instance;
  const auto d = rasterizer.prepare_run(fonts.face(0), 0, 12.0f, 0, 0, 0, 1).instance;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(c, d);
  // A NaN size draws nothing rather than something of undefined size.
  RunState run = rasterizer.prepare_run(sans(), 0, nan1, 0, 0, 0, 1);
  EXPECT_FALSE(rasterizer.place_glyph(run, atlas, sans().glyph_for('H'), 0, 0));
}

TEST_F(RasterizerTest, GlyphLargerThanALayerIsSkippedWithOneWarning) {
  log::Capture capture;
  atlas.take_updates();
  RunState run = rasterizer.prepare_run(sans(), 0, 3000.0f, 0, 0, 0, 1.0f);
  EXPECT_FALSE(rasterizer.place_glyph(run, atlas, sans().glyph_for('H'), 0, 2000));
  EXPECT_FALSE(rasterizer.place_glyph(run, atlas, sans().glyph_for('W'), 0, 2000));
  EXPECT_EQ(capture.messages(log::Level::Warn, "ostrafel::fonts").size(), 1u);
  EXPECT_EQ(atlas.layer_count(), 1u);
  EXPECT_TRUE(atlas.take_updates().empty());
  // A glyph of that instance that fits (a full stop) is still drawn.
  EXPECT_TRUE(rasterizer.place_glyph(run, atlas, sans().glyph_for('.'), 0, 2000));
}

}  // namespace
}  // namespace ostrafel::fonts
