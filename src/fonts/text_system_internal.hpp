// The text system's parts, for its own sources and for tests and benchmarks that look inside.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fonts/collection.hpp"
#include "fonts/layout.hpp"
#include "fonts/layout_cache.hpp"
#include "fonts/rasterizer.hpp"
#include "fonts/text_system.hpp"

namespace ostrafel::fonts {

struct TextSystem::Impl {
  Impl(const EmbeddedFonts& fonts, const GenericFamilies& generics, TextSystemOptions opts)
      : options(opts),
        collection(fonts, generics),
        engine(collection),
        atlas_layers(opts.atlas_max_layers),
        atlas(std::make_unique<GlyphAtlas>(opts.atlas_size, atlas_layers)) {}

  // Places every glyph of the shaped text, each run once per offset; quads go to `out` when it is
  // given.
  void place(std::span<const float> x_offsets, float scale, std::vector<GlyphQuad>* out) {
    for (const ShapedRun& run : shaped.runs) {
      for (float x_offset : x_offsets) {
        RunState state = rasterizer.prepare_run(collection.face(run.face), run.skew, run.size,
                                                0xFFFFFFFFu, x_offset, 0.0f, scale);
        for (std::uint32_t g = run.glyph_begin; g < run.glyph_end; ++g) {
          const ShapedGlyph& glyph = shaped.glyphs[g];
          state.color = glyph.color;  // colours change within a run
          std::optional<GlyphQuad> quad =
              rasterizer.place_glyph(state, *atlas, glyph.id, glyph.x, glyph.y);
          if (quad && out) out->push_back(*quad);
        }
      }
    }
  }

  TextSystemOptions options;
  FontCollection collection;
  LayoutEngine engine;
  Rasterizer rasterizer;
  // atlas_max_layers, or fewer when the device takes fewer.
  std::uint32_t atlas_layers;
  std::unique_ptr<GlyphAtlas> atlas;
  LayoutCache cache;
  ShapedText shaped;
  std::string material;
  std::vector<TextSegment> prewarm_segments;
};

}  // namespace ostrafel::fonts
