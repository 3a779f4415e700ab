// The rest of the Unicode 16.0 data behind lua_utf8: simple case mappings, the properties of the
// display width rule, canonical normalization data and grapheme cluster break properties.
// Read-only tables shared by every thread; values above U+10FFFF map to themselves and have the
// properties of an unassigned code point.
#pragma once

#include <cstdint>
#include <span>

#include "unicode/properties.hpp"
#include "unicode/tables.hpp"

namespace lua_utf8::unicode {

// "16.0.0"
const char* unicode_version();

inline char32_t simple_lowercase(char32_t c) {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + detail::record(c).lower_delta);
}
inline char32_t simple_uppercase(char32_t c) {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + detail::record(c).upper_delta);
}
inline char32_t simple_titlecase(char32_t c) {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + detail::record(c).title_delta);
}
// Case folding of status C and S (no Turkic entries).
inline char32_t simple_case_fold(char32_t c) {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + detail::record(c).fold_delta);
}

enum class EastAsianWidth : std::uint8_t { Neutral, Ambiguous, Halfwidth, Narrow, Fullwidth, Wide };

inline EastAsianWidth east_asian_width(char32_t c) {
  return static_cast<EastAsianWidth>(detail::record(c).east_asian_width);
}
inline bool is_default_ignorable(char32_t c) {
  return detail::record(c).flags & detail::kDefaultIgnorable;
}
inline bool is_grapheme_extend(char32_t c) {
  return detail::record(c).flags & detail::kGraphemeExtend;
}

inline std::uint8_t canonical_combining_class(char32_t c) {
  return detail::record(c).combining_class;
}

enum class QuickCheck : std::uint8_t { Yes, No, Maybe };

inline QuickCheck nfc_quick_check(char32_t c) {
  return static_cast<QuickCheck>(detail::record(c).nfc_quick_check);
}

// The full canonical decomposition of c (Hangul syllables excluded: they decompose
// arithmetically); empty when c has none.
std::span<const char32_t> canonical_decomposition(char32_t c);

// The primary composite of first + second (Hangul included), or 0 when there is none.
char32_t compose_pair(char32_t first, char32_t second);

enum class GraphemeClusterBreak : std::uint8_t {
  Other,
  CR,
  LF,
  Control,
  Extend,
  ZWJ,
  RegionalIndicator,
  Prepend,
  SpacingMark,
  L,
  V,
  T,
  LV,
  LVT
};

inline GraphemeClusterBreak grapheme_cluster_break(char32_t c) {
  return static_cast<GraphemeClusterBreak>(detail::record(c).grapheme_break);
}
inline bool is_extended_pictographic(char32_t c) {
  return detail::record(c).flags & detail::kExtendedPictographic;
}

enum class IndicConjunctBreak : std::uint8_t { None, Linker, Consonant, Extend };

inline IndicConjunctBreak indic_conjunct_break(char32_t c) {
  return static_cast<IndicConjunctBreak>(detail::record(c).indic_conjunct_break);
}

}  // namespace lua_utf8::unicode
