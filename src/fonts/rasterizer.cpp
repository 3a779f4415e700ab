/*
 * Turns glyph outlines into coverage masks stored in a glyph atlas. prepare_run gives each
 * distinct face, skew and size a dense instance number and bundles it with the run's offsets,
 * scale and colour. rasterize_glyph then loads one glyph through FreeType at the run's size,
 * slants it, shifts it by its subpixel bin, renders it into a scratch mask and writes that mask
 * into the atlas, reporting where it landed.
 */
#include "fonts/rasterizer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/log.hpp"

namespace ostrafel::fonts {

namespace {

// -0.0 and +0.0 map to one instance, and so does every NaN.
std::uint32_t canonical_bits(float v) {
  if (std::isnan(v)) return 0x7FC00000u;
  if (v == 0.0f) return 0u;
  return std::bit_cast<std::uint32_t>(v);
}

}  // namespace

Rasterizer::InstanceKey Rasterizer::instance_key(std::uint32_t face, std::int8_t skew, float size) {
  return InstanceKey{face, skew, canonical_bits(size)};
}

std::optional<FontInstanceKey> Rasterizer::find_instance(std::uint32_t face, std::int8_t skew,
                                                         float size) const {
  auto it = instances_.find(instance_key(face, skew, size));
  if (it == instances_.end()) return std::nullopt;
  return it->second;
}

RunState Rasterizer::prepare_run(FontFace& face, std::int8_t skew, float size, std::uint32_t color,
                                 float x_offset, float y_offset, float scale) {
  RunState run;
  run.face = &face;
  run.skew = skew;
  // Negative and NaN sizes become 0, which rasterize_glyph turns into no image; the instance key
  // still uses the size as given.
  run.size = size > 0.0f ? size : 0.0f;  // NaN too
  // Instance numbers come from the map's size, so they run 0, 1, 2… and warned_oversized_ grows in
  // step, indexed by instance.
  auto [it, inserted] =
      instances_.try_emplace(instance_key(face.id, skew, size), FontInstanceKey(instances_.size()));
  if (inserted) warned_oversized_.push_back(false);
  run.instance = it->second;
  run.x_offset = x_offset;
  run.y_offset = y_offset;
  run.scale = scale;
  run.inverse_scale = 1.0f / scale;
  run.color = color;
  return run;
}

std::optional<GlyphPlacement> Rasterizer::rasterize_glyph(const RunState& run, GlyphAtlas& atlas,
                                                          std::uint32_t glyph, std::uint32_t bin) {
  ++renders_;
  GlyphPlacement placement;
  // Below a 64th of a pixel FreeType has no size to scale to, and nothing would be visible.
  const long size26 = std::lround(std::min(run.size, 16384.0f) * 64.0f);
  if (size26 <= 0) return placement;
  FontFace& face = *run.face;
  // The size is set again only when it changes; at 72 dpi a point is a pixel.
  if (face.ft_char_size != size26) {
    if (FT_Set_Char_Size(face.ft, 0, size26, 72, 72) != 0) return placement;
    face.ft_char_size = size26;
  }
  // Outlines only, never embedded bitmaps, since the code below transforms and renders the outline
  // itself.
  if (FT_Load_Glyph(face.ft, glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0)
    return placement;
  FT_GlyphSlot slot = face.ft->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return placement;
  FT_Outline& outline = slot->outline;

  if (run.skew != 0) {
    // A shear in 16.16 fixed point that moves x by tan(skew) times y: at 45 degrees the factor is
    // 65536, so x shifts by y.
    const double radians = double(run.skew) * 3.1415927 / 180.0;
    FT_Matrix skew{0x10000, FT_Fixed(std::lround(std::tan(radians) * 65536.0)), 0, 0x10000};
    FT_Outline_Transform(&outline, &skew);
  }
  // Bin times 16 in 26.6 units is a quarter pixel per bin: bin 2 shifts the glyph by half a pixel.
  FT_Outline_Translate(&outline, FT_Pos(bin) * 16, 0);

  FT_BBox box;
  FT_Outline_Get_CBox(&outline, &box);
  // Min edges floor and max edges ceil to whole pixels: xMin -10 and xMax 650 give x0 -1, x1 11, a
  // width of 12.
  const FT_Pos x0 = box.xMin >> 6, y0 = box.yMin >> 6;
  const FT_Pos x1 = (box.xMax + 63) >> 6, y1 = (box.yMax + 63) >> 6;
  const FT_Pos w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return placement;
  // Warned once per instance, not once per glyph.
  if (w > FT_Pos(atlas.size()) || h > FT_Pos(atlas.size())) {
    if (!warned_oversized_[run.instance]) {
      warned_oversized_[run.instance] = true;
      log::warn(log::target::fonts,
                "glyphs at {} px do not fit into the glyph atlas and are not drawn", run.size);
    }
    return placement;
  }

  // Room first: a glyph the full atlas refuses costs no rendering.
  const std::optional<AtlasAllocation> a = atlas.allocate(std::uint32_t(w), std::uint32_t(h));
  // nullopt only when the atlas has no room, unlike the empty placement returned for glyphs that
  // draw nothing.
  if (!a) return std::nullopt;
  mask_.assign(std::size_t(w) * std::size_t(h), 0);
  // Moves the box's corner to the origin so the outline fills exactly the w by h mask.
  FT_Outline_Translate(&outline, -x0 * 64, -y0 * 64);
  FT_Bitmap bitmap{};
  bitmap.rows = unsigned(h);
  bitmap.width = unsigned(w);
  bitmap.pitch = int(w);
  bitmap.buffer = mask_.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  // A failed rendering leaves its cell transparent.
  if (FT_Outline_Get_Bitmap(face.ft->glyph->library, &outline, &bitmap) != 0) return placement;

  atlas.write_mask(*a, mask_);
  placement.has_image = true;
  placement.s0 = a->s0;
  placement.t0 = a->t0;
  placement.s1 = a->s1;
  placement.t1 = a->t1;
  placement.width = a->w;
  placement.height = a->h;
  placement.left = std::int32_t(x0);
  // FreeType's y points up, so the image's top edge sits y1 pixels above the baseline, which is
  // -y1 in y-down coordinates.
  placement.top = -std::int32_t(y1);
  placement.layer = a->layer;
  return placement;
}

}  // namespace ostrafel::fonts
