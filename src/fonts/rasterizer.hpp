// The glyph rasteriser over FreeType: each distinct (font instance, glyph, quarter-pixel position)
// is rendered once, with light hinting, into a coverage mask that goes into the glyph atlas; placing
// it again is one lookup. Pen positions snap to quarter pixels horizontally, whole pixels
// vertically.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fonts/atlas.hpp"
#include "fonts/collection.hpp"
#include "fonts/glyph_quad.hpp"

namespace ostrafel {

using FontInstanceKey = std::uint32_t;

struct GlyphPlacement {
  bool has_image = false;
  float s0 = 0, t0 = 0, s1 = 0, t1 = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t left = 0;  // from the pen position
  std::int32_t top = 0;   // of the image's top edge from the baseline, downwards positive
  std::uint32_t layer = 0;
};

// One glyph run being placed.
struct RunState {
  FontFace* face = nullptr;
  FontInstanceKey instance = 0;
  float size = 0.0f;        // pixels; 0 for sizes that are not positive
  std::int8_t skew = 0;     // degrees of synthetic italic
  float x_offset = 0.0f;    // pixels added to every glyph position
  float y_offset = 0.0f;
  float scale = 1.0f;
  std::uint32_t color = 0;
};

// The pen position and subpixel bin of a glyph at x, y (pixels): x to the nearest quarter pixel
// (a fraction of 0.875 or more is bin 0 of the next pixel), y to the nearest pixel.
struct PenPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t bin = 0;
};
// Nothing for positions that are not finite or lie beyond +-2^30 pixels.
std::optional<PenPosition> pen_position(float x, float y);

class Rasterizer {
 public:
  Rasterizer() = default;

  RunState prepare_run(FontFace& face, std::int8_t skew, float size, std::uint32_t color,
                       float x_offset, float y_offset, float scale);
  // The glyph's quad in logical units, rendering it into the atlas on first use; nothing for a
  // glyph without pixels.
  std::optional<GlyphQuad> place_glyph(const RunState& run, GlyphAtlas& atlas, std::uint32_t glyph,
                                       float x, float y);
  GlyphPlacement rasterize_glyph(const RunState& run, GlyphAtlas& atlas, std::uint32_t glyph,
                                 std::uint32_t bin);

  // Forgets every placement (the atlas they point into was replaced).
  void clear_glyphs() { glyphs_.clear(); }
  std::size_t cached_glyphs() const { return glyphs_.size(); }
  std::uint64_t render_count() const { return renders_; }
  bool has_glyph(FontInstanceKey instance, std::uint32_t bin, std::uint32_t glyph) const {
    return glyphs_.contains(glyph_key(instance, bin, glyph));
  }
  std::optional<FontInstanceKey> find_instance(std::uint32_t face, std::int8_t skew, float size) const;

 private:
  static std::uint64_t glyph_key(FontInstanceKey instance, std::uint32_t bin, std::uint32_t glyph) {
    return std::uint64_t(instance) << 34 | std::uint64_t(bin & 3) << 32 | glyph;
  }
  struct InstanceKey {
    std::uint32_t face;
    std::int8_t skew;
    std::uint32_t size_bits;
    bool operator==(const InstanceKey&) const = default;
  };
  struct InstanceHash {
    std::size_t operator()(const InstanceKey& k) const {
      return std::hash<std::uint64_t>()(std::uint64_t(k.face) << 40 ^ std::uint64_t(std::uint8_t(k.skew)) << 32 ^
                                        k.size_bits);
    }
  };
  static InstanceKey instance_key(std::uint32_t face, std::int8_t skew, float size);

  std::unordered_map<InstanceKey, FontInstanceKey, InstanceHash> instances_;
  std::vector<bool> warned_oversized_;  // by instance: one warning each
  std::unordered_map<std::uint64_t, GlyphPlacement> glyphs_;
  std::vector<std::uint8_t> mask_;
  std::uint64_t renders_ = 0;
};

}  // namespace ostrafel
