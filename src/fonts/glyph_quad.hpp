// One placed glyph of a text layout: what the draw list turns into one textured quad.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ostrafel::fonts {

struct GlyphQuad {
  // Logical units relative to the layout's top-left corner; x0 < x1 and y0 < y1.
  float x0, y0, x1, y1;
  // Texture coordinates of the same corners in the glyph atlas (texture 0).
  float s0, t0, s1, t1;
  std::uint32_t layer;  // atlas layer
  std::uint32_t color;  // RGBA, red in the low byte
};

// The bounds of kGlyphChunk quads of a layout in turn (the last chunk may hold fewer), so that a
// draw leaves out the chunks its clip rectangle misses without reading their quads.
inline constexpr std::size_t kGlyphChunk = 64;
struct GlyphBounds {
  float x0, y0, x1, y1;
};

}  // namespace ostrafel::fonts
