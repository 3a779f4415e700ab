// Room src/batcher: the draw list and its batches, plain data and pure functions. Stands on fonts
// (glyph quads), textures (texture ids) and util.
//
// Turns one frame's flattened draw items into what the GPU draws from: one vertex array, one array
// of absolute 32-bit indices and an ordered list of batches, each one indexed draw with one clip
// rectangle and a table of at most 32 textures. A pure function; carries the frame's texture
// uploads, releases and scale through to the renderer unchanged.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "batcher/draw_list.hpp"
#include "textures/textures.hpp"

namespace ostrafel::batcher {

inline constexpr std::uint32_t kMaxBatchTextures = 32;

// The vertex buffer's layout (stride 28) and the shader's vertex inputs, locations 0-4.
struct Vertex {
  std::array<float, 2> pos;        // logical units, origin top left, y down
  std::array<float, 2> tex_coord;  // normalised
  std::uint32_t color;             // sRGB-encoded RGBA8, red in the low byte
  std::uint32_t texture_idx;       // slot 0-31 in the owning batch's texture table
  std::uint32_t layer_idx;         // array layer to sample
};
static_assert(offsetof(Vertex, pos) == 0 && offsetof(Vertex, tex_coord) == 8 &&
              offsetof(Vertex, color) == 16 && offsetof(Vertex, texture_idx) == 20 &&
              offsetof(Vertex, layer_idx) == 24 && sizeof(Vertex) == 28);

// One draw call. texture_ids[0] is always texture 0; end_index > first_index.
struct Batch {
  std::vector<textures::TextureId> texture_ids;
  ClipRect clip;  // logical units; the renderer scales it
  std::uint32_t first_index = 0;
  std::uint32_t end_index = 0;
};

struct FrameDrawData {
  std::vector<Vertex> vertices;        // four per item, in item order
  std::vector<std::uint32_t> indices;  // six per item, absolute positions in vertices
  std::vector<Batch> batches;          // drawing order; ranges tile indices without gaps
  std::vector<textures::PendingUpload> uploads;
  std::vector<textures::TextureId> released;
  float scale = 1;
  std::uint32_t clear_color = 0xFF000000;  // what the main pass clears to; alpha ignored
};

// The batch under construction.
class PendingBatch {
 public:
  PendingBatch(ClipRect clip, std::uint32_t first_index);
  // The id's slot, adding it when there is room; nullopt (and no change) when the table is full.
  std::optional<std::uint32_t> texture_slot(textures::TextureId id);
  const ClipRect& clip() const { return clip_; }
  std::uint32_t first_index() const { return first_index_; }
  const std::vector<textures::TextureId>& texture_ids() const { return texture_ids_; }

 private:
  std::vector<textures::TextureId> texture_ids_;
  ClipRect clip_;
  std::uint32_t first_index_;
};

// items in drawing order (a DrawList flattened by layer key). A new batch starts only when the
// clip changes (exact float comparison; a NaN never compares equal) or the texture table is full.
FrameDrawData build_batches(std::span<const DrawItem> items,
                            std::vector<textures::PendingUpload> uploads,
                            std::vector<textures::TextureId> released, float scale);

}  // namespace ostrafel::batcher
