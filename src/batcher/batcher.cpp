/*
 * Walks the flattened draw items once, writing four vertices and six indices per item and cutting
 * the index stream into batches. A PendingBatch holds the open batch's clip, first index and
 * texture table. build_batches asks it for each new texture's slot. When the clip changes or the
 * table refuses an id, it closes the batch at the current index and opens a new one there.
 * close_batch drops empty ranges, so the batches cover the indices in order without gaps.
 */
#include "batcher/batcher.hpp"

#include <algorithm>
#include <limits>

#include "util/error.hpp"

namespace ostrafel::batcher {
namespace {

// Exact float comparison: -0 equals +0, a NaN equals nothing.
inline bool same_clip(const ClipRect& a, const ClipRect& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Appends [first_index, end) as a batch. An empty range adds nothing, as when the first item's
// clip holds a NaN and so differs from itself at index 0.
inline void close_batch(const PendingBatch& pending, std::uint32_t end,
                        std::vector<Batch>& batches) {
  if (pending.first_index() < end)
    batches.push_back(Batch{pending.texture_ids(), pending.clip(), pending.first_index(), end});
}

}  // namespace

PendingBatch::PendingBatch(ClipRect clip, std::uint32_t first_index)
    : clip_(clip), first_index_(first_index) {
  texture_ids_.reserve(kMaxBatchTextures);
  // Slot 0 always holds texture 0, so texture 0 is found at slot 0 and 31 slots remain for other
  // ids.
  texture_ids_.push_back(0);
}

std::optional<std::uint32_t> PendingBatch::texture_slot(textures::TextureId id) {
  // At most 32 ids: a linear scan beats hashing.
  const auto it = std::find(texture_ids_.begin(), texture_ids_.end(), id);
  if (it != texture_ids_.end()) return static_cast<std::uint32_t>(it - texture_ids_.begin());
  // A full table is left unchanged, so the caller can open a fresh batch and ask again.
  if (texture_ids_.size() >= kMaxBatchTextures) return std::nullopt;
  texture_ids_.push_back(id);
  return static_cast<std::uint32_t>(texture_ids_.size() - 1);
}

FrameDrawData build_batches(std::span<const DrawItem> items,
                            std::vector<textures::PendingUpload> uploads,
                            std::vector<textures::TextureId> released, float scale) {
  FrameDrawData out;
  out.uploads = std::move(uploads);
  out.released = std::move(released);
  out.scale = scale;
  const std::size_t n = items.size();
  // Vertex positions must fit the 32-bit indices.
  if (n > std::numeric_limits<std::uint32_t>::max() / 6) fatal("capacity overflow");
  out.vertices.reserve(4 * n);
  out.indices.reserve(6 * n);
  if (n == 0) return out;

  // The first batch takes the first item's clip, so that item opens no extra batch.
  PendingBatch pending(items[0].clip, 0);
  // Runs of one texture are common (text, boxes): remember the last slot handed out.
  textures::TextureId last_texture = 0;
  std::uint32_t last_slot = 0;
  for (const DrawItem& item : items) {
    const auto i = static_cast<std::uint32_t>(out.indices.size());
    const auto v = static_cast<std::uint32_t>(out.vertices.size());
    if (!same_clip(item.clip, pending.clip())) {
      close_batch(pending, i, out.batches);
      pending = PendingBatch(item.clip, i);
      // The new table holds only texture 0 at slot 0. A cached slot from the old table would send
      // vertices to the wrong texture.
      last_texture = 0;
      last_slot = 0;
    }
    if (item.texture != last_texture) {
      std::optional<std::uint32_t> slot = pending.texture_slot(item.texture);
      if (!slot) {
        close_batch(pending, i, out.batches);
        pending = PendingBatch(item.clip, i);
        // A fresh table holds only texture 0, so this lookup cannot fail.
        slot = pending.texture_slot(item.texture);
        if (!slot) fatal("new batch always has enough space");
      }
      last_texture = item.texture;
      last_slot = *slot;
    }
    // Two triangles, corners (0, 1, 3) and (1, 2, 3) in top-left, top-right, bottom-right,
    // bottom-left order. For the third item v is 8, giving 8, 9, 11, 9, 10, 11.
    out.indices.push_back(v);
    out.indices.push_back(v + 1);
    out.indices.push_back(v + 3);
    out.indices.push_back(v + 1);
    out.indices.push_back(v + 2);
    out.indices.push_back(v + 3);
    for (std::size_t c = 0; c < 4; ++c) {
      out.vertices.push_back(Vertex{{item.positions[c].x, item.positions[c].y},
                                    {item.uvs[c].x, item.uvs[c].y},
                                    item.color,
                                    last_slot,
                                    item.array_layer});
    }
  }
  // Closes the last open batch at the final index count.
  close_batch(pending, static_cast<std::uint32_t>(out.indices.size()), out.batches);
  return out;
}

}  // namespace ostrafel::batcher
