// The per-screen recording of one frame's quads. Each push becomes one DrawItem filed under the
// current layer key, clipped by the current viewport and coloured with the current colour; a keyed
// content hash over everything pushed tells the frame driver whether the picture changed.
// Main thread only. Reset keeps every list's storage, so a steady frame allocates nothing.
#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fonts/glyph_quad.hpp"
#include "textures/textures.hpp"

namespace ostrafel::batcher {

struct Vec2 {
  float x = 0;
  float y = 0;
};

// x0, y0, x1, y1 in absolute logical units (origin at the window's top left).
struct ClipRect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
};

// UV rectangle u0, v0, u1, v1.
struct UvRect {
  float u0 = 0;
  float v0 = 0;
  float u1 = 1;
  float v1 = 1;
};

// One quad. Its raw bytes are what the content hash sees, so the layout is fixed: no padding.
struct DrawItem {
  std::array<Vec2, 4> positions;  // top-left, top-right, bottom-right, bottom-left
  std::array<Vec2, 4> uvs;        // same corner order
  textures::TextureId texture = 0;
  ClipRect clip;
  std::uint32_t array_layer = 0;
  std::uint32_t color = 0xFFFFFFFF;  // RGBA8, red in the low byte
};
static_assert(sizeof(Vec2) == 8 && sizeof(ClipRect) == 16);
static_assert(offsetof(DrawItem, positions) == 0 && offsetof(DrawItem, uvs) == 32 &&
              offsetof(DrawItem, texture) == 64 && offsetof(DrawItem, clip) == 72 &&
              offsetof(DrawItem, array_layer) == 88 && offsetof(DrawItem, color) == 92 &&
              sizeof(DrawItem) == 96);

// One glyph of a text layout placed at (x, y): its corners, and where it lies in the atlas.
inline std::array<Vec2, 4> glyph_positions(const fonts::GlyphQuad& g, float x, float y) {
  const float X0 = g.x0 + x, X1 = g.x1 + x, Y0 = g.y0 + y, Y1 = g.y1 + y;
  return {Vec2{X0, Y0}, Vec2{X1, Y0}, Vec2{X1, Y1}, Vec2{X0, Y1}};
}
inline std::array<Vec2, 4> glyph_uvs(const fonts::GlyphQuad& g) {
  return {Vec2{g.s0, g.t0}, Vec2{g.s1, g.t0}, Vec2{g.s1, g.t1}, Vec2{g.s0, g.t1}};
}
// Its draw item: the atlas (texture 0) at the glyph's layer, in the glyph's colour.
inline DrawItem glyph_item(const fonts::GlyphQuad& g, float x, float y, const ClipRect& clip) {
  return DrawItem{glyph_positions(g, x, y), glyph_uvs(g), 0, clip, g.layer, g.color};
}

// Ordered by layer, then sublayer, both signed.
struct LayerKey {
  std::int32_t layer = 0;
  std::int32_t sublayer = 0;
  friend auto operator<=>(const LayerKey&, const LayerKey&) = default;
};

// Keyed 64-bit streaming hash: four 64-bit lanes that each take one word of every 32-byte stripe
// (the round and final mix of XXH64), all four seeded from the operating system's random source
// once per process, so values are comparable within one process only.
class FrameHasher {
 public:
  FrameHasher();  // at the process-wide seed
  void reset();
  // Whole 32-byte stripes (4 words each); every draw item is three.
  void write_stripes(const std::uint64_t* words, std::size_t stripes);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t length_ = 0;
};

class DrawList {
 public:
  DrawList() = default;
  // Copies would share the cached pointers into the other list's storage.
  DrawList(const DrawList&) = delete;
  DrawList& operator=(const DrawList&) = delete;
  DrawList(DrawList&& other) noexcept { *this = std::move(other); }
  DrawList& operator=(DrawList&& other) noexcept;

  // Start of a frame: empties every layer's list (keys and storage stay), layer (0, 0), viewport
  // (0, 0, +inf, +inf), colour opaque white, hasher back to the seed.
  void reset();

  // rect is relative to the viewport origin. Without a texture the quad samples the atlas's white
  // texel (texture 0, uvs 0, layer 0) whatever uv and array_layer say; with one and no uv, the
  // whole texture. Quads wholly outside the viewport (strictly) or with a NaN are dropped.
  void push_quad(ClipRect rect, std::optional<textures::TextureId> texture,
                 std::optional<UvRect> uv, std::uint32_t array_layer);
  // points relative to the viewport origin, in corner order; culled by their bounding box.
  void push_quad_points(const std::array<Vec2, 4>& points,
                        std::optional<textures::TextureId> texture,
                        const std::optional<std::array<Vec2, 4>>& uvs, std::uint32_t array_layer);
  // The glyphs of one text layout at (x, y); absolute means (x, y) is already measured from the
  // window's top left. The origin is snapped to whole physical pixels; glyphs carry their colour.
  // With the bounds of each chunk of the glyphs, chunks outside the viewport are left out whole.
  void push_text(std::span<const fonts::GlyphQuad> glyphs, float x, float y, bool absolute,
                 float scale, std::span<const fonts::GlyphBounds> chunks = {});

  // Of everything pushed since the last reset, in push order, whatever its layer.
  std::uint64_t frame_hash() const;
  // All items, layers ascending, each layer's items in push order.
  std::vector<DrawItem> items() const;
  void items_into(std::vector<DrawItem>& out) const;
  // The same items, handed over: the list is left without items (layer, viewport, colour and the
  // hash of what was pushed stay). With one layer in use, the usual frame, the storage itself
  // changes hands without a copy; out's old storage stays here for the next frame, grown to this
  // frame's size.
  void take_items(std::vector<DrawItem>& out);
  std::size_t item_count() const;

  // Written directly by the list's users.
  ClipRect viewport{0, 0, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::infinity()};
  LayerKey layer;
  std::uint32_t color = 0xFFFFFFFF;

 private:
  // Files a new item at the end of the current layer's list, clipped by the viewport; without a
  // texture it samples nothing (texture 0, uvs 0, layer 0). Each item is hashed at the next
  // append (or at frame_hash): reading it back right after its fields were stored would stall on
  // store forwarding.
  void append(const std::array<Vec2, 4>& positions, std::optional<textures::TextureId> texture,
              const std::array<Vec2, 4>& uvs, std::uint32_t array_layer, std::uint32_t item_color);

  FrameHasher hasher_;
  const DrawItem* unhashed_ = nullptr;
  std::map<LayerKey, std::vector<DrawItem>> layers_;
  // The list of the last key pushed to; map nodes never move.
  std::vector<DrawItem>* current_ = nullptr;
  LayerKey current_key_;
};

}  // namespace ostrafel::batcher
