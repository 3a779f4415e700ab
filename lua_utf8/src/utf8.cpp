#include "utf8.hpp"

#include <emmintrin.h>
#include <tmmintrin.h>

namespace lua_utf8 {
namespace {

constexpr std::uint32_t kSmallest[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

inline bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed character (Table 3-7) at i, or 0. i < n.
inline std::size_t strict_len_at(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned b = p[i];
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return (i + 1 < n && cont(p[i + 1])) ? 2 : 0;
  if (b < 0xF0) {
    if (i + 2 >= n) return 0;
    const unsigned b1 = p[i + 1];
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(p[i + 2])) ? 3 : 0;
  }
  if (b < 0xF5) {
    if (i + 3 >= n) return 0;
    const unsigned b1 = p[i + 1];
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(p[i + 2]) && cont(p[i + 3])) ? 4 : 0;
  }
  return 0;
}

// A shift-based DFA for well-formedness: each state is a shift amount, and the row of a byte
// holds, at the bits of each state, the shift of the state that follows. One load and one shift
// per byte, with no branches.
enum : std::uint8_t {
  kAccept = 0,
  kError = 6,
  kCont1 = 12,  // one continuation byte left
  kCont2 = 18,
  kCont3 = 24,
  kAfterE0 = 30,  // A0-BF, then one more
  kAfterED = 36,  // 80-9F, then one more
  kAfterF0 = 42,  // 90-BF, then two more
  kAfterF4 = 48,  // 80-8F, then two more
};

constexpr std::uint8_t dfa_next(std::uint8_t state, unsigned b) {
  const bool c = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kCont1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kCont2;
      if (b == 0xF0) return kAfterF0;
      if (b >= 0xF1 && b <= 0xF3) return kCont3;
      if (b == 0xF4) return kAfterF4;
      return kError;
    case kCont1: return c ? kAccept : kError;
    case kCont2: return c ? kCont1 : kError;
    case kCont3: return c ? kCont2 : kError;
    case kAfterE0: return b >= 0xA0 && b <= 0xBF ? kCont1 : kError;
    case kAfterED: return b >= 0x80 && b <= 0x9F ? kCont1 : kError;
    case kAfterF0: return b >= 0x90 && b <= 0xBF ? kCont2 : kError;
    case kAfterF4: return b >= 0x80 && b <= 0x8F ? kCont2 : kError;
    default: return kError;
  }
}

struct DfaTable {
  std::uint64_t row[256];
  constexpr DfaTable() : row{} {
    for (unsigned b = 0; b < 256; ++b)
      for (std::uint8_t st = 0; st <= kAfterF4; st = static_cast<std::uint8_t>(st + 6))
        row[b] |= static_cast<std::uint64_t>(dfa_next(st, b)) << st;
  }
};
constexpr DfaTable kDfa;

// Only the low six bits of a state are meaningful; x86 shifts use exactly those, so the
// dependency chain is one shift per byte.
inline std::uint64_t dfa_step(std::uint64_t state, unsigned char b) {
  return kDfa.row[b] >> (state & 63);
}

inline bool ascii16(const unsigned char* p) {
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
}

// Runs the DFA over [i, end) from state st, skipping all-ASCII blocks at character starts.
void dfa_run(const unsigned char* p, std::size_t i, std::size_t end, std::uint64_t& st) {
  for (; i + 16 <= end; i += 16) {
    if ((st & 63) == kAccept && ascii16(p + i)) continue;
    for (int k = 0; k < 16; ++k) st = dfa_step(st, p[i + k]);
  }
  for (; i < end; ++i) st = dfa_step(st, p[i]);
}

// Whether [from, to) is well-formed UTF-8. Four quarters run interleaved, each after the first
// starting at a character start, so that four independent chains keep the core busy; a block
// where every chain sits at a character start before sixteen ASCII bytes is skipped.
bool dfa_valid_streams(const unsigned char* p, std::size_t from, std::size_t to) {
  constexpr int kStreams = 4;
  std::size_t pos[kStreams + 1];
  pos[0] = from;
  pos[kStreams] = to;
  for (int k = 1; k < kStreams; ++k) {
    std::size_t m = from + (to - from) * static_cast<std::size_t>(k) / kStreams;
    if (m < pos[k - 1]) m = pos[k - 1];
    for (int t = 0; t < 3 && m < to && is_continuation(p[m]); ++t) ++m;
    pos[k] = m;
  }
  std::size_t at[kStreams];
  std::uint64_t st[kStreams];
  for (int k = 0; k < kStreams; ++k) {
    at[k] = pos[k];
    st[k] = kAccept;
  }
  for (;;) {
    bool room = true;
    for (int k = 0; k < kStreams; ++k) room = room && at[k] + 16 <= pos[k + 1];
    if (!room) break;
    bool skip = true;
    for (int k = 0; k < kStreams; ++k) skip = skip && (st[k] & 63) == kAccept && ascii16(p + at[k]);
    if (!skip) {
      for (int i = 0; i < 16; ++i) {
        st[0] = dfa_step(st[0], p[at[0] + i]);
        st[1] = dfa_step(st[1], p[at[1] + i]);
        st[2] = dfa_step(st[2], p[at[2] + i]);
        st[3] = dfa_step(st[3], p[at[3] + i]);
      }
    }
    for (int k = 0; k < kStreams; ++k) at[k] += 16;
  }
  bool ok = true;
  for (int k = 0; k < kStreams; ++k) {
    dfa_run(p, at[k], pos[k + 1], st[k]);
    ok = ok && (st[k] & 63) == kAccept;
  }
  return ok;
}

// Sixteen bytes at a time with table lookups on the nibbles of each byte and the byte before it
// (the method of Keiser and Lemire): each bit of the tables names one kind of fault, and a
// pair is ill-formed when all three lookups agree on one. SSSE3 only.
constexpr std::int8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2,
                      kTooLarge = 1 << 3, kSurrogate = 1 << 4, kOverlong2 = 1 << 5,
                      kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                      kTwoConts = static_cast<std::int8_t>(1 << 7);
constexpr std::int8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) bool simd_valid(const unsigned char* p, std::size_t from,
                                                 std::size_t to) {
  const __m128i byte1_high = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const std::int8_t big = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte1_low = _mm_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, big, big, big, big, big, big, big, big, big | kSurrogate, big, big);
  const std::int8_t c1000 =
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  const std::int8_t c1001 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  const std::int8_t c101 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m128i byte2_high = _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                           kTooShort, kTooShort, kTooShort, c1000, c1001, c101,
                                           c101, kTooShort, kTooShort, kTooShort, kTooShort);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i third = _mm_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m128i fourth = _mm_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m128i high = _mm_set1_epi8(static_cast<char>(0x80));
  // Nonzero where a lead byte near the end still waits for continuation bytes.
  const __m128i incomplete_max =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                    static_cast<char>(0xDF), static_cast<char>(0xBF));
  __m128i prev = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  std::size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(in) == 0) {
      error = _mm_or_si128(error, _mm_subs_epu8(prev, incomplete_max));
      prev = in;
      continue;
    }
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i b1h =
        _mm_shuffle_epi8(byte1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
    const __m128i b1l = _mm_shuffle_epi8(byte1_low, _mm_and_si128(prev1, nibble));
    const __m128i b2h = _mm_shuffle_epi8(byte2_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, third), _mm_subs_epu8(prev3, fourth));
    error = _mm_or_si128(error, _mm_xor_si128(_mm_and_si128(must23, high), special));
    prev = in;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF) return false;
  // A character cut by the last block is checked again whole, from its lead byte.
  std::size_t e = i;
  if (i > from && _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(prev, incomplete_max),
                                                   _mm_setzero_si128())) != 0xFFFF) {
    for (std::size_t q = i; q > from && q + 3 > i;) {
      --q;
      if (p[q] >= 0xC0) {
        e = q;
        break;
      }
    }
  }
  std::uint64_t st = kAccept;
  dfa_run(p, e, to, st);
  return (st & 63) == kAccept;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

bool dfa_valid(const unsigned char* p, std::size_t from, std::size_t to) {
  return kHasSsse3 ? simd_valid(p, from, to) : dfa_valid_streams(p, from, to);
}

// The branchy per-character validator, used to locate a failure that the fast paths found.
std::size_t scalar_valid_prefix(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i < n) {
    const std::size_t len = strict_len_at(p, i, n);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Non-continuation bytes in [i, to): per-byte counters summed every 255 blocks.
inline std::uint64_t count_leads(const unsigned char* p, std::size_t i, std::size_t to) {
  const std::size_t from = i;
  const __m128i limit = _mm_set1_epi8(-64);
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t conts = 0;
  while (i + 16 <= to) {
    __m128i acc = zero;
    for (int k = 0; k < 255 && i + 16 <= to; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpgt_epi8(limit, v));
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    conts += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
  for (; i < to; ++i) conts += is_continuation(p[i]);
  return (to - from) - conts;
}

}  // namespace

int decode_at(std::string_view bytes, std::uint64_t offset, bool strict, std::uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t size = bytes.size();
  const unsigned b = p[offset];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  int n;
  std::uint32_t value;
  if (b < 0xC0 || b >= 0xFE) return 0;
  if (b < 0xE0) {
    n = 2;
    value = b & 0x1F;
  } else if (b < 0xF0) {
    n = 3;
    value = b & 0x0F;
  } else if (b < 0xF8) {
    n = 4;
    value = b & 0x07;
  } else if (b < 0xFC) {
    n = 5;
    value = b & 0x03;
  } else {
    n = 6;
    value = b & 0x01;
  }
  if (size - offset < static_cast<std::uint64_t>(n)) return 0;
  for (int k = 1; k < n; ++k) {
    const unsigned c = p[offset + k];
    if (!cont(static_cast<unsigned char>(c))) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < kSmallest[n]) return 0;
  if (strict && (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) return 0;
  cp = value;
  return n;
}

DecodeStep Utf8Decoder::next() {
  if (offset >= end) return {DecodeStep::End, offset, 0};
  std::uint32_t cp = 0;
  const int n = decode_at(bytes, offset, strict, cp);
  if (n == 0) {
    end = offset;
    return {DecodeStep::Failure, offset, 0};
  }
  const std::uint64_t start = offset;
  offset += static_cast<std::uint64_t>(n);
  return {DecodeStep::Char, start, cp};
}

DecodeLast utf8_decode_last(std::string_view bytes, std::uint64_t lower, std::uint64_t end,
                            bool strict) {
  const std::uint64_t back = end < 6 ? 0 : end - 6;
  const std::uint64_t floor = lower > back ? lower : back;
  std::uint64_t start = floor;
  for (std::uint64_t q = end - 1; q > floor; --q) {
    if (!is_continuation(static_cast<unsigned char>(bytes[q]))) {
      start = q;
      break;
    }
  }
  std::uint32_t cp = 0;
  const int n = decode_at(bytes, start, strict, cp);
  if (n == 0) return {false, start, 0};
  if (start + static_cast<std::uint64_t>(n) < end) return {false, start + n, 0};
  return {true, start, cp};
}

Collected collect_codepoints(Utf8Decoder decoder) {
  Collected out;
  for (;;) {
    const DecodeStep step = decoder.next();
    if (step.kind == DecodeStep::End) return out;
    if (step.kind == DecodeStep::Failure) {
      out.cps.clear();
      out.failure = step.offset;
      return out;
    }
    out.cps.push_back(step.cp);
  }
}

void utf8_encode(std::uint32_t cp, std::string& out) {
  char buf[6];
  int n;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (cp < 0x800) {
    n = 2;
  } else if (cp < 0x10000) {
    n = 3;
  } else if (cp < 0x200000) {
    n = 4;
  } else if (cp < 0x4000000) {
    n = 5;
  } else {
    n = 6;
  }
  static constexpr unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  for (int k = n - 1; k > 0; --k) {
    buf[k] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  buf[0] = static_cast<char>(kLead[n] | cp);
  out.append(buf, static_cast<std::size_t>(n));
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Below one block (patterns, replacements) the vector set-up costs more than a direct walk.
  if (n < 16) return scalar_valid_prefix(p, 0, n);
  if (dfa_valid(p, 0, n)) return n;
  return scalar_valid_prefix(p, 0, n);
}

std::optional<std::uint64_t> utf8_count_strict(std::string_view bytes, std::uint64_t from,
                                               std::uint64_t end, std::uint64_t& count) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The character that begins before end is read whole: extend the range to its end.
  std::size_t to = end;
  if (end > from && end < n) {
    std::size_t q = end - 1;
    for (int k = 0; k < 3 && q > from && is_continuation(p[q]); ++k) --q;
    const unsigned lead = p[q];
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (q + len > to) to = q + len < n ? q + len : n;
  }
  if (from < to && !is_continuation(p[from]) && dfa_valid(p, from, to)) {
    count = count_leads(p, from, to);
    return std::nullopt;
  }
  // Ill-formed or cut off somewhere: find the failing character the slow way.
  std::uint64_t k = 0;
  std::size_t i = from;
  while (i < end) {
    const std::size_t len = strict_len_at(p, i, n);
    if (len == 0) {
      count = k;
      return i;
    }
    i += len;
    ++k;
  }
  count = k;
  return std::nullopt;
}

Subpart utf8_maximal_subpart(std::string_view bytes, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned b = p[offset];
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (offset + k >= n) return {k, true};
    const unsigned c = p[offset + k];
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return {k, false};
}

Chunk utf8_next_chunk(std::string_view bytes, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Growing windows, each ending before a character start, keep the cost of a piece in
  // proportion to its own length: a validation of the whole rest for every piece would make a
  // string with many invalid units quadratic.
  std::size_t at = offset;
  std::size_t window = 64;
  while (at < n) {
    std::size_t end = n - at > window ? at + window : n;
    for (int t = 0; t < 3 && end < n && is_continuation(p[end]); ++t) --end;
    if (end > at && (end == n || !is_continuation(p[end])) && dfa_valid(p, at, end)) {
      at = end;
      window *= 2;
      continue;
    }
    at = scalar_valid_prefix(p, at, n);
    break;
  }
  if (at >= n) return {n, 0};
  return {at, utf8_maximal_subpart(bytes, at).length};
}

namespace {

// The character starts among the (up to) sixteen bytes from q, q below len.
inline unsigned block_starts(const unsigned char* b, std::uint64_t q, std::uint64_t len) {
  using namespace walk_detail;
  const std::uint64_t left = len - q;
  if (left >= 16) return start_mask16(b + q);
  if (len >= 16) return start_mask16(b + len - 16) >> (16 - left);
  unsigned starts = 0;
  for (unsigned t = 0; t < left; ++t)
    if (!is_continuation(b[q + t])) starts |= 1u << t;
  return starts;
}

// Character positions 0 < i <= j in one scan: the start is the (i-1)-th character start after
// offset 0 (0 for i = 1), the end the j-th one; either is the length when the string runs out.
ByteRange forward_range(std::string_view s, std::uint64_t i, std::uint64_t j) {
  using namespace walk_detail;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::uint64_t len = s.size();
  std::uint64_t to_start = i - 1;
  std::uint64_t to_end = j;
  ByteRange r{to_start == 0 ? 0 : len, len};
  bool have_start = to_start == 0;
  for (std::uint64_t q = 1; q < len; q += 16) {
    const unsigned starts = block_starts(b, q, len);
    const unsigned count = count16(starts);
    if (!have_start) {
      if (count >= to_start) {
        r.start = q + kth_bit(starts, static_cast<unsigned>(to_start));
        have_start = true;
      } else {
        to_start -= count;
      }
    }
    if (count >= to_end) {
      r.end = q + kth_bit(starts, static_cast<unsigned>(to_end));
      return r;
    }
    to_end -= count;
  }
  return r;
}

}  // namespace

bool walk_forward_blocks(std::string_view s, std::uint64_t& p, std::uint64_t k) {
  using namespace walk_detail;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::uint64_t len = s.size();
  // The k-th character start after p, sixteen bytes at a time. A last partial block is read as
  // the string's final sixteen bytes with the ones already counted shifted out (or byte by byte
  // when the whole string is shorter).
  std::uint64_t q = p + 1;
  for (; q < len; q += 16) {
    const unsigned starts = block_starts(b, q, len);
    const unsigned count = count16(starts);
    if (count >= k) {
      p = q + kth_bit(starts, static_cast<unsigned>(k));
      return true;
    }
    k -= count;
  }
  // Fewer starts than steps: the next step lands on the end, any further one stays there.
  p = len;
  return k == 1;
}

bool walk_backward(std::string_view s, std::uint64_t& p, std::uint64_t k) {
  for (; k > 0; --k) {
    if (p == 0) return false;
    const std::uint64_t q = prev_boundary(s, p);
    if (q == p) return false;
    p = q;
  }
  return true;
}

}  // namespace lua_utf8

namespace lua_utf8 {

ByteRange char_range_to_byte_range(std::string_view s, std::int64_t i, std::int64_t j) {
  if (i > 0 && j >= i)
    return forward_range(s, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
  const std::uint64_t len = s.size();
  ByteRange r{0, 0};
  if (i > 0) {
    std::uint64_t p = 0;
    r.start = walk_forward(s, p, static_cast<std::uint64_t>(i) - 1) ? p : len;
  } else if (i < 0) {
    std::uint64_t p = len;
    r.start = walk_backward(s, p, magnitude(i)) ? p : 0;
  }
  if (j > 0) {
    std::uint64_t p = 0;
    r.end = walk_forward(s, p, static_cast<std::uint64_t>(j) - 1) ? next_boundary(s, p) : len;
  } else if (j < 0) {
    std::uint64_t p = len;
    r.end = walk_backward(s, p, magnitude(j)) ? next_boundary(s, p) : 0;
  }
  return r;
}

}  // namespace lua_utf8
