// The CPU mip chain of an RGBA8 image. Colour is sRGB-encoded and filtered in linear light with
// alpha-weighted colour, so smaller levels neither darken nor take colour from transparent pixels.
// Each level is computed from the one above it. Pure functions; the renderer writes the levels.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "textures/textures.hpp"

namespace ostrafel::textures {

struct MipLevel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes rgba;  // width * height * 4 bytes, rows tightly packed
};

// Levels 1 .. level_count - 1 of one layer, given its level 0 (width * height * 4 bytes). Level i
// is max(width >> i, 1) x max(height >> i, 1). level_count 0 or 1 gives no levels.
std::vector<MipLevel> generate_mip_chain(std::span<const std::uint8_t> level0, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t level_count);

// The same, for every layer of an image whose bytes hold level 0 of each layer one after another:
// result[layer] is that layer's chain.
std::vector<std::vector<MipLevel>> generate_mip_chains(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t layers,
                                                       std::uint32_t level_count);

// Gives a one-level RGBA8 image its whole generated chain inside its own bytes (each layer's
// levels after that layer's level 0), so that it uploads as an image with its own levels. Used
// where an image is decoded off the main thread. Other images are left as they are.
void embed_mip_chain(ImageData& image);

// Number of levels down to 1 x 1: the significant bits of max(width, height).
std::uint32_t full_mip_level_count(std::uint32_t width, std::uint32_t height);

}  // namespace ostrafel::textures
