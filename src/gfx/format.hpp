// Texture formats the program meets, with the facts the renderer derives from them. The values
// are Vulkan's format numbers, so a format the surface reports that has no name here still
// travels unchanged.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace ostrafel::gfx {

enum class TextureFormat : std::uint32_t {
  undefined = 0,
  rgba8unorm = 37,
  rgba8unorm_srgb = 43,
  bgra8unorm = 44,
  bgra8unorm_srgb = 50,
  rgb10a2unorm = 64,
  rgba16float = 97,
  bc1_rgba_unorm = 133,
  bc1_rgba_unorm_srgb = 134,
  bc2_rgba_unorm = 135,
  bc2_rgba_unorm_srgb = 136,
  bc3_rgba_unorm = 137,
  bc3_rgba_unorm_srgb = 138,
  bc7_rgba_unorm = 145,
  bc7_rgba_unorm_srgb = 146,
};

struct BlockInfo {
  std::uint32_t width;   // pixels per block, horizontally
  std::uint32_t height;  // and vertically
  std::uint32_t bytes;   // bytes per block
};

std::string format_name(TextureFormat format);
bool is_srgb(TextureFormat format);
bool is_block_compressed(TextureFormat format);
// The format itself for formats without an sRGB twin.
TextureFormat srgb_twin(TextureFormat format);
// {1, 1, 4} for 8-bit RGBA; {4, 4, 8 or 16} for the BC formats.
BlockInfo block_info(TextureFormat format);

// bgra8unorm when offered; else rgba8unorm; else the first format that is not sRGB; else the
// first format. `formats` must not be empty.
TextureFormat choose_surface_format(std::span<const TextureFormat> formats);

}  // namespace ostrafel::gfx
