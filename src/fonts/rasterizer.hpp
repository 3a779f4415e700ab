// The glyph rasteriser over FreeType: each distinct (font instance, glyph, quarter-pixel position)
// is rendered once, with light hinting, into a coverage mask that goes into the glyph atlas;
// placing it again is one lookup. Pen positions snap to quarter pixels horizontally, whole pixels
// vertically.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fonts/atlas.hpp"
#include "fonts/collection.hpp"
#include "fonts/glyph_quad.hpp"

namespace ostrafel::fonts {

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
  float size = 0.0f;      // pixels; 0 for sizes that are not positive
  std::int8_t skew = 0;   // degrees of synthetic italic
  float x_offset = 0.0f;  // pixels added to every glyph position
  float y_offset = 0.0f;
  float scale = 1.0f;
  float inverse_scale = 1.0f;  // 1 / scale, worked out once per run
  std::uint32_t color = 0;
};

// The pen position and subpixel bin of a glyph at x, y (pixels): x to the nearest quarter pixel
// (a fraction of 0.875 or more is bin 0 of the next pixel), y to the nearest pixel.
struct PenPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t bin = 0;
};
namespace pen_detail {
constexpr float kLimit = 1073741824.0f;  // 2^30
// Also false for NaN.
inline bool in_range(float v) { return v >= -kLimit && v <= kLimit; }
inline std::int32_t floor_int(float v) {
  const auto t = std::int32_t(v);  // in range: checked first
  return float(t) > v ? t - 1 : t;
}
}  // namespace pen_detail

// The row of a pen at y, a number in range (pen_detail::in_range): halves away from zero.
inline std::int32_t pen_row(float y) {
  using pen_detail::floor_int;
  return y >= 0.0f ? floor_int(y + 0.5f) : -floor_int(-y + 0.5f);
}
// The pixel and bin of a pen at a whole number of 64ths well within float's exact integers, as
// every pen position a layout makes from its 26.6 pen: what pen_column gives for units / 64, in
// integer arithmetic. False, and p left alone, for a number beyond.
inline bool pen_column_units(std::int64_t units, PenPosition& p) {
  if (!(units > -16777200 && units < 16777200)) return false;
  const auto i = std::int32_t(units);
  p.bin = std::uint32_t(((i & 63) + 8) >> 4) & 3u;
  p.x = (i + 8) >> 6;
  return true;
}
// The pixel and bin of a pen at x, a number in range, into p.
inline void pen_column(float x, PenPosition& p) {
  using pen_detail::floor_int;
  const float units = x * 64.0f;
  if (units > -16777200.0f && units < 16777200.0f && float(std::int32_t(units)) == units &&
      pen_column_units(std::int32_t(units), p))
    return;
  const float frac = x - float(floor_int(x));
  p.bin = std::uint32_t(floor_int(frac * 4.0f + 0.5f)) & 3u;
  p.x = floor_int(x + 0.125f);
}
// Nothing for positions that are not finite or lie beyond +-2^30 pixels.
inline std::optional<PenPosition> pen_position(float x, float y) {
  if (!pen_detail::in_range(x) || !pen_detail::in_range(y)) return std::nullopt;
  PenPosition p;
  p.y = pen_row(y);
  pen_column(x, p);
  return p;
}

// Glyph placements by key: open addressing, since placing a cached glyph is the common path.
class GlyphCache {
 public:
  const GlyphPlacement* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const GlyphPlacement& insert(std::uint64_t key, const GlyphPlacement& value) {
    // At most a quarter full: nearly every lookup then ends at its first slot, and the branches of
    // the probe are predicted.
    if ((count_ + 1) * 4 > slots_.size()) grow();
    std::size_t i = slot_of(key);
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask_;
    if (!slots_[i].used) ++count_;
    slots_[i] = Slot{key, value, true};
    return slots_[i].value;
  }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }
  std::size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    count_ = 0;
    mask_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    GlyphPlacement value;
    bool used = false;
  };
  std::size_t slot_of(std::uint64_t key) const {
    return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    count_ = 0;
    for (const Slot& s : old)
      if (s.used) insert(s.key, s.value);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;
};

class Rasterizer {
 public:
  Rasterizer() = default;

  RunState prepare_run(FontFace& face, std::int8_t skew, float size, std::uint32_t color,
                       float x_offset, float y_offset, float scale);
  // The glyph's quad in logical units, rendering it into the atlas on first use; nothing for a
  // glyph without pixels, or one the full atlas has no room for.
  std::optional<GlyphQuad> place_glyph(const RunState& run, GlyphAtlas& atlas, std::uint32_t glyph,
                                       float x, float y);
  // The same at a pen position found already (the run's offsets added).
  std::optional<GlyphQuad> place_glyph_at(const RunState& run, GlyphAtlas& atlas,
                                          std::uint32_t glyph, const PenPosition& pen);
  // Nothing when the atlas has no room for the glyph's image: it is not cached, so that a fresh
  // atlas takes it.
  std::optional<GlyphPlacement> rasterize_glyph(const RunState& run, GlyphAtlas& atlas,
                                                std::uint32_t glyph, std::uint32_t bin);

  // Forgets every placement (the atlas they point into was replaced).
  void clear_glyphs() { glyphs_.clear(); }
  std::size_t cached_glyphs() const { return glyphs_.size(); }
  std::uint64_t render_count() const { return renders_; }
  bool has_glyph(FontInstanceKey instance, std::uint32_t bin, std::uint32_t glyph) const {
    return glyphs_.contains(glyph_key(instance, bin, glyph));
  }
  std::optional<FontInstanceKey> find_instance(std::uint32_t face, std::int8_t skew,
                                               float size) const;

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
      return std::hash<std::uint64_t>()(std::uint64_t(k.face) << 40 ^
                                        std::uint64_t(std::uint8_t(k.skew)) << 32 ^ k.size_bits);
    }
  };
  static InstanceKey instance_key(std::uint32_t face, std::int8_t skew, float size);

  std::unordered_map<InstanceKey, FontInstanceKey, InstanceHash> instances_;
  std::vector<bool> warned_oversized_;  // by instance: one warning each
  GlyphCache glyphs_;
  std::vector<std::uint8_t> mask_;
  std::uint64_t renders_ = 0;
};

// Inline: it runs once per glyph of every layout.
inline std::optional<GlyphQuad> Rasterizer::place_glyph(const RunState& run, GlyphAtlas& atlas,
                                                        std::uint32_t glyph, float x, float y) {
  const std::optional<PenPosition> pen = pen_position(x + run.x_offset, y + run.y_offset);
  if (!pen) return std::nullopt;
  return place_glyph_at(run, atlas, glyph, *pen);
}

inline std::optional<GlyphQuad> Rasterizer::place_glyph_at(const RunState& run, GlyphAtlas& atlas,
                                                           std::uint32_t glyph,
                                                           const PenPosition& pen) {
  const std::uint64_t key = glyph_key(run.instance, pen.bin, glyph);
  const GlyphPlacement* p = glyphs_.find(key);
  if (!p) {
    const std::optional<GlyphPlacement> made = rasterize_glyph(run, atlas, glyph, pen.bin);
    if (!made) return std::nullopt;
    p = &glyphs_.insert(key, *made);
  }
  if (!p->has_image) return std::nullopt;
  const float inv = run.inverse_scale;
  // Exact sums, rounded once to float.
  const std::int64_t px = std::int64_t(pen.x) + p->left, py = std::int64_t(pen.y) + p->top;
  GlyphQuad q;
  q.x0 = float(px) * inv;
  q.y0 = float(py) * inv;
  q.x1 = float(px + p->width) * inv;
  q.y1 = float(py + p->height) * inv;
  q.s0 = p->s0;
  q.t0 = p->t0;
  q.s1 = p->s1;
  q.t1 = p->t1;
  q.layer = p->layer;
  q.color = run.color;
  return q;
}

}  // namespace ostrafel::fonts
