// Every code point that Unicode 15.0 assigns, checked against ICU 72 (Unicode 15.0): the case
// mappings, the width properties, the pattern-class properties and the normalization and
// grapheme properties. The differences are the reviewed changes of Unicode 16.0.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unicode/ucd.hpp"
#include "width.hpp"

namespace u = lua_utf8::unicode;

namespace {

// Both ends are inclusive, so {0x0CC7, 0x0CC8} covers two code points.
struct Range {
  char32_t lo, hi;
};

// A code point counts only if ICU gives it a nonzero age and a general category other than
// unassigned. Code points outside that set are never compared.
bool assigned_in_15(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] != 0 && u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED;
}

// Collects the code points where ours and ICU's differ, as ranges, and compares with the list.
void expect_same(const char* what, const std::function<long(char32_t)>& ours,
                 const std::function<long(char32_t)>& icu, std::vector<Range> changed_in_16) {
  // Consecutive differing code points merge into one range. Skipped code points also break a run,
  // so differences at 0x100 and 0x102 with nothing different at 0x101 give two ranges.
  std::vector<Range> diffs;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (!assigned_in_15(c) || ours(c) == icu(c)) continue;
    if (!diffs.empty() && diffs.back().hi + 1 == c) {
      diffs.back().hi = c;
    } else {
      diffs.push_back({c, c});
    }
  }
  std::string got, want;
  char buf[64];
  for (auto r : diffs) {
    // The detail shows the two values only at the start of each range; the rest of the range may
    // have other values.
    std::snprintf(buf, sizeof buf, "%04X..%04X (ours %ld, ICU %ld) ", unsigned(r.lo),
                  unsigned(r.hi), ours(r.lo), icu(r.lo));
    got += buf;
  }
  for (auto r : changed_in_16) {
    std::snprintf(buf, sizeof buf, "%04X..%04X ", unsigned(r.lo), unsigned(r.hi));
    want += buf;
  }
  // Only range bounds are compared, so an expected list must name the same ranges in ascending
  // order and split exactly where the scan splits them. The values are shown only in the failure
  // message.
  std::string got_ranges;
  for (auto r : diffs) {
    std::snprintf(buf, sizeof buf, "%04X..%04X ", unsigned(r.lo), unsigned(r.hi));
    got_ranges += buf;
  }
  EXPECT_EQ(got_ranges, want) << what << ": " << got;
}

// Both helpers widen ICU's answer to long so it compares directly with the long that each of our
// lambdas returns.
long icu_bool(char32_t c, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(c), p); }
long icu_int(char32_t c, UProperty p) { return u_getIntPropertyValue(static_cast<UChar32>(c), p); }

// The reviewed changes of Unicode 16.0 to characters that 15.0 already had:
// - new capital letters U+A7DC and U+A7CB give U+019B and U+0264 an uppercase (and titlecase);
// - new simple foldings U+1FD3 -> U+0390, U+1FE3 -> U+03B0, U+FB05 -> U+FB06;
// - East_Asian_Width W for the Yijing, Tai Xuan Jing and a few other symbol ranges;
// - Alphabetic for the combining Latin letters U+0363..U+036F and U+1DD3..U+1DE6;
// - spacing marks that take part in conjuncts became Grapheme_Extend (Grapheme_Cluster_Break
//   Extend), while U+1171E AHOM CONSONANT SIGN MEDIAL RA became a spacing mark (Mc).
const std::vector<Range> kSpacingMarksNowExtend = {
    {0x0CC0, 0x0CC0},   {0x0CC7, 0x0CC8},   {0x0CCA, 0x0CCB},   {0x1715, 0x1715},
    {0x1734, 0x1734},   {0x1B3B, 0x1B3B},   {0x1B3D, 0x1B3D},   {0x1B43, 0x1B44},
    {0x1BAA, 0x1BAA},   {0x1BF2, 0x1BF3},   {0xA953, 0xA953},   {0xA9C0, 0xA9C0},
    {0x111C0, 0x111C0}, {0x11235, 0x11235}, {0x1134D, 0x1134D}, {0x116B6, 0x116B6},
    {0x1171E, 0x1171E}, {0x1193D, 0x1193D}, {0x11F41, 0x11F41}, {0x16FF0, 0x16FF1},
    {0x1D166, 0x1D166}, {0x1D16D, 0x1D16D}};

}  // namespace

// Lowercase expects no differences. The other three mappings expect only the listed single code
// points to differ.
TEST(UcdOracle, CaseMappings) {
  expect_same(
      "lowercase", [](char32_t c) { return long(u::simple_lowercase(c)); },
      [](char32_t c) { return long(u_tolower(UChar32(c))); }, {});
  expect_same(
      "uppercase", [](char32_t c) { return long(u::simple_uppercase(c)); },
      [](char32_t c) { return long(u_toupper(UChar32(c))); }, {{0x019B, 0x019B}, {0x0264, 0x0264}});
  expect_same(
      "titlecase", [](char32_t c) { return long(u::simple_titlecase(c)); },
      [](char32_t c) { return long(u_totitle(UChar32(c))); }, {{0x019B, 0x019B}, {0x0264, 0x0264}});
  expect_same(
      "fold", [](char32_t c) { return long(u::simple_case_fold(c)); },
      [](char32_t c) { return long(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)); },
      {{0x1FD3, 0x1FD3}, {0x1FE3, 0x1FE3}, {0xFB05, 0xFB05}});
}

TEST(UcdOracle, WidthProperties) {
  expect_same(
      "east asian width",
      [](char32_t c) {
        static const char* names[] = {"N", "A", "H", "Na", "F", "W"};
        // Packs the short name into one number, the first character times 256 plus the second. A
        // one-letter name contributes its terminating NUL, so "N" is 78 * 256 = 19968 and "Na" is
        // 19968 + 97 = 20065. Indexing names assumes our enum values run in this order.
        return long(names[int(u::east_asian_width(c))][0]) * 256 +
               names[int(u::east_asian_width(c))][1];
      },
      [](char32_t c) {
        const char* n = u_getPropertyValueName(
            UCHAR_EAST_ASIAN_WIDTH, icu_int(c, UCHAR_EAST_ASIAN_WIDTH), U_SHORT_PROPERTY_NAME);
        // ICU's value is turned into its short name and packed the same way, so the two enum
        // numberings need not agree.
        return long(n[0]) * 256 + n[1];
      },
      {{0x2630, 0x2637},
       {0x268A, 0x268F},
       {0x4DC0, 0x4DFF},
       {0x1D300, 0x1D356},
       {0x1D360, 0x1D376}});
  expect_same(
      "default ignorable", [](char32_t c) { return long(u::is_default_ignorable(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }, {});
  expect_same(
      "grapheme extend", [](char32_t c) { return long(u::is_grapheme_extend(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_GRAPHEME_EXTEND); }, kSpacingMarksNowExtend);
}

TEST(UcdOracle, CharWidth) {
  // The width rule evaluated on ICU's properties, for both ambiguous widths and both
  // invisible widths. With an invisible width of 1 the new Grapheme_Extend spacing marks keep
  // their width, except the Wide U+16FF0..U+16FF1.
  const std::vector<Range> changed_with_1 = {{0x2630, 0x2637},   {0x268A, 0x268F},
                                             {0x4DC0, 0x4DFF},   {0x16FF0, 0x16FF1},
                                             {0x1D300, 0x1D356}, {0x1D360, 0x1D376}};
  const std::vector<Range> changed_with_0 = {
      {0x0CC0, 0x0CC0},   {0x0CC7, 0x0CC8},   {0x0CCA, 0x0CCB},   {0x1715, 0x1715},
      {0x1734, 0x1734},   {0x1B3B, 0x1B3B},   {0x1B3D, 0x1B3D},   {0x1B43, 0x1B44},
      {0x1BAA, 0x1BAA},   {0x1BF2, 0x1BF3},   {0x2630, 0x2637},   {0x268A, 0x268F},
      {0x4DC0, 0x4DFF},   {0xA953, 0xA953},   {0xA9C0, 0xA9C0},   {0x111C0, 0x111C0},
      {0x11235, 0x11235}, {0x1134D, 0x1134D}, {0x116B6, 0x116B6}, {0x1171E, 0x1171E},
      {0x1193D, 0x1193D}, {0x11F41, 0x11F41}, {0x16FF0, 0x16FF1}, {0x1D166, 0x1D166},
      {0x1D16D, 0x1D16D}, {0x1D300, 0x1D356}, {0x1D360, 0x1D376}};
  // Two rules are checked, and rule.invisible decides which list of expected differences applies
  // to each.
  for (lua_utf8::WidthRule rule : {lua_utf8::WidthRule{1, 0}, lua_utf8::WidthRule{2, 1}}) {
    const auto& changed = rule.invisible == 0 ? changed_with_0 : changed_with_1;
    expect_same(
        "char width", [rule](char32_t c) { return long(lua_utf8::char_width(c, rule)); },
        [rule](char32_t c) {
          // This reference rule is computed from ICU's properties. Ignorable and Grapheme_Extend
          // code points take the invisible width before East Asian width is consulted, so a wide
          // extending mark gets the invisible width.
          if (icu_bool(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
              icu_bool(c, UCHAR_GRAPHEME_EXTEND)) {
            return long(rule.invisible);
          }
          // Ambiguous takes the rule's ambiguous width, Fullwidth and Wide give 2, and every other
          // class (Neutral, Halfwidth, Narrow) gives 1.
          switch (icu_int(c, UCHAR_EAST_ASIAN_WIDTH)) {
            case U_EA_AMBIGUOUS: return long(rule.ambiguous);
            case U_EA_FULLWIDTH:
            case U_EA_WIDE: return 2L;
            default: return 1L;
          }
        },
        changed);
  }
}

TEST(UcdOracle, ClassProperties) {
  expect_same(
      "alphabetic", [](char32_t c) { return long(u::is_alphabetic(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_ALPHABETIC); },
      {{0x0363, 0x036F}, {0x1DD3, 0x1DE6}});
  expect_same(
      "lowercase property", [](char32_t c) { return long(u::is_lowercase(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_LOWERCASE); }, {});
  expect_same(
      "uppercase property", [](char32_t c) { return long(u::is_uppercase(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_UPPERCASE); }, {});
  expect_same(
      "white space", [](char32_t c) { return long(u::is_white_space(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_WHITE_SPACE); }, {});
  // Indexed by our general_category value, so this order must match our enum. Each name is packed
  // below as its first character times 256 plus its second.
  static const char* gc_names[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                   "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                   "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  expect_same(
      "general category",
      [](char32_t c) {
        const char* n = gc_names[int(u::general_category(c))];
        return long(n[0]) * 256 + n[1];
      },
      [](char32_t c) {
        // The comparison goes through ICU's short name, so ICU's category numbering does not have
        // to match ours.
        const char* n = u_getPropertyValueName(
            UCHAR_GENERAL_CATEGORY, icu_int(c, UCHAR_GENERAL_CATEGORY), U_SHORT_PROPERTY_NAME);
        return long(n[0]) * 256 + n[1];
      },
      {{0x1171E, 0x1171E}});
}

TEST(UcdOracle, NormalizationAndGraphemeProperties) {
  expect_same(
      "combining class", [](char32_t c) { return long(u::canonical_combining_class(c)); },
      [](char32_t c) { return long(u_getCombiningClass(UChar32(c))); }, {});
  expect_same(
      "nfc quick check",
      [](char32_t c) {
        // Translates our quick-check value into ICU's UNORM constant. Indexing assumes our enum
        // runs yes, no, maybe.
        static const long icu_values[] = {UNORM_YES, UNORM_NO, UNORM_MAYBE};
        return icu_values[int(u::nfc_quick_check(c))];
      },
      [](char32_t c) { return icu_int(c, UCHAR_NFC_QUICK_CHECK); }, {});
  expect_same(
      "extended pictographic", [](char32_t c) { return long(u::is_extended_pictographic(c)); },
      [](char32_t c) { return icu_bool(c, UCHAR_EXTENDED_PICTOGRAPHIC); }, {});
  // A name's index here is compared with our enum value, so this order must equal our
  // grapheme_cluster_break numbering.
  static const char* gcb_names[] = {"XX", "CR", "LF", "CN", "EX", "ZWJ", "RI",
                                    "PP", "SM", "L",  "V",  "T",  "LV",  "LVT"};
  expect_same(
      "grapheme cluster break", [](char32_t c) { return long(u::grapheme_cluster_break(c)); },
      [](char32_t c) {
        // Looks up ICU's short name in gcb_names. A name missing from the table yields -1, which
        // never equals our value and so shows up as a difference.
        const std::string n =
            u_getPropertyValueName(UCHAR_GRAPHEME_CLUSTER_BREAK,
                                   icu_int(c, UCHAR_GRAPHEME_CLUSTER_BREAK), U_SHORT_PROPERTY_NAME);
        for (long i = 0; i < long(std::size(gcb_names)); ++i) {
          if (n == gcb_names[i]) return i;
        }
        return -1L;
      },
      kSpacingMarksNowExtend);
}
