/*
 * Gives names to texture formats and derives what the renderer needs from each one: whether it is
 * sRGB, its sRGB twin, its block shape and byte size, and which surface format to prefer. The
 * static_asserts tie each enumerator to Vulkan's format number. Because of that, is_srgb can
 * switch on the raw VkFormat and also recognise formats the enum does not name.
 * is_block_compressed reads block_info, and choose_surface_format uses is_srgb for its last
 * fallback.
 */
#include "gfx/format.hpp"

#include <fmt/format.h>

#include "gfx/vk.hpp"

namespace ostrafel::gfx {

// Each enumerator must equal Vulkan's number, since formats cross to the device by a plain cast; a
// mismatch stops the build.
static_assert(static_cast<std::uint32_t>(TextureFormat::rgba8unorm) == VK_FORMAT_R8G8B8A8_UNORM);
static_assert(static_cast<std::uint32_t>(TextureFormat::rgba8unorm_srgb) ==
              VK_FORMAT_R8G8B8A8_SRGB);
static_assert(static_cast<std::uint32_t>(TextureFormat::bgra8unorm) == VK_FORMAT_B8G8R8A8_UNORM);
static_assert(static_cast<std::uint32_t>(TextureFormat::bgra8unorm_srgb) ==
              VK_FORMAT_B8G8R8A8_SRGB);
static_assert(static_cast<std::uint32_t>(TextureFormat::rgb10a2unorm) ==
              VK_FORMAT_A2B10G10R10_UNORM_PACK32);
static_assert(static_cast<std::uint32_t>(TextureFormat::rgba16float) ==
              VK_FORMAT_R16G16B16A16_SFLOAT);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc1_rgba_unorm) ==
              VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc1_rgba_unorm_srgb) ==
              VK_FORMAT_BC1_RGBA_SRGB_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc2_rgba_unorm) ==
              VK_FORMAT_BC2_UNORM_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc2_rgba_unorm_srgb) ==
              VK_FORMAT_BC2_SRGB_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc3_rgba_unorm) ==
              VK_FORMAT_BC3_UNORM_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc3_rgba_unorm_srgb) ==
              VK_FORMAT_BC3_SRGB_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc7_rgba_unorm) ==
              VK_FORMAT_BC7_UNORM_BLOCK);
static_assert(static_cast<std::uint32_t>(TextureFormat::bc7_rgba_unorm_srgb) ==
              VK_FORMAT_BC7_SRGB_BLOCK);

std::string format_name(TextureFormat format) {
  // The switch has no default, so any value without a name falls out of it to the fallback below.
  switch (format) {
    case TextureFormat::undefined: return "undefined";
    case TextureFormat::rgba8unorm: return "Rgba8Unorm";
    case TextureFormat::rgba8unorm_srgb: return "Rgba8UnormSrgb";
    case TextureFormat::bgra8unorm: return "Bgra8Unorm";
    case TextureFormat::bgra8unorm_srgb: return "Bgra8UnormSrgb";
    case TextureFormat::rgb10a2unorm: return "Rgb10a2Unorm";
    case TextureFormat::rgba16float: return "Rgba16Float";
    case TextureFormat::bc1_rgba_unorm: return "Bc1RgbaUnorm";
    case TextureFormat::bc1_rgba_unorm_srgb: return "Bc1RgbaUnormSrgb";
    case TextureFormat::bc2_rgba_unorm: return "Bc2RgbaUnorm";
    case TextureFormat::bc2_rgba_unorm_srgb: return "Bc2RgbaUnormSrgb";
    case TextureFormat::bc3_rgba_unorm: return "Bc3RgbaUnorm";
    case TextureFormat::bc3_rgba_unorm_srgb: return "Bc3RgbaUnormSrgb";
    case TextureFormat::bc7_rgba_unorm: return "Bc7RgbaUnorm";
    case TextureFormat::bc7_rgba_unorm_srgb: return "Bc7RgbaUnormSrgb";
  }
  // A value the enum does not name, such as one a surface reported, prints as its number, e.g. 100
  // gives "VkFormat(100)".
  return fmt::format("VkFormat({})", static_cast<std::uint32_t>(format));
}

bool is_srgb(TextureFormat format) {
  // Switching on the Vulkan number lets sRGB formats that have no enumerator, such as the R8 and
  // ETC2 ones, still count.
  switch (static_cast<VkFormat>(format)) {
    case VK_FORMAT_R8_SRGB:
    case VK_FORMAT_R8G8_SRGB:
    case VK_FORMAT_R8G8B8_SRGB:
    case VK_FORMAT_B8G8R8_SRGB:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK:
    case VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK:
    case VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK:
    case VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK: return true;
    default: return false;
  }
}

// Block width is 4 for every BC format and 1 for everything else, so any format that block_info
// does not list counts as uncompressed.
bool is_block_compressed(TextureFormat format) { return block_info(format).width != 1; }

// Only unorm formats with a named sRGB counterpart change; an sRGB format, rgb10a2unorm or
// rgba16float comes back as it was.
TextureFormat srgb_twin(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba8unorm: return TextureFormat::rgba8unorm_srgb;
    case TextureFormat::bgra8unorm: return TextureFormat::bgra8unorm_srgb;
    case TextureFormat::bc1_rgba_unorm: return TextureFormat::bc1_rgba_unorm_srgb;
    case TextureFormat::bc2_rgba_unorm: return TextureFormat::bc2_rgba_unorm_srgb;
    case TextureFormat::bc3_rgba_unorm: return TextureFormat::bc3_rgba_unorm_srgb;
    case TextureFormat::bc7_rgba_unorm: return TextureFormat::bc7_rgba_unorm_srgb;
    default: return format;
  }
}

// Sizes follow from blocks. For example, a 256×256 bc1 level is 64×64 blocks of 8 bytes, which is
// 32768 bytes.
BlockInfo block_info(TextureFormat format) {
  switch (format) {
    case TextureFormat::bc1_rgba_unorm:
    case TextureFormat::bc1_rgba_unorm_srgb: return {4, 4, 8};
    case TextureFormat::bc2_rgba_unorm:
    case TextureFormat::bc2_rgba_unorm_srgb:
    case TextureFormat::bc3_rgba_unorm:
    case TextureFormat::bc3_rgba_unorm_srgb:
    case TextureFormat::bc7_rgba_unorm:
    case TextureFormat::bc7_rgba_unorm_srgb: return {4, 4, 16};
    case TextureFormat::rgba16float: return {1, 1, 8};
    // Covers the 8-bit formats, the packed rgb10a2unorm, undefined and any unnamed value alike.
    default: return {1, 1, 4};
  }
}

// Each pass scans the whole list, so preference beats position: from {rgba8unorm_srgb, rgba8unorm,
// bgra8unorm} it returns bgra8unorm.
TextureFormat choose_surface_format(std::span<const TextureFormat> formats) {
  for (TextureFormat f : formats)
    if (f == TextureFormat::bgra8unorm) return f;
  for (TextureFormat f : formats)
    if (f == TextureFormat::rgba8unorm) return f;
  for (TextureFormat f : formats)
    if (!is_srgb(f)) return f;
  // Reached only when every offered format is sRGB; it reads front(), so `formats` must hold at
  // least one entry.
  return formats.front();
}

}  // namespace ostrafel::gfx
