/*
 * Tests DrawList, which collects one frame's quads and glyph runs. Positions are made absolute by
 * adding the viewport origin, and quads that do not strictly overlap the viewport are dropped.
 * Kept quads become DrawItems carrying the current colour, the viewport as clip, a texture and a
 * layer. Items come back ordered by LayerKey and then by push order, copied by items() or moved
 * out by take_items(). A frame hash covers the kept pushes in push order and is compared across
 * frames and lists. Every test calls reset() before pushing; it empties the lists and restores
 * layer, colour and viewport.
 */
#include "batcher/draw_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrafel::batcher {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct CullCase {
  const char* name;
  ClipRect viewport;
  ClipRect rect;  // relative to the viewport origin
  // Whether exactly one item must remain after the push.
  bool kept;
};

class DrawListCull : public testing::TestWithParam<CullCase> {};

// Each case runs twice, once through push_quad with the rect and once through push_quad_points
// with its four corners, and both paths must cull alike.
TEST_P(DrawListCull, KeepsOnlyQuadsStrictlyOverlappingTheViewport) {
  const CullCase& c = GetParam();
  DrawList list;
  list.reset();
  list.viewport = c.viewport;
  list.push_quad(c.rect, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(list.item_count(), c.kept ? 1u : 0u);

  DrawList points;
  points.reset();
  points.viewport = c.viewport;
  points.push_quad_points({Vec2{c.rect.x0, c.rect.y0}, Vec2{c.rect.x1, c.rect.y0},
                           Vec2{c.rect.x1, c.rect.y1}, Vec2{c.rect.x0, c.rect.y1}},
                          std::nullopt, std::nullopt, 0);
  EXPECT_EQ(points.item_count(), c.kept ? 1u : 0u) << "push_quad_points";
}

// Viewport origin (100, 50), 200 wide and 100 high.
const ClipRect kView{100, 50, 300, 150};

// Edges that only touch the viewport are culled, yet a zero-width rect inside is kept, so the rule
// compares edge ranges rather than area. A NaN coordinate fails every comparison and drops the
// quad. Under the default infinite viewport anything reaching past 0 is kept, even at 1e30, but a
// rect starting at infinity is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawListCull,
    testing::Values(
        // Relative coordinates: X = x + 100, Y = y + 50.
        CullCase{"right_edge_on_left_edge", kView, {-20, 0, 0, 10}, false},
        CullCase{"overlaps_left_edge_slightly", kView, {-20, 0, 0.001f, 10}, true},
        CullCase{"bottom_edge_on_top_edge", kView, {0, -10, 10, 0}, false},
        CullCase{"left_edge_on_right_edge", kView, {200, 0, 210, 10}, false},
        CullCase{"top_edge_on_bottom_edge", kView, {0, 100, 10, 110}, false},
        CullCase{"zero_width_inside", kView, {5, 5, 5, 10}, true},
        CullCase{"nan_coordinate", kView, {kNaN, 0, 10, 10}, false},
        CullCase{"default_view_inside", {0, 0, kInf, kInf}, {5, 5, 10, 10}, true},
        CullCase{"default_view_right_edge_at_zero", {0, 0, kInf, kInf}, {-5, 5, 0, 10}, false},
        CullCase{"default_view_bottom_at_zero", {0, 0, kInf, kInf}, {5, -5, 10, 0}, false},
        CullCase{"default_view_far_away", {0, 0, kInf, kInf}, {1e30f, 1e30f, 2e30f, 2e30f}, true},
        CullCase{"default_view_infinite_left", {0, 0, kInf, kInf}, {kInf, 0, kInf, 10}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrawList, QuadCornersOffsetByTheViewportAndClippedByIt) {
  DrawList list;
  list.reset();
  list.viewport = kView;
  list.color = 0x80112233;
  // Rect (1,2)-(11,22) plus origin (100,50) gives corners (101,52), (111,52), (111,72), (101,72).
  // These run top-left, top-right, bottom-right, bottom-left, and the UVs follow the same corner
  // order.
  list.push_quad({1, 2, 11, 22}, textures::TextureId{7}, UvRect{0.25f, 0.5f, 0.75f, 1}, 3);
  const auto items = list.items();
  ASSERT_EQ(items.size(), 1u);
  const DrawItem& d = items[0];
  EXPECT_EQ(d.positions[0].x, 101);
  EXPECT_EQ(d.positions[0].y, 52);
  EXPECT_EQ(d.positions[1].x, 111);
  EXPECT_EQ(d.positions[1].y, 52);
  EXPECT_EQ(d.positions[2].x, 111);
  EXPECT_EQ(d.positions[2].y, 72);
  EXPECT_EQ(d.positions[3].x, 101);
  EXPECT_EQ(d.positions[3].y, 72);
  EXPECT_EQ(d.uvs[0].x, 0.25f);
  EXPECT_EQ(d.uvs[0].y, 0.5f);
  EXPECT_EQ(d.uvs[2].x, 0.75f);
  EXPECT_EQ(d.uvs[2].y, 1);
  EXPECT_EQ(d.uvs[3].x, 0.25f);
  EXPECT_EQ(d.uvs[3].y, 1);
  EXPECT_EQ(d.texture, 7u);
  EXPECT_EQ(d.array_layer, 3u);
  EXPECT_EQ(d.color, 0x80112233u);
  EXPECT_EQ(d.clip.x0, 100);
  EXPECT_EQ(d.clip.y1, 150);
}

TEST(DrawList, UntexturedQuadSamplesTheWhiteTexelWhateverItIsGiven) {
  DrawList list;
  list.reset();
  // Without a texture, the given UVs and layer are discarded: texture 0, layer 0 and every UV at
  // (0,0). This holds for push_quad and push_quad_points alike.
  list.push_quad({0, 0, 10, 10}, std::nullopt, UvRect{0.3f, 0.3f, 0.6f, 0.6f}, 5);
  list.push_quad_points({Vec2{0, 0}, Vec2{10, 0}, Vec2{10, 10}, Vec2{0, 10}}, std::nullopt,
                        std::array<Vec2, 4>{Vec2{1, 1}, Vec2{1, 1}, Vec2{1, 1}, Vec2{1, 1}}, 9);
  const auto items = list.items();
  ASSERT_EQ(items.size(), 2u);
  for (const DrawItem& d : items) {
    EXPECT_EQ(d.texture, 0u);
    EXPECT_EQ(d.array_layer, 0u);
    for (const Vec2& uv : d.uvs) {
      EXPECT_EQ(uv.x, 0);
      EXPECT_EQ(uv.y, 0);
    }
  }
}

TEST(DrawList, TexturedQuadsWithoutUvsCoverTheWholeTexture) {
  DrawList list;
  list.reset();
  // A textured quad given no UVs maps its corners to (0,0), (1,0), (1,1), (0,1), even for a skewed
  // point quad.
  list.push_quad({0, 0, 10, 10}, textures::TextureId{2}, std::nullopt, 0);
  list.push_quad_points({Vec2{0, 0}, Vec2{10, 1}, Vec2{9, 12}, Vec2{-1, 10}},
                        textures::TextureId{2}, std::nullopt, 1);
  const auto items = list.items();
  ASSERT_EQ(items.size(), 2u);
  const std::array<Vec2, 4> whole{Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}};
  for (const DrawItem& d : items)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(d.uvs[i].x, whole[i].x);
      EXPECT_EQ(d.uvs[i].y, whole[i].y);
    }
  // The points keep their order and shape.
  EXPECT_EQ(items[1].positions[2].x, 9);
  EXPECT_EQ(items[1].positions[3].x, -1);
}

TEST(DrawList, PointQuadsAreCulledByTheirBoundingBox) {
  DrawList list;
  list.reset();
  list.viewport = {0, 0, 100, 100};
  // A diamond whose corners all lie outside the viewport but whose box crosses it.
  list.push_quad_points({Vec2{-10, 50}, Vec2{50, -10}, Vec2{110, 50}, Vec2{50, 110}}, std::nullopt,
                        std::nullopt, 0);
  // The diamond's bounding box is (-10,-10)-(110,110), which crosses the viewport, so the quad is
  // kept although no corner lies inside.
  EXPECT_EQ(list.item_count(), 1u);
  list.push_quad_points({Vec2{-10, 0}, Vec2{-5, 0}, Vec2{-5, 5}, Vec2{kNaN, 5}}, std::nullopt,
                        std::nullopt, 0);
  EXPECT_EQ(list.item_count(), 1u) << "a NaN corner drops the quad";
}

TEST(DrawList, TextOriginSnapsToWholePhysicalPixels) {
  // A 40 × 8 glyph. Its own layer 2 and colour are expected on the item, not list.color.
  const fonts::GlyphQuad glyph{0, 0, 40, 8, 0.1f, 0.2f, 0.3f, 0.4f, 2, 0xFF0000FF};
  // The origin, made absolute when not absolute, is scaled up, rounded to the nearest whole pixel
  // and scaled back. Absolute: 10.3 × 1.5 = 15.45 → 15 → 10. Relative: (10.3 + 5) × 1.5 = 22.95 →
  // 23 → 23/1.5, and (0 + 2) × 1.5 = 3 → 2. At scale 2, 0.52 and 1.48 both round to 1 → 0.5.
  struct Case {
    float x, y;
    bool absolute;
    float scale;
    float want_x, want_y;
  } cases[] = {
      {10.3f, 0, true, 1.5f, 10.0f, 0},
      {10.3f, 0, false, 1.5f, 23 / 1.5f, 2.0f},  // viewport origin (5, 2) added first
      {0.26f, 0.74f, true, 2, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    DrawList list;
    list.reset();
    list.viewport = {5, 2, kInf, kInf};
    list.color = 0x12345678;  // not used for text
    list.push_text(std::span(&glyph, 1), c.x, c.y, c.absolute, c.scale);
    const auto items = list.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FLOAT_EQ(items[0].positions[0].x, c.want_x);
    EXPECT_FLOAT_EQ(items[0].positions[0].y, c.want_y);
    // Glyph offsets are added unscaled to the snapped origin, so the right edge is origin + 40.
    EXPECT_FLOAT_EQ(items[0].positions[2].x, c.want_x + 40);
    // Corner 1 is top-right, so it takes (u1, v0) = (0.3, 0.2) from the glyph.
    EXPECT_EQ(items[0].uvs[1].x, 0.3f);
    EXPECT_EQ(items[0].uvs[1].y, 0.2f);
    EXPECT_EQ(items[0].texture, 0u);
    EXPECT_EQ(items[0].array_layer, 2u);
    EXPECT_EQ(items[0].color, 0xFF0000FFu);
  }
}

TEST(DrawList, TextGlyphsOutsideTheViewportAreDropped) {
  // Glyph 1 spans 95..105 and overlaps the right edge, so it is kept. Glyph 2 starts at 100, only
  // touches the edge and is dropped. Two items remain, the second with colour 2.
  const fonts::GlyphQuad glyphs[] = {{0, 0, 5, 5, 0, 0, 1, 1, 0, 1},
                                     {95, 0, 105, 5, 0, 0, 1, 1, 0, 2},
                                     {100, 0, 110, 5, 0, 0, 1, 1, 0, 3}};
  DrawList list;
  list.reset();
  list.viewport = {0, 0, 100, 100};
  list.push_text(glyphs, 0, 0, false, 1);
  const auto items = list.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].color, 2u);
}

// Chunks whose bounds miss the viewport are left out whole: the items and the frame hash are those
// of testing every glyph, for a line through the viewport, lines above and below, and glyphs that
// jump back and forth (as right-to-left runs do); bounds of the wrong count are not used.
TEST(DrawList, TextChunksOutsideTheViewportGiveWhatEveryGlyphGives) {
  std::vector<fonts::GlyphQuad> glyphs;
  for (int i = 0; i < 1000; ++i) {
    // Rows of 300 glyphs are 7.25 apart from x = -600, and every seventh glyph jumps 900 to the
    // right. Rows sit 40 apart from y = -30, so most viewports have rows above and below them.
    const float x = float(i % 300) * 7.25f - 600.0f + (i % 7 == 0 ? 900.0f : 0.0f);
    const float y = float(i / 300) * 40.0f - 30.0f;
    glyphs.push_back({x, y, x + 6.5f, y + 11.0f, 0, 0, 1, 1, 0, std::uint32_t(i)});
  }
  std::vector<fonts::GlyphBounds> chunks;
  // One bounding box per kGlyphChunk glyphs, the last chunk possibly shorter, each the min/max of
  // its glyphs' boxes.
  for (std::size_t c = 0; c < glyphs.size(); c += fonts::kGlyphChunk) {
    fonts::GlyphBounds b{kInf, kInf, -kInf, -kInf};
    for (std::size_t g = c; g < std::min(glyphs.size(), c + fonts::kGlyphChunk); ++g) {
      b.x0 = std::min(b.x0, glyphs[g].x0);
      b.y0 = std::min(b.y0, glyphs[g].y0);
      b.x1 = std::max(b.x1, glyphs[g].x1);
      b.y1 = std::max(b.y1, glyphs[g].y1);
    }
    chunks.push_back(b);
  }
  const ClipRect viewports[] = {{0, 0, 800, 600},
                                {100, 20, 300, 60},
                                {0, 0, kInf, kInf},
                                {5000, 0, 6000, 10},
                                {-3.3f, 9.7f, 40.1f, 10.2f}};
  for (const ClipRect& viewport : viewports)
    for (std::size_t count : {chunks.size(), chunks.size() - 1}) {
      DrawList whole, chunked;
      for (DrawList* list : {&whole, &chunked}) {
        list->reset();
        list->viewport = viewport;
      }
      whole.push_text(glyphs, 3.5f, -2.0f, false, 1.5f);
      chunked.push_text(glyphs, 3.5f, -2.0f, false, 1.5f, std::span(chunks).first(count));
      const auto want = whole.items(), got = chunked.items();
      ASSERT_EQ(got.size(), want.size()) << viewport.x0;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].color, want[i].color);
      // Matching hashes show that skipping chunks changes neither the items nor what is hashed.
      EXPECT_EQ(chunked.frame_hash(), whole.frame_hash());
    }
}

TEST(DrawList, ItemsComeInLayerOrderAndPushOrderWithinALayer) {
  DrawList list;
  list.reset();
  // Colours 0..4 record push order. Keys sort by first then second field: {-1,5} gives 2, 4;
  // {0,-3} gives 1; {0,0} gives 0, 3.
  const LayerKey order[] = {{0, 0}, {0, -3}, {-1, 5}, {0, 0}, {-1, 5}};
  std::uint32_t n = 0;
  for (const LayerKey& key : order) {
    list.layer = key;
    list.color = n++;
    list.push_quad({0, 0, 1, 1}, std::nullopt, std::nullopt, 0);
  }
  std::vector<std::uint32_t> colors;
  for (const DrawItem& d : list.items()) colors.push_back(d.color);
  EXPECT_EQ(colors, (std::vector<std::uint32_t>{2, 4, 1, 0, 3}));
}

TEST(DrawList, ResetEmptiesTheListsAndRestoresState) {
  DrawList list;
  list.reset();
  list.layer = {3, 3};
  list.viewport = {1, 1, 2, 2};
  list.color = 7;
  list.push_quad({0, 0, 0.5f, 0.5f}, std::nullopt, std::nullopt, 0);
  list.reset();
  EXPECT_EQ(list.item_count(), 0u);
  // Defaults after reset: the default LayerKey, colour 0xFFFFFFFF and viewport (0, 0, ∞, ∞).
  EXPECT_EQ(list.layer, LayerKey{});
  EXPECT_EQ(list.color, 0xFFFFFFFFu);
  EXPECT_EQ(list.viewport.x0, 0);
  EXPECT_EQ(list.viewport.x1, kInf);
  EXPECT_EQ(list.viewport.y1, kInf);
}

TEST(DrawList, AMovedListKeepsItsItemsHashAndLayerCache) {
  DrawList first;
  first.reset();
  first.layer = {2, 0};
  first.push_quad({0, 0, 1, 1}, std::nullopt, std::nullopt, 0);
  // Pushes continue on each moved-to list. The three items and the hash must equal those of a list
  // that made the same pushes without moving.
  DrawList second = std::move(first);
  second.push_quad({0, 0, 2, 2}, std::nullopt, std::nullopt, 0);
  DrawList third;
  third = std::move(second);
  third.push_quad({0, 0, 3, 3}, std::nullopt, std::nullopt, 0);
  const auto items = third.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].positions[2].x, 3);

  DrawList same;
  same.reset();
  same.layer = {2, 0};
  for (float r : {1.0f, 2.0f, 3.0f}) same.push_quad({0, 0, r, r}, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(third.frame_hash(), same.frame_hash());
}

TEST(DrawList, TakingTheItemsHandsOverWhatItemsWouldCopyAndEmptiesTheList) {
  struct Case {
    const char* name;
    std::vector<LayerKey> layers;  // one quad per entry, pushed in this order
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one_layer", {{0, 0}, {0, 0}, {0, 0}}},
      {"two_layers", {{3, 0}, {-1, 2}, {3, 0}, {-1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawList list;
    // Five stale items. take_items must replace them, not append to them.
    std::vector<DrawItem> out(5);  // a previous frame's items, which must not come back
    for (int frame = 0; frame < 2; ++frame) {
      list.reset();
      float size = 1;
      for (LayerKey key : c.layers) {
        list.layer = key;
        list.push_quad({0, 0, size, size}, std::nullopt, std::nullopt, 0);
        size += 1;
      }
      const std::vector<DrawItem> copied = list.items();
      const std::uint64_t hash = list.frame_hash();
      // After the hand-over the list is empty, but its frame hash still reflects the pushes made
      // this frame.
      list.take_items(out);
      ASSERT_EQ(out.size(), copied.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].positions[2].x, copied[i].positions[2].x) << i;
      EXPECT_EQ(list.item_count(), 0u);
      EXPECT_EQ(list.frame_hash(), hash);
      // In the second frame, out is a default-constructed vector, so take_items is also tried on a
      // vector with no storage.
      out = std::vector<DrawItem>();  // a fresh frame's vector next time, without storage
    }
  }
}

// One frame of pushes; variant picks the change under test.
std::uint64_t frame(DrawList& list, int variant) {
  // Variant 0 is the base. Variant 1 swaps push order, 2 changes the colour, 3 shrinks the second
  // clip by one row, 4 moves both quads to other layers and 5 adds a quad left of the viewport.
  list.reset();
  list.viewport = {0, 0, 800, 600};
  list.color = variant == 2 ? 0xFF00FF00 : 0xFFFFFFFF;
  if (variant == 4) list.layer = {5, 1};
  const ClipRect a{10, 10, 20, 20}, b{30, 30, 40, 40};
  if (variant == 1) {
    list.push_quad(b, textures::TextureId{3}, std::nullopt, 0);
    list.push_quad(a, std::nullopt, std::nullopt, 0);
  } else {
    list.push_quad(a, std::nullopt, std::nullopt, 0);
    if (variant == 4) list.layer = {-2, 0};
    if (variant == 3) list.viewport = {0, 0, 800, 599};
    list.push_quad(b, textures::TextureId{3}, std::nullopt, 0);
  }
  // (-10,0)-(-5,5) lies wholly left of the viewport, so it is culled.
  if (variant == 5) list.push_quad({-10, 0, -5, 5}, std::nullopt, std::nullopt, 0);  // culled
  return list.frame_hash();
}

TEST(DrawList, FrameHashCoversPushedItemsInPushOrderOnly) {
  DrawList list, other;
  const std::uint64_t base = frame(list, 0);
  EXPECT_EQ(frame(list, 0), base) << "same pushes, same list";
  EXPECT_EQ(frame(other, 0), base) << "same pushes, another list";
  EXPECT_NE(frame(list, 1), base) << "order swapped";
  EXPECT_NE(frame(list, 2), base) << "colour changed";
  EXPECT_NE(frame(list, 3), base) << "clip changed";
  // Layer keys do not enter the hash, so it follows push order rather than the sorted item order.
  EXPECT_EQ(frame(list, 4), base) << "other layers";
  EXPECT_EQ(frame(list, 5), base) << "a culled push";
  list.reset();
  // An empty frame hashes differently from the base frame.
  EXPECT_NE(list.frame_hash(), base);
}

}  // namespace
}  // namespace ostrafel::batcher
