// The glyph atlas: layers of RGBA8 pixels into which glyph masks are packed on shelves, and the
// record of what changed since the GPU copy (texture 0) was last brought up to date.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "textures/textures.hpp"

namespace ostrafel::fonts {

// The atlas's changes travel as the texture manager's own updates for texture 0: a Full update
// (every layer, RGBA8, 1 level, sampler (1, 1, 1, 0), MipMode::Single) or a Partial one (one
// rectangle of one layer).
using AtlasUpdate = textures::TextureUpdate;

struct AtlasLayer {
  explicit AtlasLayer(std::uint32_t size);
  // 0xAABBGGRR as little-endian bytes R, G, B, A; zero until written.
  std::uint32_t* texels() { return reinterpret_cast<std::uint32_t*>(pixels.bytes().data()); }
  const std::uint32_t* texels() const {
    return reinterpret_cast<const std::uint32_t*>(pixels.bytes().data());
  }

  textures::ZeroedPixels pixels;
  std::uint32_t cursor_x = 0;
  std::uint32_t cursor_y = 0;
  std::uint32_t row_height = 0;
  // Rows from the top that allocations reached; every row below is still zero here, and on the
  // GPU unwritten from the row after it.
  std::uint32_t used_rows = 0;
  // Written since the last update; empty when x0 >= x1 or y0 >= y1.
  std::uint32_t dirty_x0 = 0, dirty_y0 = 0, dirty_x1 = 0, dirty_y1 = 0;
};

struct AtlasAllocation {
  std::uint32_t layer = 0;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  float s0 = 0, t0 = 0, s1 = 0, t1 = 0;
};

class GlyphAtlas {
 public:
  static constexpr std::uint32_t kSize = 1024;
  static constexpr std::uint32_t kMaxLayers = 1024;

  // The first layer with the opaque white texel at (0, 0).
  explicit GlyphAtlas(std::uint32_t size = kSize, std::uint32_t max_layers = kMaxLayers);

  void add_layer();
  // Shelf packing in the last layer, one pixel apart; opens a new layer when the last is full.
  // w and h must not exceed the layer size. Nothing, and the atlas counts the refusal, when the
  // last layer has no room and max_layers are in use: the first refusal is logged.
  std::optional<AtlasAllocation> allocate(std::uint32_t w, std::uint32_t h);
  // Writes a w x h coverage mask (rows from the top) into an allocation of that size, as white
  // pixels with that alpha.
  void write_mask(const AtlasAllocation& at, std::span<const std::uint8_t> mask);
  // allocate, then write_mask.
  std::optional<AtlasAllocation> insert_mask(std::span<const std::uint8_t> mask, std::uint32_t w,
                                             std::uint32_t h);
  // One Full update after a layer was added (its pixels staged in zeroed host memory, of which
  // only the rows allocations reached are written), else one Partial update per dirty layer.
  std::vector<AtlasUpdate> take_updates();

  std::uint32_t size() const { return size_; }
  std::uint32_t max_layers() const { return max_layers_; }
  // Layers already in use stay; at least 1.
  void set_max_layers(std::uint32_t max_layers);
  // Allocations refused for want of a layer.
  std::uint64_t refused() const { return refused_; }
  std::size_t layer_count() const { return layers_.size(); }
  const AtlasLayer& layer(std::size_t i) const { return layers_[i]; }
  std::uint32_t pixel(std::size_t layer, std::uint32_t x, std::uint32_t y) const {
    return layers_[layer].texels()[std::size_t(y) * size_ + x];
  }

 private:
  void mark_dirty(AtlasLayer& layer, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                  std::uint32_t h);

  std::vector<AtlasLayer> layers_;
  std::uint32_t size_;
  std::uint32_t max_layers_;
  float inverse_size_;
  bool full_upload_ = false;
  std::uint64_t refused_ = 0;
};

}  // namespace ostrafel::fonts
