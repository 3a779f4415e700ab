/*
 * Builds a byte string from everything in a layout request that changes the result, hashes it with
 * SipHash-1-3 under keys drawn once per process, and keeps finished layouts in a map keyed by that
 * hash. Callers build the material, hash it, then call find or insert with both, and the stored
 * material decides whether a hit is real. Each find or insert stamps the entry with the frame
 * counter, and sweep drops entries left unstamped since the previous sweep.
 */
#include "fonts/layout_cache.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace ostrafel::fonts {

namespace {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(char(v)); }
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
// Equal values must give equal bytes: -0.0 and +0.0 both write zero, and every NaN payload writes
// one quiet NaN.
void put_f32(std::string& out, float v) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  if (std::isnan(v))
    bits = 0x7FC00000u;
  else if (v == 0.0f)
    bits = 0;
  put_u32(out, bits);
}
// The 64-bit length prefix keeps neighbouring strings apart, so segments "ab","c" and "a","bc"
// give different material.
void put_bytes(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

struct SipKeys {
  std::uint64_t k0, k1;
};
SipKeys process_keys() {
  std::random_device device;
  // Two draws per key word, the first shifted into the high half.
  auto word = [&] { return std::uint64_t(device()) << 32 | device(); };
  return SipKeys{word(), word()};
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

}  // namespace

void layout_key_material(const TextLayoutRequest& request, float scale, std::string& out) {
  out.clear();
  put_u64(out, request.segments.size());
  for (const TextSegment& s : request.segments) {
    put_bytes(out, s.text);
    put_u32(out, s.color);
  }
  put_u64(out, request.family.families.size());
  for (const FontFamily& f : request.family.families) {
    // Tag byte 0 before a name and 1 before a generic family, so the two kinds never read alike.
    if (const auto* name = std::get_if<std::string>(&f)) {
      put_u8(out, 0);
      put_bytes(out, *name);
    } else {
      put_u8(out, 1);
      put_u8(out, std::uint8_t(std::get<GenericFamily>(f)));
    }
  }
  put_f32(out, request.font_size);
  put_f32(out, request.line_height);
  // A presence byte before each optional value, so an absent alignment or weight differs from one
  // whose value writes as zero.
  put_u8(out, request.alignment.has_value());
  put_u8(out, request.alignment ? std::uint8_t(*request.alignment) : 0);
  put_u8(out, request.weight.has_value());
  put_f32(out, request.weight.value_or(0.0f));
  put_u8(out, std::uint8_t(request.style));
  put_f32(out, scale);
}

std::uint64_t layout_key_hash(std::string_view m) {
  // Keys are drawn on the first call, so hashes differ between processes and mean nothing outside
  // this one.
  static const SipKeys keys = process_keys();
  std::uint64_t v0 = keys.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = keys.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = keys.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = keys.k1 ^ 0x7465646279746573ull;
  // The length rounded down to a multiple of 8; each whole word gets one compression round.
  const std::size_t whole = m.size() & ~std::size_t(7);
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, m.data() + i, 8);
    v3 ^= word;
    sip_round(v0, v1, v2, v3);
    v0 ^= word;
  }
  // The last word holds the length mod 256 in its top byte and the 0 to 7 leftover bytes below it,
  // lowest first: 11 bytes give 11<<56 with bytes 8, 9 and 10 in the low three bytes.
  std::uint64_t last = std::uint64_t(m.size()) << 56;
  for (std::size_t i = whole; i < m.size(); ++i)
    last |= std::uint64_t(static_cast<unsigned char>(m[i])) << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::shared_ptr<const TextLayout> LayoutCache::find(std::uint64_t key, std::string_view material) {
  auto it = entries_.find(key);
  // A key match whose material differs is a hash collision and reads as a miss.
  if (it == entries_.end() || it->second.material != material) return nullptr;
  it->second.stamp = counter_;
  return it->second.layout;
}

void LayoutCache::insert(std::uint64_t key, std::string material,
                         std::shared_ptr<const TextLayout> layout) {
  // Overwrites whatever the key held, including an entry for other material that collided with it.
  Entry& e = entries_[key];
  e.layout = std::move(layout);
  e.material = std::move(material);
  e.stamp = counter_;
}

void LayoutCache::sweep() {
  // Anything found or inserted since the last sweep carries the current counter and survives;
  // advancing the counter afterwards means each entry must be used again before the next sweep.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.stamp != counter_; });
  ++counter_;
}

}  // namespace ostrafel::fonts
