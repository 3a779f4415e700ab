/*
 * Checks utf8_lossy, is_valid_utf8 and first_utf8_fault against the same kinds of ill-formed
 * input: bad or stray lead bytes, truncated sequences, overlong forms, surrogates and values above
 * the maximum, including faults after a run of ASCII bytes.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrafel {
namespace {

// The string utf8_lossy puts in place of each ill-formed part.
const std::string R = "\xEF\xBF\xBD";

// A truncated sequence becomes a single R, while for the overlong, surrogate and above-maximum
// cases the expected outputs have one R per byte.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ascii", "plain text", "plain text"},
      {"empty", "", ""},
      {"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"long_ascii_then_valid", "0123456789abcdef\xC3\xA9", "0123456789abcdef\xC3\xA9"},
      {"invalid_lead", "\xFF", R},
      {"lone_continuation", "a\x80z", "a" + R + "z"},
      {"cut_two_byte", "\xC3", R},
      {"cut_three_byte_at_end", "ab\xE2\x82", "ab" + R},
      {"cut_three_byte_then_ascii", "\xE2\x82z", R + "z"},
      {"cut_four_byte", "\xF0\x9F\x98", R},
      {"cut_four_byte_then_valid", "\xF1\x80\x80\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"overlong_two_byte", "\xC0\xAF", R + R},
      {"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above_max", "\xF4\x90\x80\x80", R + R + R + R},
      {"fault_after_eight_ascii_bytes", "01234567\x80", "01234567" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// index is the byte offset of the first ill-formed part and length its byte count, with 0 meaning
// the text ends inside the sequence.
TEST(Utf8, FirstFaultGivesWhereAndHowLong) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::size_t> index;
    std::size_t length;  // 0: the text ends inside the sequence
  };
  const std::vector<Case> cases = {
      {"valid", "caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, 0},
      {"stray_byte", "abc\xFF", 3, 1},
      {"bad_second_byte", "\xE2(\xAC", 0, 1},
      {"bad_third_byte", "x\xE2\x82(", 1, 2},
      {"bad_fourth_byte", "\xF0\x9F\x98(", 0, 3},
      {"ends_inside", "ab\xF0\x9F\x98", 2, 0},
      {"lead_alone_at_end", "ab\xE2", 2, 0},
      {"past_eight_byte_block", "0123456789\xC0\xAF", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fault = first_utf8_fault(c.in);
    // Valid text must give no fault at all, not a fault of length 0.
    ASSERT_EQ(fault.has_value(), c.index.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->index, *c.index);
    EXPECT_EQ(fault->length, c.length);
  }
}

}  // namespace
}  // namespace ostrafel
