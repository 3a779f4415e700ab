#include "batcher/draw_list.hpp"

#include <sys/random.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace ostrafel {
namespace {

struct HashKeys {
  std::uint64_t k0, k1;
};

const HashKeys& process_keys() {
  static const HashKeys keys = [] {
    std::uint64_t k[2];
    if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      std::random_device rd;
      k[0] = (std::uint64_t(rd()) << 32) | rd();
      k[1] = (std::uint64_t(rd()) << 32) | rd();
    }
    return HashKeys{k[0], k[1]};
  }();
  return keys;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// Strictly inside on every side; any NaN fails a comparison and so drops the quad.
inline bool overlaps(const ClipRect& vp, float min_x, float min_y, float max_x, float max_y) {
  return max_x > vp.x0 && max_y > vp.y0 && min_x < vp.x1 && min_y < vp.y1;
}

constexpr std::array<Vec2, 4> kZeroUvs{};

}  // namespace

FrameHasher::FrameHasher() { reset(); }

void FrameHasher::reset() {
  const HashKeys& k = process_keys();
  v0_ = k.k0 ^ 0x736f6d6570736575ULL;
  v1_ = k.k1 ^ 0x646f72616e646f6dULL;
  v2_ = k.k0 ^ 0x6c7967656e657261ULL;
  v3_ = k.k1 ^ 0x7465646279746573ULL;
  length_ = 0;
}

void FrameHasher::write_words(const std::uint64_t* words, std::size_t count) {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t m = words[i];
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  length_ += count * 8;
}

std::uint64_t FrameHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = length_ << 56;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void DrawList::reset() {
  for (auto& [key, items] : layers_) items.clear();
  layer = LayerKey{};
  viewport = ClipRect{0, 0, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::infinity()};
  color = 0xFFFFFFFF;
  hasher_.reset();
}

void DrawList::file(const DrawItem& item) {
  static_assert(std::endian::native == std::endian::little, "the hash feeds little-endian bytes");
  std::uint64_t words[sizeof(DrawItem) / 8];
  std::memcpy(words, &item, sizeof(DrawItem));
  hasher_.write_words(words, std::size(words));
  if (current_ == nullptr || current_key_ != layer) {
    current_ = &layers_[layer];
    current_key_ = layer;
  }
  current_->push_back(item);
}

void DrawList::push_quad(ClipRect rect, std::optional<TextureId> texture, std::optional<UvRect> uv,
                         std::uint32_t array_layer) {
  const float X0 = rect.x0 + viewport.x0, X1 = rect.x1 + viewport.x0;
  const float Y0 = rect.y0 + viewport.y0, Y1 = rect.y1 + viewport.y0;
  if (!overlaps(viewport, X0, Y0, X1, Y1)) return;
  DrawItem item;
  item.positions = {Vec2{X0, Y0}, Vec2{X1, Y0}, Vec2{X1, Y1}, Vec2{X0, Y1}};
  if (texture) {
    const UvRect r = uv.value_or(UvRect{0, 0, 1, 1});
    item.uvs = {Vec2{r.u0, r.v0}, Vec2{r.u1, r.v0}, Vec2{r.u1, r.v1}, Vec2{r.u0, r.v1}};
    item.texture = *texture;
    item.array_layer = array_layer;
  } else {
    item.uvs = kZeroUvs;
    item.texture = 0;
    item.array_layer = 0;
  }
  item.clip = viewport;
  item.color = color;
  file(item);
}

void DrawList::push_quad_points(const std::array<Vec2, 4>& points,
                                std::optional<TextureId> texture,
                                const std::optional<std::array<Vec2, 4>>& uvs,
                                std::uint32_t array_layer) {
  DrawItem item;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec2 p{points[i].x + viewport.x0, points[i].y + viewport.y0};
    item.positions[i] = p;
    // Written out rather than std::min/max so a NaN anywhere reaches the comparison and drops it.
    if (i == 0) {
      min_x = max_x = p.x;
      min_y = max_y = p.y;
    } else {
      min_x = (p.x < min_x || std::isnan(p.x)) ? p.x : min_x;
      min_y = (p.y < min_y || std::isnan(p.y)) ? p.y : min_y;
      max_x = (p.x > max_x || std::isnan(p.x)) ? p.x : max_x;
      max_y = (p.y > max_y || std::isnan(p.y)) ? p.y : max_y;
    }
  }
  if (!overlaps(viewport, min_x, min_y, max_x, max_y)) return;
  if (texture) {
    item.uvs = uvs.value_or(std::array<Vec2, 4>{Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}});
    item.texture = *texture;
    item.array_layer = array_layer;
  } else {
    item.uvs = kZeroUvs;
    item.texture = 0;
    item.array_layer = 0;
  }
  item.clip = viewport;
  item.color = color;
  file(item);
}

void DrawList::push_text(std::span<const GlyphQuad> glyphs, float x, float y, bool absolute,
                         float scale) {
  float ox = absolute ? x : x + viewport.x0;
  float oy = absolute ? y : y + viewport.y0;
  ox = std::floor(ox * scale + 0.5f) / scale;
  oy = std::floor(oy * scale + 0.5f) / scale;
  for (const GlyphQuad& g : glyphs) {
    const float X0 = g.x0 + ox, X1 = g.x1 + ox, Y0 = g.y0 + oy, Y1 = g.y1 + oy;
    if (!overlaps(viewport, X0, Y0, X1, Y1)) continue;
    DrawItem item;
    item.positions = {Vec2{X0, Y0}, Vec2{X1, Y0}, Vec2{X1, Y1}, Vec2{X0, Y1}};
    item.uvs = {Vec2{g.s0, g.t0}, Vec2{g.s1, g.t0}, Vec2{g.s1, g.t1}, Vec2{g.s0, g.t1}};
    item.texture = 0;
    item.clip = viewport;
    item.array_layer = g.layer;
    item.color = g.color;
    file(item);
  }
}

std::size_t DrawList::item_count() const {
  std::size_t n = 0;
  for (const auto& [key, items] : layers_) n += items.size();
  return n;
}

void DrawList::items_into(std::vector<DrawItem>& out) const {
  out.clear();
  out.reserve(item_count());
  for (const auto& [key, items] : layers_) out.insert(out.end(), items.begin(), items.end());
}

std::vector<DrawItem> DrawList::items() const {
  std::vector<DrawItem> out;
  items_into(out);
  return out;
}

}  // namespace ostrafel
