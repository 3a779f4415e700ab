// Display width in terminal columns: the per-character rule and the three walks over a byte
// range (the sum, the character covering a column, the part that fits a budget). Every sum and
// difference saturates at the ends of the signed 64-bit range, whatever widths the caller gives.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace lua_utf8 {

struct WidthRule {
  std::int64_t ambiguous = 1;  // East Asian Ambiguous characters
  std::int64_t invisible = 0;  // Default_Ignorable_Code_Point and Grapheme_Extend characters
};

std::int64_t char_width(std::int64_t c, WidthRule rule);

// The walks cover the characters whose first byte lies in [begin, end) (0-based offsets with
// begin <= s.size() and end <= s.size()), decoded in lax mode. A malformed sequence among them
// fails with its offset.
using WidthOutcome = std::expected<std::int64_t, std::uint64_t>;

WidthOutcome range_width(std::string_view s, std::uint64_t begin, std::uint64_t end,
                         WidthRule rule);

struct WidthIndex {
  bool found;          // false: location beyond the range; index is then the character count
  std::int64_t index;  // 1-based within the range
  std::int64_t column;
  std::int64_t width;
};
std::expected<WidthIndex, std::uint64_t> width_index(std::string_view s, std::uint64_t begin,
                                                     std::uint64_t end, std::int64_t location,
                                                     WidthRule rule);

struct WidthLimit {
  std::int64_t position;   // 1-based byte position (see widthlimit)
  std::int64_t remaining;  // the budget left (negated when counting from the back)
};
// begin <= end required (the caller handles an empty range).
std::expected<WidthLimit, std::uint64_t> width_limit(std::string_view s, std::uint64_t begin,
                                                     std::uint64_t end, std::int64_t limit,
                                                     WidthRule rule);

}  // namespace lua_utf8
