#include "fonts/word_cache.hpp"

#include <bit>
#include <cstring>

namespace ostrafel::fonts {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

// Words are short: eight bytes at a time, the tail zero-padded, its length folded in.
std::uint64_t word_hash(std::uint64_t context, std::string_view word) {
  std::uint64_t h = mix(0x243F6A8885A308D3ull, context);
  std::size_t i = 0;
  for (; i + 8 <= word.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, word.data() + i, 8);
    h = mix(h, v);
  }
  std::uint64_t tail = 0;
  if (i < word.size()) std::memcpy(&tail, word.data() + i, word.size() - i);
  h = mix(h, tail ^ (std::uint64_t(word.size()) << 56));
  return h | 1;  // never the empty mark
}

}  // namespace

WordCache::WordCache(std::size_t entries, std::size_t bytes)
    : slot_count_(std::bit_ceil(entries + entries / 3 + 1)),
      max_entries_(entries),
      max_bytes_(bytes) {
  current_.reset(slot_count_);
}

const WordCache::Slot* WordCache::Generation::find(std::uint64_t hash, std::uint64_t context,
                                                   std::string_view word) const {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = std::size_t(hash >> 17) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == hash && s.context == context && s.text_bytes == word.size() &&
        std::memcmp(text.data() + s.text_at, word.data(), word.size()) == 0)
      return &s;
  }
}

void WordCache::Generation::put(std::uint64_t hash, std::uint64_t context, std::string_view word,
                                std::span<const CachedGlyph> shaped) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = std::size_t(hash >> 17) & mask;
  while (slots[i].hash != 0) i = (i + 1) & mask;
  slots[i] = Slot{hash,
                  context,
                  std::uint32_t(text.size()),
                  std::uint32_t(word.size()),
                  std::uint32_t(glyphs.size()),
                  std::uint32_t(shaped.size())};
  text.append(word);
  glyphs.insert(glyphs.end(), shaped.begin(), shaped.end());
  ++count;
}

void WordCache::Generation::reset(std::size_t slot_count) {
  slots.assign(slot_count, Slot{});
  text.clear();
  glyphs.clear();
  count = 0;
}

bool WordCache::find(std::uint64_t context, std::string_view word,
                     std::span<const CachedGlyph>& glyphs) {
  const std::uint64_t hash = word_hash(context, word);
  if (const Slot* s = current_.find(hash, context, word)) {
    glyphs = {current_.glyphs.data() + s->glyph_at, s->glyph_count};
    return true;
  }
  const Slot* old = previous_.find(hash, context, word);
  if (!old) {
    ++misses_;
    return false;
  }
  // Still in use: back into the current generation (which may turn over and drop the previous).
  const auto from = previous_.glyphs.begin() + old->glyph_at;
  moved_.assign(from, from + old->glyph_count);
  store(hash, context, word, moved_);
  glyphs = moved_;
  return true;
}

void WordCache::insert(std::uint64_t context, std::string_view word,
                       std::span<const CachedGlyph> glyphs) {
  if (word.size() > kMaxWordBytes) return;
  const std::uint64_t hash = word_hash(context, word);
  if (!current_.find(hash, context, word)) store(hash, context, word, glyphs);
}

void WordCache::store(std::uint64_t hash, std::uint64_t context, std::string_view word,
                      std::span<const CachedGlyph> glyphs) {
  const std::size_t bytes = current_.text.size() + word.size() +
                            (current_.glyphs.size() + glyphs.size()) * sizeof(CachedGlyph);
  if (current_.count + 1 > max_entries_ || bytes > max_bytes_) {
    std::swap(current_, previous_);
    current_.reset(slot_count_);
  }
  current_.put(hash, context, word, glyphs);
}

void WordCache::clear() {
  current_.reset(slot_count_);
  previous_.reset(0);
}

}  // namespace ostrafel::fonts
