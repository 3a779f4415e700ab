// Shaped words kept for the next layouts, so a changed text costs what its new words cost. Entries
// are found by a shaping context (face, size, script: everything besides the text that HarfBuzz
// shapes by) and the word's bytes. Memory is bounded: entries go to the current generation; when
// it is full it becomes the previous one and the one before is dropped, and a word found in the
// previous generation moves back into the current one, so the words in use stay.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrafel::fonts {

// One glyph as HarfBuzz shaped it: 26.6 units, the cluster counted from the word's start.
struct CachedGlyph {
  std::uint32_t id = 0;
  std::uint32_t cluster = 0;
  std::int32_t x_advance = 0;
  std::int32_t x_offset = 0;
  std::int32_t y_offset = 0;
};

class WordCache {
 public:
  // Words longer than this are shaped every time: they are rarely repeated.
  static constexpr std::size_t kMaxWordBytes = 64;
  static constexpr std::size_t kSlots = std::size_t(1) << 15;
  static constexpr std::size_t kGenerationBytes = std::size_t(2) << 20;

  // Each generation takes at most `entries` words (rounded to a power of two for its table) and
  // `bytes` of text and glyphs.
  explicit WordCache(std::size_t entries = kSlots * 3 / 4, std::size_t bytes = kGenerationBytes);

  // The glyphs of the word in the context, or false. The span lives until the next call.
  bool find(std::uint64_t context, std::string_view word, std::span<const CachedGlyph>& glyphs);
  void insert(std::uint64_t context, std::string_view word, std::span<const CachedGlyph> glyphs);
  void clear();

  std::size_t size() const { return current_.count + previous_.count; }
  // Lookups that found nothing, since the start.
  std::uint64_t misses() const { return misses_; }
  // Everything both generations hold, their tables included.
  std::size_t memory_bytes() const { return current_.memory_bytes() + previous_.memory_bytes(); }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    std::uint64_t context = 0;
    std::uint32_t text_at = 0;
    std::uint32_t text_bytes = 0;
    std::uint32_t glyph_at = 0;
    std::uint32_t glyph_count = 0;
  };
  struct Generation {
    std::vector<Slot> slots;
    std::string text;
    std::vector<CachedGlyph> glyphs;
    std::size_t count = 0;
    std::size_t memory_bytes() const {
      return slots.capacity() * sizeof(Slot) + text.capacity() +
             glyphs.capacity() * sizeof(CachedGlyph);
    }
    const Slot* find(std::uint64_t hash, std::uint64_t context, std::string_view word) const;
    void put(std::uint64_t hash, std::uint64_t context, std::string_view word,
             std::span<const CachedGlyph> glyphs);
    void reset(std::size_t slot_count);
  };

  void store(std::uint64_t hash, std::uint64_t context, std::string_view word,
             std::span<const CachedGlyph> glyphs);

  std::size_t slot_count_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  Generation current_;
  Generation previous_;
  std::vector<CachedGlyph> moved_;  // a word found in the previous generation
  std::uint64_t misses_ = 0;
};

}  // namespace ostrafel::fonts
