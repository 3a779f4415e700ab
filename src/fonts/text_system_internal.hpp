// The text system's parts, for its own sources and for tests and benchmarks that look inside.
#pragma once
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fonts/collection.hpp"
#include "fonts/layout.hpp"
#include "fonts/layout_cache.hpp"
#include "fonts/rasterizer.hpp"
#include "fonts/text_system.hpp"

namespace ostrafel::fonts {

// The large buffers of layouts that were dropped, for the next layouts. Layouts hold it, so it
// outlives the system; a layout may be dropped on any thread.
class LayoutRecycler {
 public:
  void keep(TextLayout& layout) {
    std::lock_guard lock(mutex_);
    keep_spare(quads_, std::move(layout.glyphs));
    for (LayoutLine& line : layout.lines) keep_spare(clusters_, std::move(line.clusters));
  }
  std::vector<GlyphQuad> quads(std::size_t need) {
    std::lock_guard lock(mutex_);
    return take_spare(quads_, need);
  }
  // Hands the kept cluster buffers to the layout engine's spares.
  void give_clusters(std::vector<std::vector<LayoutCluster>>& spares) {
    std::lock_guard lock(mutex_);
    while (!clusters_.empty() && spares.size() < kSpareBuffers) {
      spares.push_back(std::move(clusters_.back()));
      clusters_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<GlyphQuad>> quads_;
  std::vector<std::vector<LayoutCluster>> clusters_;
};

struct TextSystem::Impl {
  Impl(const EmbeddedFonts& fonts, const GenericFamilies& generics, TextSystemOptions opts)
      : options(opts),
        collection(fonts, generics),
        engine(collection),
        atlas_layers(opts.atlas_max_layers),
        atlas(std::make_unique<GlyphAtlas>(opts.atlas_size, atlas_layers)) {}

  // Places every glyph of the shaped text, each run once per offset; quads go to `out` when it is
  // given.
  void place(std::span<const float> x_offsets, float scale, QuadSink* out) {
    for (const ShapedRun& run : shaped.runs) {
      for (float x_offset : x_offsets) {
        RunState state = rasterizer.prepare_run(collection.face(run.face), run.skew, run.size,
                                                0xFFFFFFFFu, x_offset, 0.0f, scale);
        for (std::uint32_t g = run.glyph_begin; g < run.glyph_end; ++g) {
          const ShapedGlyph& glyph = shaped.glyphs[g];
          state.color = glyph.color;  // colours change within a run
          std::optional<GlyphQuad> quad =
              rasterizer.place_glyph(state, *atlas, glyph.id, glyph.x, glyph.y);
          if (quad && out) out->add(*quad);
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
  std::shared_ptr<LayoutRecycler> recycler = std::make_shared<LayoutRecycler>();
  ShapedText shaped;
  std::string material;
  std::vector<TextSegment> prewarm_segments;
};

}  // namespace ostrafel::fonts
