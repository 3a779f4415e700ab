/*
 * Records quads into per-layer lists and keeps a keyed hash of everything pushed. Each push first
 * culls against the viewport, then append files the item under the current layer key. append
 * hashes the previously appended item, so unhashed_ names the one item not yet fed to the hasher,
 * and frame_hash and take_items fold it in before reading. FrameHasher seeds four lanes from a
 * process-wide random key and consumes each item as 32-byte stripes. Items leave either copied
 * (items, items_into) or handed over (take_items), in ascending layer order.
 */
#include "batcher/draw_list.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

namespace ostrafel::batcher {
namespace {

struct HashKeys {
  std::uint64_t k[4];
};

// Drawn once on first use and shared by every hasher in the process. If getrandom does not return
// all the bytes, std::random_device fills each word from two draws, the first shifted into the
// high half.
const HashKeys& process_keys() {
  static const HashKeys keys = [] {
    HashKeys keys{};
    if (getrandom(keys.k, sizeof keys.k, 0) != static_cast<ssize_t>(sizeof keys.k)) {
      std::random_device rd;
      for (auto& k : keys.k) k = (std::uint64_t(rd()) << 32) | rd();
    }
    return keys;
  }();
  return keys;
}

constexpr std::uint64_t kP1 = 11400714785074694791ULL;
constexpr std::uint64_t kP2 = 14029467366897019727ULL;
constexpr std::uint64_t kP3 = 1609587929392839161ULL;
constexpr std::uint64_t kP4 = 9650029242287828579ULL;

inline std::uint64_t lane_round(std::uint64_t acc, std::uint64_t input) {
  return std::rotl(acc + input * kP2, 31) * kP1;
}

// Feeds the item's raw bytes as three stripes of four native words. The header's layout asserts
// rule out padding, so only field bytes reach the hash.
void hash_item(FrameHasher& hasher, const DrawItem& item) {
  static_assert(std::endian::native == std::endian::little, "the hash feeds little-endian bytes");
  static_assert(sizeof(DrawItem) % 32 == 0);
  std::uint64_t words[sizeof(DrawItem) / 8];
  std::memcpy(words, &item, sizeof(DrawItem));
  hasher.write_stripes(words, sizeof(DrawItem) / 32);
}

// Strictly inside on every side; any NaN fails a comparison and so drops the quad.
inline bool overlaps(const ClipRect& vp, float min_x, float min_y, float max_x, float max_y) {
  // A quad whose right edge equals the viewport's left edge (max_x == vp.x0) is dropped.
  return max_x > vp.x0 && max_y > vp.y0 && min_x < vp.x1 && min_y < vp.y1;
}

constexpr std::array<Vec2, 4> kZeroUvs{};

}  // namespace

FrameHasher::FrameHasher() { reset(); }

void FrameHasher::reset() {
  const HashKeys& k = process_keys();
  v0_ = k.k[0];
  v1_ = k.k[1];
  v2_ = k.k[2];
  v3_ = k.k[3];
  length_ = 0;
}

// Works on local copies of the lanes and stores them back once. length_ counts bytes, 32 per
// stripe, so one item adds 96.
void FrameHasher::write_stripes(const std::uint64_t* words, std::size_t stripes) {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (std::size_t i = 0; i < stripes; ++i, words += 4) {
    v0 = lane_round(v0, words[0]);
    v1 = lane_round(v1, words[1]);
    v2 = lane_round(v2, words[2]);
    v3 = lane_round(v3, words[3]);
  }
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  length_ += stripes * 32;
}

std::uint64_t FrameHasher::finish() const {
  // Combines the rotated lanes, merges each lane in again, adds the byte length and ends with
  // shift-xor-multiply mixing. Being const, it lets frame_hash finish a copy while hashing
  // continues.
  std::uint64_t h = std::rotl(v0_, 1) + std::rotl(v1_, 7) + std::rotl(v2_, 12) + std::rotl(v3_, 18);
  for (std::uint64_t v : {v0_, v1_, v2_, v3_}) h = (h ^ lane_round(0, v)) * kP1 + kP4;
  h += length_;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// current_ and unhashed_ point into map nodes, which travel with the moved map, so they are
// carried over and nulled in other. other's map is cleared so it keeps no keys.
DrawList& DrawList::operator=(DrawList&& other) noexcept {
  if (this != &other) {
    viewport = other.viewport;
    layer = other.layer;
    color = other.color;
    hasher_ = other.hasher_;
    // Map nodes move with the map, so the cached pointers stay valid here and go from there.
    layers_ = std::move(other.layers_);
    current_ = std::exchange(other.current_, nullptr);
    current_key_ = other.current_key_;
    unhashed_ = std::exchange(other.unhashed_, nullptr);
    other.layers_.clear();
  }
  return *this;
}

void DrawList::reset() {
  // Keys and capacities stay, so the map keeps its nodes and current_ remains valid for the next
  // frame.
  for (auto& [key, items] : layers_) items.clear();
  layer = LayerKey{};
  viewport = ClipRect{0, 0, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::infinity()};
  color = 0xFFFFFFFF;
  hasher_.reset();
  // The reseeded hasher must not take an item from the previous frame.
  unhashed_ = nullptr;
}

void DrawList::append(const std::array<Vec2, 4>& positions,
                      std::optional<textures::TextureId> texture, const std::array<Vec2, 4>& uvs,
                      std::uint32_t array_layer, std::uint32_t item_color) {
  // Before the push below can move the item.
  if (unhashed_ != nullptr) hash_item(hasher_, *unhashed_);
  // The map is searched only when the layer key changed since the last append; operator[] makes an
  // empty list for a new key.
  if (current_ == nullptr || current_key_ != layer) {
    current_ = &layers_[layer];
    current_key_ = layer;
  }
  // Built in place from its fields: a default-made item would be zeroed first, and a copy of one
  // built elsewhere would read back its fields right after they were stored.
  if (texture)
    current_->emplace_back(positions, uvs, *texture, viewport, array_layer, item_color);
  else
    current_->emplace_back(positions, kZeroUvs, textures::TextureId{0}, viewport, 0u, item_color);
  // Points at the just-pushed element; the next emplace_back may reallocate, which is why that
  // item is hashed before the push.
  unhashed_ = &current_->back();
}

std::uint64_t DrawList::frame_hash() const {
  // Hashes a copy, so the pending item is included without changing hasher_ and repeated calls
  // give the same value.
  FrameHasher h = hasher_;
  if (unhashed_ != nullptr) hash_item(h, *unhashed_);
  return h.finish();
}

void DrawList::push_quad(ClipRect rect, std::optional<textures::TextureId> texture,
                         std::optional<UvRect> uv, std::uint32_t array_layer) {
  // Shifts rect by the viewport origin. With origin (100, 50), rect (0, 0, 10, 10) spans (100, 50)
  // to (110, 60).
  const float X0 = rect.x0 + viewport.x0, X1 = rect.x1 + viewport.x0;
  const float Y0 = rect.y0 + viewport.y0, Y1 = rect.y1 + viewport.y0;
  if (!overlaps(viewport, X0, Y0, X1, Y1)) return;
  // No uv means the whole texture, 0 to 1 both ways.
  const UvRect r = uv.value_or(UvRect{0, 0, 1, 1});
  append({Vec2{X0, Y0}, Vec2{X1, Y0}, Vec2{X1, Y1}, Vec2{X0, Y1}}, texture,
         {Vec2{r.u0, r.v0}, Vec2{r.u1, r.v0}, Vec2{r.u1, r.v1}, Vec2{r.u0, r.v1}}, array_layer,
         color);
}

void DrawList::push_quad_points(const std::array<Vec2, 4>& points,
                                std::optional<textures::TextureId> texture,
                                const std::optional<std::array<Vec2, 4>>& uvs,
                                std::uint32_t array_layer) {
  std::array<Vec2, 4> positions;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec2 p{points[i].x + viewport.x0, points[i].y + viewport.y0};
    positions[i] = p;
    // Written out rather than std::min/max so a NaN anywhere reaches the comparison and drops it.
    if (i == 0) {
      min_x = max_x = p.x;
      min_y = max_y = p.y;
    } else {
      // Once a NaN becomes the extreme, later comparisons against it are false and isnan fails for
      // ordinary points, so it stays until overlaps rejects the quad.
      min_x = (p.x < min_x || std::isnan(p.x)) ? p.x : min_x;
      min_y = (p.y < min_y || std::isnan(p.y)) ? p.y : min_y;
      max_x = (p.x > max_x || std::isnan(p.x)) ? p.x : max_x;
      max_y = (p.y > max_y || std::isnan(p.y)) ? p.y : max_y;
    }
  }
  if (!overlaps(viewport, min_x, min_y, max_x, max_y)) return;
  append(positions, texture,
         uvs.value_or(std::array<Vec2, 4>{Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}}),
         array_layer, color);
}

void DrawList::push_text(std::span<const fonts::GlyphQuad> glyphs, float x, float y, bool absolute,
                         float scale, std::span<const fonts::GlyphBounds> chunks) {
  // absolute skips the viewport shift.
  float ox = absolute ? x : x + viewport.x0;
  float oy = absolute ? y : y + viewport.y0;
  // Rounds to the nearest physical pixel. At scale 2, ox 10.3 gives floor(20.6 + 0.5) / 2 = 10.5.
  ox = std::floor(ox * scale + 0.5f) / scale;
  oy = std::floor(oy * scale + 0.5f) / scale;
  auto push = [&](std::span<const fonts::GlyphQuad> some) {
    for (const fonts::GlyphQuad& g : some) {
      if (!overlaps(viewport, g.x0 + ox, g.y0 + oy, g.x1 + ox, g.y1 + oy)) continue;
      // Texture 0 is the atlas, here with the glyph's layer.
      append(glyph_positions(g, ox, oy), textures::TextureId{0}, glyph_uvs(g), g.layer, g.color);
    }
  };
  // Chunk bounds are used only when there is exactly one per kGlyphChunk glyphs, rounded up.
  // Otherwise every glyph is tested alone.
  if (chunks.size() != (glyphs.size() + fonts::kGlyphChunk - 1) / fonts::kGlyphChunk) {
    push(glyphs);
    return;
  }
  // Sums keep the order of their terms, so no glyph of a chunk whose bounds miss can overlap.
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const fonts::GlyphBounds& b = chunks[c];
    if (overlaps(viewport, b.x0 + ox, b.y0 + oy, b.x1 + ox, b.y1 + oy))
      push(glyphs.subspan(c * fonts::kGlyphChunk,
                          std::min(fonts::kGlyphChunk, glyphs.size() - c * fonts::kGlyphChunk)));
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

void DrawList::take_items(std::vector<DrawItem>& out) {
  // Folds in the pending item before the items leave, so the hash stays complete and unhashed_
  // cannot point into storage that changes hands.
  if (unhashed_ != nullptr) hash_item(hasher_, *unhashed_);
  unhashed_ = nullptr;
  std::vector<DrawItem>* only = nullptr;
  std::size_t used = 0;
  for (auto& [key, items] : layers_) {
    if (!items.empty()) {
      only = &items;
      ++used;
    }
  }
  // With exactly one non-empty layer, the storage is swapped instead of copied. out is cleared
  // first, so that list receives an empty vector with out's capacity.
  if (used == 1) {
    out.clear();
    std::swap(out, *only);
    // Room for a frame like this one, whatever storage out brought (none, from a fresh frame).
    only->reserve(out.size());
    return;
  }
  // With none or several layers in use, copies in layer order, then empties every list.
  items_into(out);
  for (auto& [key, items] : layers_) items.clear();
}

std::vector<DrawItem> DrawList::items() const {
  std::vector<DrawItem> out;
  items_into(out);
  return out;
}

}  // namespace ostrafel::batcher
