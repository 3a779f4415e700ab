/*
 * Pure arithmetic for the renderer, with no GPU calls. plan_full_upload checks an image against
 * the device limits and lays out one write per layer and level, each at its own offset in the
 * image's bytes. scissor_rect turns a batch clip into whole physical pixels, texture_list_hash
 * builds the bind-group cache key, and sampler_label names a sampler.
 */
#include "renderer/frame_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace ostrafel::renderer {

Result<UploadPlan> plan_full_upload(const textures::ImageData& image, textures::MipMode mode,
                                    std::uint32_t max_dimension, std::uint32_t max_layers) {
  if (image.width == 0 || image.height == 0 || image.layers == 0)
    return fail(fmt::format("an image of {} x {} with {} layers cannot be a texture", image.width,
                            image.height, image.layers));
  if (auto fits = textures::image_fits(image, textures::TextureLimits{max_dimension, max_layers});
      !fits)
    return fail(fits.error());
  UploadPlan plan;
  plan.level_count = textures::texture_level_count(image, mode);
  // The full chain is bit_width of the longer side: 300 x 200 allows 9 levels, from 300 down to 1.
  const auto full = static_cast<std::uint32_t>(std::bit_width(std::max(image.width, image.height)));
  if (plan.level_count == 0 || plan.level_count > full)
    return fail(fmt::format("an image of {} x {} cannot have {} mip levels", image.width,
                            image.height, plan.level_count));
  const std::uint32_t block = textures::block_size(image.format);
  const std::uint32_t block_bytes = textures::bytes_per_block(image.format);
  // Generate supplies level 0 of each layer; the further levels are made after the upload.
  const std::uint32_t written_levels = mode == textures::MipMode::Generate ? 1 : plan.level_count;
  std::uint64_t offset = 0;
  // Writes are laid out layer-major and back to back, so each write's offset is the sum of the
  // bytes before it.
  plan.writes.reserve(std::size_t{image.layers} * written_levels);
  for (std::uint32_t layer = 0; layer < image.layers; ++layer) {
    for (std::uint32_t level = 0; level < written_levels; ++level) {
      TextureWrite w;
      w.layer = layer;
      w.level = level;
      w.offset = offset;
      w.level_width = std::max(1u, image.width >> level);
      w.level_height = std::max(1u, image.height >> level);
      // Example with a 4-texel block of 8 bytes: level 2 of a 10 x 6 image is 2 x 1, its extent is
      // 4 x 4, and it takes one row of 8 bytes.
      w.extent_width = (w.level_width + block - 1) / block * block;
      w.extent_height = (w.level_height + block - 1) / block * block;
      w.bytes_per_row = w.extent_width / block * block_bytes;
      w.rows = w.extent_height / block;
      w.bytes = std::uint64_t{w.bytes_per_row} * w.rows;
      offset += w.bytes;
      plan.writes.push_back(w);
    }
  }
  plan.bytes_needed = offset;
  return plan;
}

std::optional<ScissorRect> scissor_rect(const batcher::ClipRect& clip, float scale,
                                        float surface_width, float surface_height) {
  // Written so that a NaN takes the clamped side of each comparison.
  auto low = [](float v) { return v >= 0.0f ? v : 0.0f; };
  auto high = [](float v, float limit) { return v <= limit ? v : limit; };
  const float x0 = low(clip.x0 * scale);
  const float y0 = low(clip.y0 * scale);
  const float x1 = high(clip.x1 * scale, surface_width);
  const float y1 = high(clip.y1 * scale, surface_height);
  // The negated tests also reject rectangles of zero width or height.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  // All four edges lie in [0, surface size], so the rounded values fit the integer type.
  auto round = [](float v) { return static_cast<std::uint32_t>(std::floor(v + 0.5f)); };
  const std::uint32_t X0 = round(x0), Y0 = round(y0), X1 = round(x1), Y1 = round(y1);
  // x1 > x0 and floor never decreases, so the subtractions cannot wrap.
  return ScissorRect{X0, Y0, X1 - X0, Y1 - Y0};
}

std::uint64_t texture_list_hash(std::span<const textures::TextureId> ids) {
  // FNV-1a over the length and each id, then a final mix so that similar lists spread.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Each value goes in as eight bytes, low byte first.
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (i * 8)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  // The length goes in first, so a list never hashes as a longer list that shares its start.
  mix(ids.size());
  for (textures::TextureId id : ids) mix(id);
  // These shift-and-multiply steps spread the bits of the byte hash across the whole result.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::string sampler_label(const textures::SamplerOptions& options) {
  // Any nonzero filter value reads as Linear.
  auto name = [](std::uint32_t f) { return f ? "Linear" : "Nearest"; };
  return fmt::format("sampler (mag: {}, min {})", name(options.mag_filter),
                     name(options.min_filter));
}

}  // namespace ostrafel::renderer
