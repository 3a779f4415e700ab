// The renderer's arithmetic, free of the GPU: how a full upload is cut into texture writes, the
// scissor rectangle of a batch, the bind-group cache key and sampler labels.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batcher/batcher.hpp"
#include "textures/textures.hpp"

namespace ostrafel::renderer {

// One write of one (layer, level) of a full upload.
struct TextureWrite {
  std::uint32_t layer = 0;
  std::uint32_t level = 0;
  std::uint64_t offset = 0;  // into the image's bytes
  std::uint32_t bytes_per_row = 0;
  std::uint32_t rows = 0;          // block rows
  std::uint32_t extent_width = 0;  // physical size: the level size rounded up to whole blocks
  std::uint32_t extent_height = 0;
  std::uint32_t level_width = 0;  // the level's own size
  std::uint32_t level_height = 0;
  std::uint64_t bytes = 0;
};

struct UploadPlan {
  std::uint32_t level_count = 0;
  std::vector<TextureWrite> writes;  // layer-major; for MipMode Generate level 0 of each layer only
  std::uint64_t bytes_needed = 0;    // the image must hold at least this many bytes
};

// The writes of a full upload, in order. Fails (with a message) for images the GPU cannot hold:
// an empty size, more levels than the size allows, or sizes beyond the device's limits.
Result<UploadPlan> plan_full_upload(const textures::ImageData& image, textures::MipMode mode,
                                    std::uint32_t max_dimension, std::uint32_t max_layers);

struct ScissorRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScissorRect&) const = default;
};

// The batch's clip scaled to physical pixels and clamped to the W x H surface, its edges rounded
// half up; nothing when the clamped rectangle is empty (the batch is skipped).
std::optional<ScissorRect> scissor_rect(const batcher::ClipRect& clip, float scale,
                                        float surface_width, float surface_height);

// The bind-group cache key: a 64-bit hash of the list's length and ids in order.
std::uint64_t texture_list_hash(std::span<const textures::TextureId> ids);

// "sampler (mag: Linear, min Nearest)".
std::string sampler_label(const textures::SamplerOptions& options);

}  // namespace ostrafel::renderer
