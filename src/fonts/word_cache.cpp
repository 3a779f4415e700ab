#include "fonts/word_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ostrafel::fonts {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last up to eight bytes of a text of n > 0 bytes as one number, read without a call: the
// loads overlap what came before when the text is long enough.
std::uint64_t tail_of(const char* p, std::size_t n) {
  if (n >= 8) return load8(p + n - 8);
  if (n >= 4) return std::uint64_t(load4(p)) << 32 | load4(p + n - 4);
  return std::uint64_t(static_cast<unsigned char>(p[0])) << 16 |
         std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 |
         static_cast<unsigned char>(p[n - 1]);
}

// Equal texts of the same length n, compared eight bytes at a time (words are short).
bool same_text(const char* a, const char* b, std::size_t n) {
  if (n == 0) return true;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (load8(a + i) != load8(b + i)) return false;
  return i == n || tail_of(a, n) == tail_of(b, n);
}

}  // namespace

// Eight bytes at a time, the tail read as one number, the length folded in.
std::uint64_t WordCache::hash(std::uint64_t context, std::string_view word) {
  std::uint64_t h = mix(0x243F6A8885A308D3ull, context);
  std::size_t i = 0;
  for (; i + 8 <= word.size(); i += 8) h = mix(h, load8(word.data() + i));
  const std::uint64_t tail = i < word.size() ? tail_of(word.data(), word.size()) : 0;
  return mix(h, tail ^ (std::uint64_t(word.size()) << 56));
}

WordCache::WordCache(std::size_t entries, std::size_t bytes)
    : slot_count_(std::bit_ceil(entries + entries / 3 + 1)),
      max_entries_(entries),
      max_units_(bytes / sizeof(CachedGlyph)) {
  current_.reset(slot_count_);
}

const CachedGlyph* WordCache::Generation::find(std::uint64_t hash, std::uint64_t context,
                                               std::string_view word) const {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots[i];
    if (s.tag == 0) return nullptr;
    if (s.tag != tag) continue;
    const CachedGlyph* e = store.data() + s.entry;
    const auto sizes = std::uint32_t(e->x_advance);
    if ((sizes >> 16) == word.size() && (std::uint64_t(e->cluster) << 32 | e->id) == context &&
        same_text(reinterpret_cast<const char*>(e + 1), word.data(), word.size()))
      return e;
  }
}

void WordCache::Generation::put(std::uint64_t hash, std::uint64_t context, std::string_view word,
                                std::span<const CachedGlyph> glyphs) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = std::size_t(hash) & mask;
  while (slots[i].tag != 0) i = (i + 1) & mask;
  const std::size_t at = store.size();
  const std::size_t units = entry_units(word.size(), glyphs.size());
  slots[i] = Slot{tag_of(hash), std::uint32_t(at), std::uint32_t(units)};
  store.resize(at + units);
  CachedGlyph* e = store.data() + at;
  e->id = std::uint32_t(context);
  e->cluster = std::uint32_t(context >> 32);
  e->x_advance = std::int32_t(std::uint32_t(word.size()) << 16 | std::uint32_t(glyphs.size()));
  if (!word.empty()) std::memcpy(static_cast<void*>(e + 1), word.data(), word.size());
  std::copy(glyphs.begin(), glyphs.end(), e + 1 + text_units(word.size()));
  ++count;
}

void WordCache::Generation::reset(std::size_t slot_count) {
  slots.assign(slot_count, Slot{});
  store.clear();
  count = 0;
}

bool WordCache::find(std::uint64_t hash, std::uint64_t context, std::string_view word,
                     std::span<const CachedGlyph>& glyphs) {
  if (const CachedGlyph* e = current_.find(hash, context, word)) {
    glyphs = glyphs_of(e);
    return true;
  }
  const CachedGlyph* old = previous_.find(hash, context, word);
  if (!old) {
    ++misses_;
    return false;
  }
  // Still in use: back into the current generation (which may turn over and drop the previous).
  const std::span<const CachedGlyph> kept = glyphs_of(old);
  moved_.assign(kept.begin(), kept.end());
  store(hash, context, word, moved_);
  glyphs = moved_;
  return true;
}

void WordCache::insert(std::uint64_t context, std::string_view word,
                       std::span<const CachedGlyph> glyphs) {
  // A word's glyph count must fit its entry's 16 bits; words this short always do.
  if (word.size() > kMaxWordBytes || glyphs.size() > 0xFFFF) return;
  const std::uint64_t hash = WordCache::hash(context, word);
  if (!current_.find(hash, context, word)) store(hash, context, word, glyphs);
}

void WordCache::store(std::uint64_t hash, std::uint64_t context, std::string_view word,
                      std::span<const CachedGlyph> glyphs) {
  if (current_.count + 1 > max_entries_ ||
      current_.store.size() + entry_units(word.size(), glyphs.size()) > max_units_) {
    std::swap(current_, previous_);
    current_.reset(slot_count_);
  }
  // Its whole budget at once, so that growing never doubles past it.
  if (current_.store.capacity() < max_units_) current_.store.reserve(max_units_ + kSlack);
  current_.put(hash, context, word, glyphs);
}

void WordCache::clear() {
  current_.reset(slot_count_);
  previous_.reset(0);
}

}  // namespace ostrafel::fonts
