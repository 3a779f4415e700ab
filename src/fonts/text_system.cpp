/*
 * Turns CSS-like family lists into font stacks, answers caret queries on finished layouts, and
 * drives the text system's frame work. A layout request is first reduced to key material and a
 * hash, and a cache hit returns the stored layout untouched. On a miss the engine shapes the text
 * while a GlyphPlacer puts each glyph into the atlas. The resulting quads and lines are then moved
 * into a layout whose buffers go back to a shared recycler when it is dropped. The atlas, the
 * rasteriser's placements and the layout cache hold references to one another, so sweep() replaces
 * all three together.
 */
#include "fonts/text_system.hpp"

#include <algorithm>
#include <cmath>

#include "fonts/text_system_internal.hpp"
#include "util/log.hpp"

namespace ostrafel::fonts {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only A to Z are lowered, so other bytes must match exactly; the size check comes first so
// std::equal never reads past b.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Example: `"Liberation Sans", serif, ,Foo` gives the named family Liberation Sans, then Serif,
// then Foo, and the blank item is skipped. A quoted "serif" stays a named family, and an empty
// `""` adds nothing.
FontStack FontStack::parse(std::string_view list) {
  FontStack stack;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // With no comma this is the last item, and the emptied list ends the loop; a trailing comma
    // therefore adds nothing.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
        item.back() == item.front()) {
      item = item.substr(1, item.size() - 2);
      if (!item.empty()) stack.families.emplace_back(std::string(item));
      continue;
    }
    if (item.empty()) continue;
    if (ascii_iequals(item, "serif"))
      stack.families.emplace_back(GenericFamily::Serif);
    else if (ascii_iequals(item, "sans-serif"))
      stack.families.emplace_back(GenericFamily::SansSerif);
    else if (ascii_iequals(item, "monospace"))
      stack.families.emplace_back(GenericFamily::Monospace);
    else
      stack.families.emplace_back(std::string(item));
  }
  return stack;
}

std::size_t TextLayout::hit_test(float x, float y) const {
  const bool any_cluster = std::any_of(lines.begin(), lines.end(),
                                       [](const LayoutLine& l) { return !l.clusters.empty(); });
  if (!any_cluster) return text_length;
  // This is the default for a point below every line.
  const LayoutLine* line = &lines.back();
  for (const LayoutLine& l : lines) {
    if (y < l.top + l.height) {
      line = &l;
      break;
    }
  }
  if (line->clusters.empty()) return line->text_start;
  if (x < line->clusters.front().x) return line->text_start;
  for (const LayoutCluster& c : line->clusters) {
    // Example: for a cluster at x 10 with advance 8, x 14 gives its start (14 <= 14) and x 15
    // gives its end.
    if (x < c.x + c.advance) return x <= c.x + c.advance * 0.5f ? c.start : c.end;
  }
  return line->text_end;
}

float TextLayout::x_for_offset(std::size_t offset) const {
  for (const LayoutLine& line : lines) {
    // An offset equal to a line's text_end belongs to that line, not to the next one.
    if (offset > line.text_end) continue;
    for (const LayoutCluster& c : line.clusters)
      if (offset < c.end) return c.x;
    // Past every cluster of the line, the caret sits at the line's right edge.
    return line.x + line.width;
  }
  return lines.empty() ? 0.0f : lines.back().x + lines.back().width;
}

namespace {

// Shaping and placement divide by the scale; one that is not a positive finite number reads as 1.
float usable_scale(float scale) { return scale > 0.0f && std::isfinite(scale) ? scale : 1.0f; }

}  // namespace

TextSystem::TextSystem(const EmbeddedFonts& fonts, const GenericFamilies& generics,
                       TextSystemOptions options)
    : impl_(std::make_unique<Impl>(fonts, generics, options)) {
  limit_atlas(std::nullopt);
}

TextSystem::~TextSystem() = default;

std::shared_ptr<const TextLayout> TextSystem::layout(const TextLayoutRequest& request,
                                                     float scale) {
  Impl& m = *impl_;
  // The material is rebuilt into a reused string, so a hit allocates nothing.
  layout_key_material(request, scale, m.material);
  const std::uint64_t key = layout_key_hash(m.material);
  if (auto hit = m.cache.find(key, m.material)) return hit;

  // The key above uses the scale as given, so two unusable scales such as 0 and -1 are cached
  // apart even though both shape at 1.
  scale = usable_scale(scale);
  LayoutStyle style;
  style.family = &request.family;
  style.weight = request.weight.value_or(400.0f);
  style.font_size = request.font_size;
  style.line_height = request.line_height;
  style.style = request.style;
  style.alignment = request.alignment;
  m.recycler->give_clusters(m.shaped.spare_clusters);
  // The deleter hands the layout's buffers to the recycler it captured, which keeps the recycler
  // alive for as long as any layout is.
  std::shared_ptr<TextLayout> layout(new TextLayout, [recycler = m.recycler](TextLayout* dropped) {
    recycler->keep(*dropped);
    delete dropped;
  });
  // Glyphs are placed as they are shaped; a text takes about a glyph for each byte but spaces.
  std::size_t bytes = 0;
  for (const TextSegment& segment : request.segments) bytes += segment.text.size();
  // Example: 80 bytes of text ask for 70 quads.
  layout->glyphs = m.recycler->quads(bytes - bytes / 8);
  layout->glyph_chunks.reserve(bytes / kGlyphChunk + 1);
  QuadSink quads(layout->glyphs, layout->glyph_chunks);
  GlyphPlacer placer{m.rasterizer, *m.atlas, quads};
  // When shape reports false, every glyph of m.shaped is placed here in one pass with no extra
  // offset.
  if (!m.engine.shape(request.segments, style, scale, m.shaped, &placer)) {
    layout->glyphs.reserve(m.shaped.glyphs.size());
    static constexpr float kNoOffset[] = {0.0f};
    m.place(kNoOffset, scale, &quads);
  }
  quads.finish();
  // The shaped width is in physical pixels; dividing by the scale gives logical units.
  layout->width = m.shaped.width / scale;
  layout->scale = scale;
  layout->text_length = m.shaped.text_length;
  layout->lines = std::move(m.shaped.lines);
  m.cache.insert(key, m.material, layout);
  return layout;
}

std::uint32_t atlas_layers_within(const textures::TextureLimits& limits, std::uint32_t size) {
  // Example: at size 2048 a layer is 16 MiB; with a 1 GiB limit, 960 MiB / 16 MiB gives 60 layers,
  // then the result is clamped to [1, kMaxLayers].
  const std::uint64_t layer_bytes = std::uint64_t(size) * size * 4;
  std::uint64_t layers = limits.max_layers;
  // A max_bytes of 0 puts no byte bound on the layers.
  if (limits.max_bytes != 0)
    layers = std::min(layers, (limits.max_bytes - limits.max_bytes / 16) / layer_bytes);
  return std::uint32_t(std::clamp<std::uint64_t>(layers, 1, GlyphAtlas::kMaxLayers));
}

void TextSystem::limit_atlas(const std::optional<textures::TextureLimits>& limits) {
  Impl& m = *impl_;
  // sweep() reads this value both to detect an atlas that is too large and to size its
  // replacement.
  m.atlas_layers = std::min(
      m.options.atlas_max_layers,
      atlas_layers_within(limits.value_or(kGuaranteedTextureLimits), m.options.atlas_size));
  m.atlas->set_max_layers(m.atlas_layers);
}

void TextSystem::sweep() {
  Impl& m = *impl_;
  const GlyphAtlas& atlas = *m.atlas;
  const bool grown =
      atlas.layer_count() > m.options.atlas_layer_budget || atlas.layer_count() > m.atlas_layers;
  // A refusal was logged by the atlas.
  if (grown || atlas.refused() > 0) {
    if (atlas.refused() == 0)
      log::info(log::target::fonts, "glyph atlas passed {} layers; starting a fresh one",
                std::min(m.options.atlas_layer_budget, m.atlas_layers));
    // Old placements and cached quads carry the old atlas's coordinates and layers, so both are
    // cleared with it.
    m.atlas = std::make_unique<GlyphAtlas>(m.options.atlas_size, m.atlas_layers);
    m.rasterizer.clear_glyphs();
    m.cache.clear();  // their quads point into the old atlas
  }
  m.cache.sweep();
}

std::vector<AtlasUpdate> TextSystem::take_atlas_updates() { return impl_->atlas->take_updates(); }

void TextSystem::prewarm_glyphs(std::string_view text, float font_size, const FontStack& family,
                                bool bold, float scale) {
  Impl& m = *impl_;
  scale = usable_scale(scale);
  // A single reused segment keeps repeated prewarming from allocating.
  m.prewarm_segments.resize(1);
  m.prewarm_segments[0].text.assign(text);
  m.prewarm_segments[0].color = 0xFFFFFFFFu;
  LayoutStyle style;
  style.family = &family;
  style.weight = bold ? 700.0f : 400.0f;
  style.font_size = font_size;
  style.line_height = 1.0f;
  // No placer is given here, so the glyphs are placed afterwards, once per quarter offset, with no
  // quads kept.
  m.engine.shape(m.prewarm_segments, style, scale, m.shaped);
  // Every glyph in each of its four subpixel positions.
  static constexpr float kQuarterOffsets[] = {0.0f, 0.25f, 0.5f, 0.75f};
  m.place(kQuarterOffsets, scale, nullptr);
}

void TextSystem::prewarm_ascii(float font_size, float scale) {
  std::string ascii;
  // This is the 95 printable characters, space through tilde.
  for (char c = 32; c <= 126; ++c) ascii.push_back(c);
  prewarm_glyphs(ascii, font_size, GenericFamily::Monospace, false, scale);
  prewarm_glyphs(ascii, font_size, GenericFamily::SansSerif, false, scale);
  prewarm_glyphs(ascii, font_size, GenericFamily::SansSerif, true, scale);
}

const LayoutCache& TextSystem::cache() const { return impl_->cache; }
const GlyphAtlas& TextSystem::atlas() const { return *impl_->atlas; }

}  // namespace ostrafel::fonts
