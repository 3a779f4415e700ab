/*
 * Computes terminal column widths, for a single code point and over byte ranges of a string.
 * char_width classifies one value through the Unicode property tables. range_width and width_index
 * walk forward with a lax Utf8Decoder, and width_limit does the same unless its limit is negative,
 * in which case it walks back with utf8_decode_last. Each walk folds widths with the saturating
 * helpers, so large widths from the caller clamp at the int64 ends. A malformed sequence stops a
 * walk and returns its offset as the error.
 */
#include "width.hpp"

#include <limits>

#include "unicode/ucd.hpp"
#include "utf8.hpp"

namespace lua_utf8 {

namespace {

namespace u = unicode;

// Overflow can only go in the direction of b's sign, so that sign chooses the clamp.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// neg_sat(INT64_MIN) gives INT64_MAX, because 0 minus a negative value clamps high.
std::int64_t neg_sat(std::int64_t a) { return sub_sat(0, a); }

}  // namespace

std::int64_t char_width(std::int64_t c, WidthRule rule) {
  // Negative values, values past the code space and surrogates count as one column rather than
  // failing.
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  const auto cp = static_cast<char32_t>(c);
  // This check runs before the East Asian lookup, so a character in both sets gets rule.invisible.
  if (u::is_default_ignorable(cp) || u::is_grapheme_extend(cp)) return rule.invisible;
  switch (u::east_asian_width(cp)) {
    case u::EastAsianWidth::Ambiguous: return rule.ambiguous;
    case u::EastAsianWidth::Fullwidth:
    case u::EastAsianWidth::Wide: return 2;
    default: return 1;
  }
}

WidthOutcome range_width(std::string_view s, std::uint64_t begin, std::uint64_t end,
                         WidthRule rule) {
  std::int64_t sum = 0;
  Utf8Decoder d{s, begin, end, false};
  for (;;) {
    const DecodeStep step = d.next();
    if (step.kind == DecodeStep::End) return sum;
    if (step.kind == DecodeStep::Failure) return std::unexpected(step.offset);
    sum = add_sat(sum, char_width(step.cp, rule));
  }
}

std::expected<WidthIndex, std::uint64_t> width_index(std::string_view s, std::uint64_t begin,
                                                     std::uint64_t end, std::int64_t location,
                                                     WidthRule rule) {
  std::int64_t n = 0;
  Utf8Decoder d{s, begin, end, false};
  for (;;) {
    const DecodeStep step = d.next();
    if (step.kind == DecodeStep::End) return WidthIndex{false, n, 0, 0};
    if (step.kind == DecodeStep::Failure) return std::unexpected(step.offset);
    ++n;
    const std::int64_t w = char_width(step.cp, rule);
    // The column is what remains of location before this character. For widths 1, 2, 1 and
    // location 3, the first step leaves 2, then 2 - 2 = 0, giving index 2, column 2, width 2. A
    // location of 0 or less stops at the first character.
    if (sub_sat(location, w) <= 0) return WidthIndex{true, n, location, w};
    location = sub_sat(location, w);
  }
}

std::expected<WidthLimit, std::uint64_t> width_limit(std::string_view s, std::uint64_t begin,
                                                     std::uint64_t end, std::int64_t limit,
                                                     WidthRule rule) {
  if (limit >= 0) {
    std::uint64_t p = begin;
    Utf8Decoder d{s, begin, end, false};
    // The loop also stops once the budget is exactly 0, so zero-width characters after the last
    // one that fits are not taken.
    while (limit != 0) {
      const DecodeStep step = d.next();
      if (step.kind == DecodeStep::End) break;
      if (step.kind == DecodeStep::Failure) return std::unexpected(step.offset);
      const std::int64_t w = char_width(step.cp, rule);
      if (w > limit) break;
      limit = sub_sat(limit, w);
      p = d.offset;
    }
    // p is the offset just past the last character that fits, which is the 1-based position of its
    // last byte. If nothing fits, p stays at begin, the position just before the range.
    return WidthLimit{static_cast<std::int64_t>(p), limit};
  }
  // Walking back, q is the start of the earliest character that fits, so q + 1 is its 1-based
  // position, or end + 1 when nothing fits. The limit rises toward 0 and is returned still
  // negated.
  std::uint64_t q = end;
  while (limit != 0 && begin < q) {
    const DecodeLast last = utf8_decode_last(s, begin, q, false);
    if (!last.ok) return std::unexpected(last.offset);
    const std::int64_t w = char_width(last.cp, rule);
    if (w > neg_sat(limit)) break;
    limit = add_sat(limit, w);
    q = last.offset;
  }
  return WidthLimit{static_cast<std::int64_t>(q + 1), limit};
}

}  // namespace lua_utf8
