/*
 * Packs glyph coverage masks into square RGBA8 layers and records which texels changed, so the GPU
 * copy can be brought up to date. allocate places rectangles on shelves in the last layer and
 * opens a new layer when it is full; write_mask (or insert_mask, which does both) fills an
 * allocation, and take_updates drains the changes. Adding a layer sets a flag that turns the next
 * take_updates into one full upload of every layer; otherwise each layer's dirty rectangle, grown
 * by each allocation, becomes one partial upload and is then cleared.
 */
#include "fonts/atlas.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/error.hpp"
#include "util/log.hpp"

namespace ostrafel::fonts {

static_assert(std::endian::native == std::endian::little,
              "atlas pixels are stored as 32-bit values whose bytes must read R, G, B, A");

namespace {

// The description of an RGBA image, without its bytes (for pixels that travel staged).
textures::ImageData rgba_description(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t layers) {
  textures::ImageData image;
  image.format = textures::TextureFormat::Rgba8Unorm;
  image.mip_level_count = 1;
  image.width = width;
  image.height = height;
  image.layers = layers;
  return image;
}

// Unlike rgba_description this owns the bytes, four per pixel, multiplied in size_t so large
// images do not wrap in 32 bits.
textures::ImageData rgba_image(std::uint32_t width, std::uint32_t height, std::uint32_t layers) {
  textures::ImageData image = rgba_description(width, height, layers);
  image.bytes.resize(std::size_t(width) * height * layers * 4);
  return image;
}

}  // namespace

AtlasLayer::AtlasLayer(std::uint32_t size) : pixels(std::size_t(size) * size * 4) {}

GlyphAtlas::GlyphAtlas(std::uint32_t size, std::uint32_t max_layers)
    : size_(size),
      max_layers_(std::max<std::uint32_t>(max_layers, 1)),
      inverse_size_(1.0f / float(size)) {
  if (size_ < 2) fatal("glyph atlas layers must be at least 2 pixels wide");
  add_layer();
  // A fresh layer always has room for it.
  const AtlasAllocation white = *allocate(1, 1);
  // allocate only marked this texel dirty; the write itself makes it opaque white.
  layers_[white.layer].texels()[std::size_t(white.y) * size_ + white.x] = 0xFFFFFFFFu;
}

void GlyphAtlas::add_layer() {
  layers_.emplace_back(size_);
  // A new layer changes the layer count the texture is described with, so the next take_updates
  // describes and sends every layer.
  full_upload_ = true;
}

void GlyphAtlas::mark_dirty(AtlasLayer& layer, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                            std::uint32_t h) {
  // An empty rectangle is replaced rather than merged, else its zero corners would stretch the
  // union out to (0, 0).
  if (layer.dirty_x0 >= layer.dirty_x1 || layer.dirty_y0 >= layer.dirty_y1) {
    layer.dirty_x0 = x;
    layer.dirty_y0 = y;
    layer.dirty_x1 = x + w;
    layer.dirty_y1 = y + h;
    return;
  }
  layer.dirty_x0 = std::min(layer.dirty_x0, x);
  layer.dirty_y0 = std::min(layer.dirty_y0, y);
  layer.dirty_x1 = std::max(layer.dirty_x1, x + w);
  layer.dirty_y1 = std::max(layer.dirty_y1, y + h);
}

void GlyphAtlas::set_max_layers(std::uint32_t max_layers) {
  max_layers_ = std::max<std::uint32_t>(max_layers, 1);
}

std::optional<AtlasAllocation> GlyphAtlas::allocate(std::uint32_t w, std::uint32_t h) {
  // The rasteriser keeps masks within a layer; anything larger would be written outside it.
  if (w > size_ || h > size_) fatal("glyph atlas allocation larger than a layer");
  AtlasLayer* layer = &layers_.back();
  // Worked in 64 bits so the sums cannot wrap. With size 1024, cursor_x 1000 and w 30 give 1030 >
  // 1024, so the glyph starts a shelf at cursor_y + row_height + 1, one blank row below the
  // current shelf's tallest glyph.
  const bool new_row = std::uint64_t(layer->cursor_x) + w > size_;
  const std::uint64_t row_y =
      new_row ? std::uint64_t(layer->cursor_y) + layer->row_height + 1 : layer->cursor_y;
  // A fresh layer's cursor is (0, 0), so a glyph that overflows goes at the new layer's top-left.
  if (row_y + h > size_) {
    if (layers_.size() >= max_layers_) {
      // Every refusal is counted; the post-increment lets only the first one log.
      if (refused_++ == 0)
        log::warn(log::target::fonts,
                  "the glyph atlas is full at {} layers of {} pixels: glyphs that do not fit are "
                  "left out until it starts afresh",
                  layers_.size(), size_);
      return std::nullopt;
    }
    add_layer();
    layer = &layers_.back();
  } else if (new_row) {
    layer->cursor_x = 0;
    layer->cursor_y = std::uint32_t(row_y);
    layer->row_height = 0;
  }
  layer->row_height = std::max(layer->row_height, h);
  // take_updates copies only these rows in a full upload.
  layer->used_rows = std::max(layer->used_rows, layer->cursor_y + h);
  AtlasAllocation a;
  a.layer = std::uint32_t(layers_.size() - 1);
  a.x = layer->cursor_x;
  a.y = layer->cursor_y;
  a.w = w;
  a.h = h;
  // The +1 leaves a blank column; the cursor may pass size_, which the next call's new_row test
  // catches.
  layer->cursor_x = layer->cursor_x + w + 1;
  // With the one-texel gap around it, which linear filtering at the glyph's edges reads: the GPU
  // copy of rows no glyph had reached was never written.
  if (w > 0 && h > 0) {
    // Example: a 10 x 8 glyph at (5, 0) marks columns 4 to 15 and rows 0 to 8, with no gap taken
    // above row 0 and the far edges clamped to the layer.
    const std::uint32_t x0 = a.x - (a.x > 0), y0 = a.y - (a.y > 0);
    const std::uint32_t x1 = std::min(size_, a.x + w + 1), y1 = std::min(size_, a.y + h + 1);
    mark_dirty(*layer, x0, y0, x1 - x0, y1 - y0);
  }
  // Texture coordinates are pixel edges over the layer size: x 5 in a 1024 layer gives s0 of about
  // 0.0049.
  a.s0 = float(a.x) * inverse_size_;
  a.t0 = float(a.y) * inverse_size_;
  a.s1 = float(a.x + w) * inverse_size_;
  a.t1 = float(a.y + h) * inverse_size_;
  return a;
}

void GlyphAtlas::write_mask(const AtlasAllocation& at, std::span<const std::uint8_t> mask) {
  // The mask is read as w bytes per row with no padding, so it needs at least w * h bytes.
  if (mask.size() < std::size_t(at.w) * at.h) fatal("glyph mask smaller than its size");
  std::uint32_t* pixels = layers_[at.layer].texels();
  for (std::uint32_t row = 0; row < at.h; ++row) {
    const std::uint8_t* src = mask.data() + std::size_t(row) * at.w;
    std::uint32_t* dst = pixels + std::size_t(at.y + row) * size_ + at.x;
    // Each texel is white with the mask byte as alpha: coverage 0x80 gives 0x80FFFFFF.
    for (std::uint32_t col = 0; col < at.w; ++col)
      dst[col] = 0x00FFFFFFu | std::uint32_t(src[col]) << 24;
  }
}

std::optional<AtlasAllocation> GlyphAtlas::insert_mask(std::span<const std::uint8_t> mask,
                                                       std::uint32_t w, std::uint32_t h) {
  std::optional<AtlasAllocation> at = allocate(w, h);
  // On refusal nothing is written and the mask is dropped.
  if (at) write_mask(*at, mask);
  return at;
}

std::vector<AtlasUpdate> GlyphAtlas::take_updates() {
  std::vector<AtlasUpdate> updates;
  if (full_upload_) {
    full_upload_ = false;
    textures::FullUpdate full;
    full.image = rgba_description(size_, size_, std::uint32_t(layers_.size()));
    full.sampler = textures::kAtlasSampler;
    full.mip_mode = textures::MipMode::Single;
    const std::size_t layer_bytes = std::size_t(size_) * size_ * 4;
    // The staging starts zeroed, so only the rows allocations reached are copied.
    auto staged = std::make_shared<textures::ZeroedPixels>(layer_bytes * layers_.size());
    // The row below the lowest glyph is sampled too: linear filtering reads one texel past each
    // glyph's edge. Rows below it reach the GPU with the partial updates that fill them.
    full.unsampled_from_row = 0;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      AtlasLayer& l = layers_[i];
      // A layer filled to row 40 gives 41; a full layer is clamped to size_. The largest over all
      // layers is kept.
      full.unsampled_from_row = std::max(full.unsampled_from_row, std::min(size_, l.used_rows + 1));
      std::memcpy(staged->bytes().data() + i * layer_bytes, l.texels(),
                  std::size_t(l.used_rows) * size_ * 4);
      // The full upload carries these texels, so pending partial changes are dropped.
      l.dirty_x0 = l.dirty_y0 = l.dirty_x1 = l.dirty_y1 = 0;
    }
    full.staged = std::move(staged);
    updates.emplace_back(std::move(full));
    return updates;
  }
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    AtlasLayer& l = layers_[i];
    const std::uint32_t x0 = l.dirty_x0, y0 = l.dirty_y0, x1 = l.dirty_x1, y1 = l.dirty_y1;
    l.dirty_x0 = l.dirty_y0 = l.dirty_x1 = l.dirty_y1 = 0;
    // A layer with nothing written since the last call sends nothing.
    if (x0 >= x1 || y0 >= y1) continue;
    textures::PartialUpdate partial;
    // The dirty rectangle is copied row by row into a tightly packed image, from texel rows that
    // are size_ wide.
    partial.image = rgba_image(x1 - x0, y1 - y0, 1);
    partial.x = x0;
    partial.y = y0;
    partial.layer = std::uint32_t(i);
    const std::size_t row_bytes = std::size_t(x1 - x0) * 4;
    for (std::uint32_t row = y0; row < y1; ++row) {
      std::memcpy(partial.image.bytes.data() + (row - y0) * row_bytes,
                  l.texels() + std::size_t(row) * size_ + x0, row_bytes);
    }
    updates.emplace_back(std::move(partial));
  }
  return updates;
}

}  // namespace ostrafel::fonts
