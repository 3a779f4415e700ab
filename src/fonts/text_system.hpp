// Room src/fonts: collection, layout, rasteriser and glyph atlas. Stands on textures and util.
//
// The text system: the embedded fonts, our own layout engine over HarfBuzz, the cache of finished
// layouts and the glyph atlas (texture 0) that the layouts' quads sample. One per process, used on
// the main thread only, held as Shared<TextSystem>.
//
// A frame uses it in this order: sweep() at the frame's start, layout() while the screen draws,
// take_atlas_updates() once the screen is done (the updates go to texture 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fonts/atlas.hpp"
#include "fonts/glyph_quad.hpp"

namespace ostrafel::fonts {

// The codes are fixed: serif 0, sans-serif 1, monospace 2.
enum class GenericFamily : std::uint8_t { Serif = 0, SansSerif = 1, Monospace = 2 };

enum class FontStyle : std::uint8_t { Normal = 0, Italic = 1 };

// One font file for TextSystem. The family, weight and style given here are what the font answers
// to; nothing is read from the file's own name tables.
struct EmbeddedFont {
  std::string key;                     // "liberation-sans-bold"
  std::span<const std::uint8_t> data;  // not copied: must outlive the text system
  std::string family;                  // "Liberation Sans"
  float weight = 400.0f;
  FontStyle style = FontStyle::Normal;
};
// In registration order.
using EmbeddedFonts = std::vector<EmbeddedFont>;

// A generic family and the family names it stands for, tried in order.
struct GenericFamilyAssignment {
  GenericFamily generic;
  std::vector<std::string> families;
};
using GenericFamilies = std::vector<GenericFamilyAssignment>;

// A named family ("Liberation Sans") or a generic one.
using FontFamily = std::variant<std::string, GenericFamily>;

// The family part of a request: families tried in order, each character taken from the first that
// has it (then from any other registered font).
struct FontStack {
  std::vector<FontFamily> families;

  FontStack() = default;
  FontStack(GenericFamily generic) : families{generic} {}  // NOLINT: implicit on purpose
  static FontStack named(std::string name) {
    FontStack s;
    s.families.emplace_back(std::move(name));
    return s;
  }
  // A CSS-like family list: names separated by commas, optionally quoted; the bare words "serif",
  // "sans-serif" and "monospace" are the generic families.
  static FontStack parse(std::string_view list);

  friend bool operator==(const FontStack&, const FontStack&) = default;
};

enum class TextAlignment : std::uint8_t { Start = 0, Center = 1, End = 2 };

struct TextSegment {
  std::string text;
  std::uint32_t color = 0xFFFFFFFF;  // RGBA, red in the low byte
};

struct TextLayoutRequest {
  FontStack family;
  std::vector<TextSegment> segments;
  std::optional<float> weight;  // 400 when absent (but absent and 400 are cached apart)
  float font_size = 16.0f;      // logical units
  float line_height = 16.0f;    // absolute, logical units
  FontStyle style = FontStyle::Normal;
  std::optional<TextAlignment> alignment;  // absent: lines are not aligned
};

// The shaped text as far as hit testing needs it. All positions are physical pixels relative to
// the layout's top-left corner; offsets are bytes into the segments' texts joined.
struct LayoutCluster {
  std::uint32_t start = 0;  // byte range of the characters the cluster shows
  std::uint32_t end = 0;
  float x = 0.0f;  // left edge
  float advance = 0.0f;
};
struct LayoutLine {
  std::uint32_t text_start = 0;  // the line's text, without its line break
  std::uint32_t text_end = 0;
  float top = 0.0f;
  float height = 0.0f;                  // the request's line height
  float baseline = 0.0f;                // from the layout's top
  float x = 0.0f;                       // alignment offset of the line's first cluster
  float width = 0.0f;                   // sum of the advances
  std::vector<LayoutCluster> clusters;  // in visual order
};

struct TextLayout {
  std::vector<GlyphQuad> glyphs;          // in line, run and glyph order
  std::vector<GlyphBounds> glyph_chunks;  // of each kGlyphChunk glyphs in turn
  float width = 0.0f;                     // logical units
  float scale = 1.0f;                     // the scale it was shaped at
  std::uint32_t text_length = 0;          // bytes of the joined text
  std::vector<LayoutLine> lines;

  // The caret position nearest to a point (physical pixels from the top-left corner): on the line
  // under the point, the start of the cluster under it when the point is at or left of the
  // cluster's middle, else its end; left of the text the line's start, right of it the line's end.
  // Above the first line the first line is used, below the last the last. Without any cluster
  // (empty text) the text length.
  std::size_t hit_test(float x, float y) const;
  // The x (physical pixels) of the caret before byte `offset` on its line.
  float x_for_offset(std::size_t offset) const;
};

class LayoutCache;

struct TextSystemOptions {
  std::uint32_t atlas_size = GlyphAtlas::kSize;
  std::uint32_t atlas_max_layers = GlyphAtlas::kMaxLayers;
  // Past this many layers (4 MiB each at the default size) the atlas starts afresh at the next
  // frame's start, so a long session of many sizes never reaches the maximum.
  std::uint32_t atlas_layer_budget = 8;
};

// What every Vulkan 1.3 device takes, which bounds the atlas until the renderer's own limits come:
// 256 array layers, 1 GiB in one allocation.
inline constexpr textures::TextureLimits kGuaranteedTextureLimits{4096, 256,
                                                                  std::uint64_t(1) << 30};

// The most atlas layers of `size` pixels a side one texture of the device holds: its layer limit,
// and what its largest allocation takes with a sixteenth kept back for the memory an image needs
// beyond its texels (alignment, metadata). At least 1.
std::uint32_t atlas_layers_within(const textures::TextureLimits& limits, std::uint32_t size);

class TextSystem {
 public:
  // Registers every font (the data must outlive the system) and assigns the generic families.
  // Font data FreeType cannot read is a broken invariant: the embedded fonts are known good.
  TextSystem(const EmbeddedFonts& fonts, const GenericFamilies& generics,
             TextSystemOptions options = {});
  ~TextSystem();
  TextSystem(const TextSystem&) = delete;
  TextSystem& operator=(const TextSystem&) = delete;

  // The cached layout for the request at this scale, or a new one (shaped in physical pixels).
  // A hit copies nothing of the request, so a caller that keeps one request allocates nothing.
  std::shared_ptr<const TextLayout> layout(const TextLayoutRequest& request, float scale);

  // At the start of every frame: drops the layouts not used in the frame just ended. When the atlas
  // has grown past its layer budget, or refused a glyph (left out of that frame), or holds more
  // layers than the device takes, also starts a fresh atlas and drops every cached layout.
  void sweep();

  // Holds the atlas to what one texture of the device takes (nothing: a device not known yet,
  // held to kGuaranteedTextureLimits), within atlas_max_layers.
  void limit_atlas(const std::optional<textures::TextureLimits>& limits);

  // The atlas's changes since the last call, in order; each goes to
  // TextureManager::update_texture(0, update) as it is.
  std::vector<AtlasUpdate> take_atlas_updates();

  // Rasterises every glyph of the text in all four subpixel positions; nothing enters the cache.
  void prewarm_glyphs(std::string_view text, float font_size, const FontStack& family, bool bold,
                      float scale);
  // Printable ASCII for monospace, sans-serif and sans-serif bold.
  void prewarm_ascii(float font_size, float scale);

  const LayoutCache& cache() const;
  const GlyphAtlas& atlas() const;

  // The parts (fonts/text_system_internal.hpp), for tests and benchmarks.
  struct Impl;
  Impl& internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrafel::fonts
