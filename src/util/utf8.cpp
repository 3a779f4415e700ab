/*
 * Finds the first ill-formed UTF-8 sequence in a byte string, builds a lossy copy on top of that
 * search, and encodes single code points. utf8_lossy calls first_utf8_fault again and again on the
 * part of the input not yet consumed, so each fault's index is relative to that remaining suffix.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ostrafel {
namespace {

// Length of the well-formed prefix of bytes[i..]: all of it when nothing is wrong.
std::size_t ascii_run(const unsigned char* p, std::size_t i, std::size_t n) {
  // Eight bytes at a time while none has its high bit set.
  while (i + 8 <= n) {
    // The word is tested for any byte at or above 0x80; a word with such a byte stops the fast
    // loop, and the byte loop below finds the exact position.
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // ascii_run skips ahead to the next byte at or above 0x80, so the loop body only sees lead
  // bytes; it returns n when the rest is plain ASCII.
  while ((i = ascii_run(p, i, n)) < n) {
    const unsigned char c = p[i];
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // E0 80 80 would spell U+0000 in three bytes; with lo raised to A0, the second byte is
      // rejected and the fault has length 1.
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Covers 80 to C1 (continuation bytes and the overlong leads C0 and C1) and F5 to FF, each
      // counted as one stray byte.
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Length 0 marks a sequence the end of the text cuts short; utf8_lossy then drops all the
      // rest as one replacement.
      if (i + k >= n) return Utf8Fault{i, 0};
      const unsigned char b = p[i + k];
      // k bytes were accepted before b, so for E2 82 41 the fault is {i, 2}.
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (auto fault = first_utf8_fault(s)) {
    // The +2 leaves room for one stray byte growing into the three-byte U+FFFD.
    if (out.empty()) out.reserve(s.size() + 2);
    out.append(s.substr(0, fault->index));
    out.append("\xEF\xBF\xBD");
    // For "a\xE2\x82" the fault is {1, 0}, so the output is "a" plus one U+FFFD, and s is emptied.
    s.remove_prefix(fault->length ? fault->index + fault->length : s.size());
  }
  out.append(s);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // The width is chosen by thresholds; U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace ostrafel
