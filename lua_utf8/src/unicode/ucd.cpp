/*
 * Looks up canonical decompositions and primary composites. A flag in the code point's record
 * gates a binary search of the decomposition list, which is sorted by code point. Composition
 * handles Hangul arithmetically before searching the pair table, which is sorted by (first,
 * second).
 */
#include "unicode/ucd.hpp"

#include <algorithm>

namespace lua_utf8::unicode {

namespace {
constexpr char32_t kHangulS = 0xAC00, kHangulL = 0x1100, kHangulV = 0x1161, kHangulT = 0x11A7;
constexpr char32_t kHangulLCount = 19, kHangulVCount = 21, kHangulTCount = 28;
constexpr char32_t kHangulNCount = kHangulVCount * kHangulTCount;
constexpr char32_t kHangulSCount = kHangulLCount * kHangulNCount;
}  // namespace

const char* unicode_version() { return detail::kUnicodeVersion; }

std::span<const char32_t> canonical_decomposition(char32_t c) {
  if (!(detail::record(c).flags & detail::kCanonicalDecomposition)) return {};
  const detail::Decomposition* begin = detail::kDecompositions;
  const detail::Decomposition* end = begin + detail::kDecompositionCount;
  auto it = std::lower_bound(
      begin, end, c, [](const detail::Decomposition& d, char32_t v) { return d.code_point < v; });
  if (it == end || it->code_point != c) return {};
  return {detail::kDecompositionData + it->offset, it->length};
}

char32_t compose_pair(char32_t first, char32_t second) {
  // Unsigned subtraction wraps below the base, so one comparison checks both ends of the range;
  // for example, 0x1100 with 0x1161 gives 0xAC00 + (0*21 + 0)*28 = 0xAC00.
  if (first - kHangulL < kHangulLCount && second - kHangulV < kHangulVCount) {
    return kHangulS + ((first - kHangulL) * kHangulVCount + (second - kHangulV)) * kHangulTCount;
  }
  // Only an LV syllable (index a multiple of 28) takes a trailing consonant, and second must lie
  // in 0x11A8..0x11C2, adding 1..27.
  if (first - kHangulS < kHangulSCount && (first - kHangulS) % kHangulTCount == 0 &&
      second - kHangulT - 1 < kHangulTCount - 1) {
    return first + (second - kHangulT);
  }
  const detail::Composition* begin = detail::kCompositions;
  const detail::Composition* end = begin + detail::kCompositionCount;
  auto it = std::lower_bound(begin, end, std::pair{first, second},
                             [](const detail::Composition& x, std::pair<char32_t, char32_t> v) {
                               return x.first != v.first ? x.first < v.first : x.second < v.second;
                             });
  // A zero result means no composite; lower_bound stops at the first entry not below the pair, so
  // any mismatch there means the pair is absent.
  if (it == end || it->first != first || it->second != second) return 0;
  return it->composite;
}

}  // namespace lua_utf8::unicode
