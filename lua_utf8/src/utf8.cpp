#include "utf8.hpp"

#include <emmintrin.h>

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

// Skips ASCII from i, sixteen bytes at a time, without passing limit.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t limit) {
  while (i + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(v);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
  while (i < limit && p[i] < 0x80) ++i;
  return i;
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
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, i, n);
      continue;
    }
    const std::size_t len = strict_len_at(p, i, n);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::optional<std::uint64_t> utf8_count_strict(std::string_view bytes, std::uint64_t from,
                                               std::uint64_t end, std::uint64_t& count) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  std::uint64_t c = 0;
  while (i < end) {
    if (p[i] < 0x80) {
      const std::size_t j = skip_ascii(p, i, end);
      c += j - i;
      i = j;
      continue;
    }
    const std::size_t len = strict_len_at(p, i, n);
    if (len == 0) {
      count = c;
      return i;
    }
    i += len;
    ++c;
  }
  count = c;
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
  const std::size_t v = offset + utf8_valid_prefix(bytes.substr(offset));
  if (v == bytes.size()) return {v, 0};
  return {v, utf8_maximal_subpart(bytes, v).length};
}


bool walk_forward(std::string_view s, std::uint64_t& p, std::uint64_t k) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::uint64_t len = s.size();
  if (k == 0) return true;
  if (p >= len) {
    p = len;
    return false;
  }
  // The k-th character start after p, counting starts sixteen bytes at a time.
  std::uint64_t q = p + 1;
  const __m128i limit = _mm_set1_epi8(-64);
  while (q + 16 <= len) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + q));
    const auto starts = static_cast<std::uint64_t>(
        16 - popcount16(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(limit, v)))));
    if (starts >= k) break;
    k -= starts;
    q += 16;
  }
  for (; q < len; ++q) {
    if (!is_continuation(b[q]) && --k == 0) {
      p = q;
      return true;
    }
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
  const std::uint64_t len = s.size();
  ByteRange r{0, 0};
  if (i > 0) {
    std::uint64_t p = 0;
    r.start = walk_forward(s, p, static_cast<std::uint64_t>(i) - 1) ? p : len;
  } else if (i < 0) {
    std::uint64_t p = len;
    r.start = walk_backward(s, p, magnitude(i)) ? p : 0;
  }
  if (j > 0 && i > 0 && j >= i) {
    // Continue from the start instead of walking from offset 0 again.
    std::uint64_t p = r.start;
    const bool reached = r.start < len &&
                         walk_forward(s, p, static_cast<std::uint64_t>(j - i));
    r.end = reached ? next_boundary(s, p) : len;
  } else if (j > 0) {
    std::uint64_t p = 0;
    r.end = walk_forward(s, p, static_cast<std::uint64_t>(j) - 1) ? next_boundary(s, p) : len;
  } else if (j < 0) {
    std::uint64_t p = len;
    r.end = walk_backward(s, p, magnitude(j)) ? next_boundary(s, p) : 0;
  }
  return r;
}

}  // namespace lua_utf8
