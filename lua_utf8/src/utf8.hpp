// The UTF-8 codec of the module: strict and lax decoding over the extended six-byte form,
// backward decoding, encoding, and the split into well-formed runs and invalid units.
// Offsets are 0-based byte offsets; nothing here touches Lua.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <emmintrin.h>

namespace lua_utf8 {

inline constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bits set in a 16-bit mask, without relying on a popcount instruction.
inline constexpr int popcount16(unsigned m) {
  m = m - ((m >> 1) & 0x5555);
  m = (m & 0x3333) + ((m >> 2) & 0x3333);
  m = (m + (m >> 4)) & 0x0F0F;
  return static_cast<int>((m + (m >> 8)) & 0x1F);
}

// One forward decode at offset: the sequence length (1 to 6) and the value, or 0 on failure.
// The length check runs against the whole of bytes.
int decode_at(std::string_view bytes, std::uint64_t offset, bool strict, std::uint32_t& cp);

struct DecodeStep {
  enum Kind : std::uint8_t { Char, End, Failure } kind;
  std::uint64_t offset;  // start of the character, or the failure offset
  std::uint32_t cp;
};

struct Utf8Decoder {
  std::string_view bytes;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  bool strict = true;

  // A character that begins before end is decoded whole, even past end; a failure sets end to the
  // failure offset so that the decoder is exhausted from then on.
  DecodeStep next();
};

struct DecodedChar {
  std::uint64_t start;
  std::uint32_t cp;
};
struct DecodeLast {
  bool ok;
  std::uint64_t offset;  // start of the character, or the failure offset
  std::uint32_t cp;
};
// The character whose encoding ends at end (exclusive), looking back at most six bytes and never
// before lower. Requires lower < end <= bytes.size().
DecodeLast utf8_decode_last(std::string_view bytes, std::uint64_t lower, std::uint64_t end,
                            bool strict);

// Every code point up to the decoder's end, or the offset of the first failure.
struct Collected {
  std::vector<std::uint32_t> cps;
  std::optional<std::uint64_t> failure;
};
Collected collect_codepoints(Utf8Decoder decoder);

// Appends the extended-form encoding (1 to 6 bytes); cp must be at most 0x7FFFFFFF.
void utf8_encode(std::uint32_t cp, std::string& out);

// Offset of the first ill-formed byte of bytes, or bytes.size() when it is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool utf8_is_valid(std::string_view bytes) {
  return utf8_valid_prefix(bytes) == bytes.size();
}

// The first piece of the split that starts at offset: a valid run followed by an invalid unit
// (1 to 3 bytes, the maximal subpart), whose length is 0 only at the end of the string.
struct Chunk {
  std::size_t valid_end;    // the run is [offset, valid_end)
  std::size_t invalid_len;  // the unit is [valid_end, valid_end + invalid_len)
};
Chunk utf8_next_chunk(std::string_view bytes, std::size_t offset);

// Length of the maximal subpart of a well-formed sequence that starts at offset, and whether the
// end of the string cut it off.
struct Subpart {
  std::size_t length;
  bool truncated;
};
Subpart utf8_maximal_subpart(std::string_view bytes, std::size_t offset);

// Strict decoding with a count: runs from `from` while the offset is below end, counting
// characters; returns the failure offset, if any.
std::optional<std::uint64_t> utf8_count_strict(std::string_view bytes, std::uint64_t from,
                                               std::uint64_t end, std::uint64_t& count);

// Character boundaries without validation: offset 0 and every non-continuation byte begin one.
inline std::uint64_t next_boundary(std::string_view s, std::uint64_t p) {
  const std::uint64_t len = s.size();
  if (p >= len) return len;
  ++p;
  while (p < len && is_continuation(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}
inline std::uint64_t prev_boundary(std::string_view s, std::uint64_t p) {
  std::uint64_t q = p < s.size() ? p : s.size();
  while (q > 0) {
    --q;
    if (!is_continuation(static_cast<unsigned char>(s[q]))) return q;
  }
  return 0;
}

namespace walk_detail {

// Bits set where the sixteen bytes hold a character start (a non-continuation byte).
inline unsigned start_mask16(const unsigned char* b) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const unsigned conts =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(-64), v)));
  return ~conts & 0xFFFF;
}

// Bit counts of a byte, and the place of its k-th set bit: table lookups cost less than bit
// tricks on the short walks of sub and byte.
struct ByteBits {
  std::uint8_t count[256];
  std::uint8_t select[256][8];
  constexpr ByteBits() : count{}, select{} {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned n = 0;
      for (unsigned bit = 0; bit < 8; ++bit)
        if (m & (1u << bit)) select[m][n++] = static_cast<std::uint8_t>(bit);
      count[m] = static_cast<std::uint8_t>(n);
    }
  }
};
inline constexpr ByteBits kByteBits;

inline unsigned count16(unsigned mask) {
  return kByteBits.count[mask & 0xFF] + kByteBits.count[mask >> 8];
}

// The place of the k-th set bit of a 16-bit mask (1-based k, at most the bits set).
inline unsigned kth_bit(unsigned mask, unsigned k) {
  const unsigned low = kByteBits.count[mask & 0xFF];
  if (k <= low) return kByteBits.select[mask & 0xFF][k - 1];
  return 8 + kByteBits.select[mask >> 8][k - 1 - low];
}

}  // namespace walk_detail

// The walk of walk_forward from p + 1 on, for p below the length and k of at least 1.
bool walk_forward_blocks(std::string_view s, std::uint64_t& p, std::uint64_t k);

// Walks up to k steps; returns false when a step made no progress before all were taken.
// A walk that ends within the next sixteen bytes, the common short one, is done inline.
inline bool walk_forward(std::string_view s, std::uint64_t& p, std::uint64_t k) {
  if (k == 0) return true;
  const std::uint64_t len = s.size();
  if (p >= len) {
    p = len;
    return false;
  }
  if (k <= 16 && len - p > 16) {
    const unsigned starts =
        walk_detail::start_mask16(reinterpret_cast<const unsigned char*>(s.data()) + p + 1);
    if (walk_detail::count16(starts) >= k) {
      p += 1 + walk_detail::kth_bit(starts, static_cast<unsigned>(k));
      return true;
    }
  }
  return walk_forward_blocks(s, p, k);
}
bool walk_backward(std::string_view s, std::uint64_t& p, std::uint64_t k);

}  // namespace lua_utf8

namespace lua_utf8 {

// A 1-based byte position p (negative from the end) as a position from 0 to len + 1 or more.
inline std::uint64_t relative_position(std::int64_t p, std::uint64_t len) {
  if (p >= 0) return static_cast<std::uint64_t>(p);
  const std::uint64_t back = 0 - static_cast<std::uint64_t>(p);
  return back <= len ? len - back + 1 : 0;
}

// The magnitude of a negative count, safe for the most negative value.
inline std::uint64_t magnitude(std::int64_t n) {
  return n >= 0 ? static_cast<std::uint64_t>(n) : 0 - static_cast<std::uint64_t>(n);
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // exclusive; empty when end <= start
};
// Character positions i and j (negative from the end) as a byte range; never fails.
ByteRange char_range_to_byte_range(std::string_view s, std::int64_t i, std::int64_t j);

}  // namespace lua_utf8
