// Shaped words kept for the next layouts, so a changed text costs what its new words cost. Entries
// are found by a shaping context (face, size, script: everything besides the text that HarfBuzz
// shapes by) and the word's bytes. Memory is bounded: entries go to the current generation; when
// it is full it becomes the previous one and the one before is dropped, and a word found in the
// previous generation moves back into the current one, so the words in use stay.
#pragma once
#include <cstdint>
#include <span>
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
  static constexpr std::size_t kEntries = 24576;
  static constexpr std::size_t kGenerationBytes = std::size_t(4) << 20;

  // Each generation takes at most `entries` words and `bytes` of words and glyphs: with the
  // defaults the cache holds at most about 9 MiB.
  explicit WordCache(std::size_t entries = kEntries, std::size_t bytes = kGenerationBytes);

  static std::uint64_t hash(std::uint64_t context, std::string_view word);
  // Asks the memory for where a lookup of this hash goes: the table slot, and once that is in,
  // the entry it points to. A caller that looks up many words prefetches a few words ahead.
  void prefetch_slot(std::uint64_t hash) const {
    __builtin_prefetch(current_.slots.data() + (std::size_t(hash) & (current_.slots.size() - 1)));
  }
  void prefetch_entry(std::uint64_t hash) const {
    const Slot& s = current_.slots[std::size_t(hash) & (current_.slots.size() - 1)];
    if (s.tag != tag_of(hash)) return;
    const auto* at = reinterpret_cast<const char*>(current_.store.data() + s.entry);
    for (std::size_t b = 0; b < s.units * sizeof(CachedGlyph); b += 64) __builtin_prefetch(at + b);
  }
  // The glyphs of the word in the context, or false. The span lives until the next call.
  bool find(std::uint64_t context, std::string_view word, std::span<const CachedGlyph>& glyphs) {
    return find(hash(context, word), context, word, glyphs);
  }
  bool find(std::uint64_t hash, std::uint64_t context, std::string_view word,
            std::span<const CachedGlyph>& glyphs);
  void insert(std::uint64_t context, std::string_view word, std::span<const CachedGlyph> glyphs);
  void clear();

  std::size_t size() const { return current_.count + previous_.count; }
  // Lookups that found nothing, since the start.
  std::uint64_t misses() const { return misses_; }
  // Everything both generations hold, their tables included.
  std::size_t memory_bytes() const { return current_.memory_bytes() + previous_.memory_bytes(); }

 private:
  // An entry in a generation's store, in units of one glyph: a header (the context in id and
  // cluster, the word's length and glyph count in x_advance), the word's bytes, then the glyphs,
  // so that a lookup compares within the header's cache line.
  static std::uint32_t tag_of(std::uint64_t hash) { return std::uint32_t(hash >> 32) | 1u; }
  struct Slot {               // 12 bytes
    std::uint32_t tag = 0;    // the hash's high half, never 0 for a used slot
    std::uint32_t entry = 0;  // where the entry starts in the store
    std::uint32_t units = 0;  // its length, for prefetching all of it
  };
  struct Generation {
    std::vector<Slot> slots;
    std::vector<CachedGlyph> store;
    std::size_t count = 0;
    std::size_t memory_bytes() const {
      return slots.capacity() * sizeof(Slot) + store.capacity() * sizeof(CachedGlyph);
    }
    // The entry's header, or nullptr.
    const CachedGlyph* find(std::uint64_t hash, std::uint64_t context, std::string_view word) const;
    void put(std::uint64_t hash, std::uint64_t context, std::string_view word,
             std::span<const CachedGlyph> glyphs);
    void reset(std::size_t slot_count);
  };
  static std::span<const CachedGlyph> glyphs_of(const CachedGlyph* entry) {
    const auto sizes = std::uint32_t(entry->x_advance);
    return {entry + 1 + text_units(sizes >> 16), sizes & 0xFFFFu};
  }
  static std::size_t text_units(std::size_t word_bytes) {
    return (word_bytes + sizeof(CachedGlyph) - 1) / sizeof(CachedGlyph);
  }
  static std::size_t entry_units(std::size_t word_bytes, std::size_t glyphs) {
    return 1 + text_units(word_bytes) + glyphs;
  }
  void store(std::uint64_t hash, std::uint64_t context, std::string_view word,
             std::span<const CachedGlyph> glyphs);

  // Room past the budget for the entry that fills it.
  static constexpr std::size_t kSlack = 256;

  std::size_t slot_count_;
  std::size_t max_entries_;
  std::size_t max_units_;  // of a generation's store
  Generation current_;
  Generation previous_;
  std::vector<CachedGlyph> moved_;  // a word found in the previous generation
  std::uint64_t misses_ = 0;
};

}  // namespace ostrafel::fonts
