// The cache of finished layouts, kept only while they are used frame after frame. Entries are
// found by a keyed 64-bit hash of the request and the scale, and each keeps the request's bytes so
// that a hash collision reads as a miss instead of returning another text's layout.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fonts/text_system.hpp"

namespace ostrafel::fonts {

// The key material: segment count, each segment's text and colour, the family stack, font size,
// line height, alignment (presence and value), weight (presence and value), style and scale.
// Floats enter as their bit patterns with -0.0 as +0.0 and every NaN as one NaN.
void layout_key_material(const TextLayoutRequest& request, float scale, std::string& out);
// SipHash-1-3 with keys drawn once per process.
std::uint64_t layout_key_hash(std::string_view material);

class LayoutCache {
 public:
  // The layout stored under this key and material, stamped as used in this frame.
  std::shared_ptr<const TextLayout> find(std::uint64_t key, std::string_view material);
  // Inserts or replaces the entry for the key, stamped with the current frame.
  void insert(std::uint64_t key, std::string material, std::shared_ptr<const TextLayout> layout);
  // Drops every entry not used since the last sweep, then advances the frame counter.
  void sweep();
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  std::uint32_t counter() const { return counter_; }

 private:
  struct Entry {
    std::shared_ptr<const TextLayout> layout;
    std::string material;
    std::uint32_t stamp = 0;
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint32_t counter_ = 0;
};

}  // namespace ostrafel::fonts
