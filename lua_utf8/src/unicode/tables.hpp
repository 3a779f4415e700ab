// Layout of the generated Unicode tables (ucd_tables.cpp) and their lookup. Internal to
// lua_utf8::unicode: other code uses properties.hpp and ucd.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lua_utf8::unicode::detail {

#include "unicode/table_shift.inc"

// Every property of one code point; code points with equal properties share a record.
// Case mappings are stored as deltas so that whole alphabets share one record.
struct CharRecord {
  std::int32_t lower_delta;
  std::int32_t upper_delta;
  std::int32_t title_delta;
  std::int32_t fold_delta;
  std::uint8_t general_category;
  std::uint8_t combining_class;
  std::uint8_t flags;
  std::uint8_t east_asian_width;
  std::uint8_t grapheme_break;
  std::uint8_t indic_conjunct_break;
  std::uint8_t nfc_quick_check;
};

inline constexpr std::uint8_t kAlphabetic = 1u << 0;
inline constexpr std::uint8_t kLowercase = 1u << 1;
inline constexpr std::uint8_t kUppercase = 1u << 2;
inline constexpr std::uint8_t kWhiteSpace = 1u << 3;
inline constexpr std::uint8_t kDefaultIgnorable = 1u << 4;
inline constexpr std::uint8_t kGraphemeExtend = 1u << 5;
inline constexpr std::uint8_t kExtendedPictographic = 1u << 6;
inline constexpr std::uint8_t kCanonicalDecomposition = 1u << 7;  // Hangul syllables excluded

// A canonical decomposition, already fully expanded: kDecompositionData[offset .. offset+length).
struct Decomposition {
  char32_t code_point;
  std::uint16_t offset;
  std::uint8_t length;
};

// A primary composite: first + second compose to composite. Sorted by (first, second).
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

extern const char kUnicodeVersion[];
extern const CharRecord kRecords[];
extern const std::uint16_t kStage1[];
extern const std::uint16_t kStage2[];
// Bit b of word w: every code point of the block (w * 64 + b) << 6 .. + 63 has combining class 0
// and NFC_Quick_Check Yes.
extern const std::uint64_t kNfcYesBlocks[];
extern const Decomposition kDecompositions[];
extern const std::size_t kDecompositionCount;
extern const char32_t kDecompositionData[];
extern const Composition kCompositions[];
extern const std::size_t kCompositionCount;

// Values above U+10FFFF get the record of an unassigned code point.
inline const CharRecord& record(char32_t c) {
  if (c >= 0x110000) return kRecords[0];
  constexpr unsigned mask = (1u << kStageShift) - 1;
  return kRecords[kStage2[(std::size_t{kStage1[c >> kStageShift]} << kStageShift) | (c & mask)]];
}

inline bool in_nfc_yes_block(char32_t c) {
  const char32_t block = c >> 6;
  return c < 0x110000 && ((kNfcYesBlocks[block >> 6] >> (block & 63)) & 1);
}

}  // namespace lua_utf8::unicode::detail
