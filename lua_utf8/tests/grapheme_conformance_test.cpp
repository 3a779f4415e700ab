// Extended grapheme clusters against Unicode's GraphemeBreakTest.txt (16.0), every boundary,
// the rows of the clusters the module promises, and random mixtures against ICU 72's character
// break iterator.
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grapheme.hpp"
#include "unicode/utf8_text.hpp"

namespace {

// Collects cluster ends by calling grapheme_cluster_end repeatedly. A result that does not
// advance, or that passes the end, records a failure and stops instead of looping. A completed
// walk ends with s.size(), and an empty string gives an empty list.
std::vector<std::size_t> boundaries(const std::string& s, std::size_t from = 0) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < s.size();) {
    const std::size_t end = lua_utf8::grapheme_cluster_end(s, i);
    if (end <= i || end > s.size()) {
      ADD_FAILURE() << "no progress at " << i;
      break;
    }
    out.push_back(end);
    i = end;
  }
  return out;
}

}  // namespace

// In each test line, ÷ marks a break and × marks no break between hex code points. The leading ÷
// is skipped while text is empty, so expected holds only break offsets after text, as boundaries
// returns them.
TEST(GraphemeConformance, GraphemeBreakTestFile) {
  std::ifstream file(LUA_UTF8_TEST_DATA "/GraphemeBreakTest.txt");
  ASSERT_TRUE(file) << "missing " LUA_UTF8_TEST_DATA "/GraphemeBreakTest.txt";
  std::string line;
  int number = 0, cases = 0;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string text;
    std::vector<std::size_t> expected;
    for (std::string w; words >> w;) {
      if (w == "\u00F7") {
        if (!text.empty()) expected.push_back(text.size());
      } else if (w != "\u00D7") {
        lua_utf8::unicode::append_scalar(text, char32_t(std::stoul(w, nullptr, 16)));
      }
    }
    EXPECT_EQ(boundaries(text), expected) << "line " << number << ": " << line;
    ++cases;
  }
  // The count guards against a file that opens but yields few rows.
  EXPECT_GT(cases, 1000);
}

TEST(GraphemeConformance, Rows) {
  struct Case {
    const char* text;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {"e\u0301x", {3, 4}},
      {"\r\n", {2}},
      {"\n\r", {1, 2}},
      {"\U0001F1E6\U0001F1E8", {8}},
      {"\U0001F1E6\U0001F1E8\U0001F1E9", {8, 12}},
      {"\U0001F468\u200D\U0001F469", {11}},
      {"\u0915\u094D\u0937", {9}},
      {"\u1100\u1161\u11A8", {9}},
      {"ab", {1, 2}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(boundaries(c.text), c.ends) << c.text;
  // A start inside a cluster: the text before it is not consulted.
  EXPECT_EQ(boundaries("e\u0301x", 1), (std::vector<std::size_t>{3, 4}));
}

TEST(GraphemeConformance, RandomMixturesAgreeWithIcu) {
  // One or more characters of each Grapheme_Cluster_Break value, Extended_Pictographic and
  // emoji modifiers. No Indic conjunct linker: ICU 72 (Unicode 15.0) predates GB9c, and every
  // character here has the same properties in 15.0 and 16.0.
  const char32_t alphabet[] = {'a',    ' ',    '\r',    '\n',    0x01,    0x00AD,  0x0300,
                               0x0308, 0x200D, 0x1F1E6, 0x1F1E8, 0x0600,  0x0903,  0x1100,
                               0x1161, 0x11A8, 0xAC00,  0xAC01,  0x1F468, 0x2764,  0x1F3FB,
                               0x0915, 0x0937, 0x00E9,  0x200C,  0xFE0F,  0x1F469, 0x4E2D};
  // One iterator is reused across rounds. Each round attaches a UTF-8 UText, so ICU's positions
  // are byte offsets that compare directly with boundaries(s).
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "en", nullptr, 0, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // A fixed seed keeps the 20000 rounds reproducible.
  std::mt19937 random(20250116);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 10);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int k = length(random); k > 0; --k) {
      lua_utf8::unicode::append_scalar(s, alphabet[pick(random)]);
    }
    UText* text = utext_openUTF8(nullptr, s.data(), int64_t(s.size()), &status);
    ubrk_setUText(it, text, &status);
    std::vector<std::size_t> expected;
    // Position 0 from ubrk_first is not recorded, so expected holds only cluster ends, like
    // boundaries.
    ubrk_first(it);
    for (int32_t b; (b = ubrk_next(it)) != UBRK_DONE;) expected.push_back(std::size_t(b));
    utext_close(text);
    // status carries errors from the UText open and the attach, so it is checked only after the
    // text is closed.
    ASSERT_TRUE(U_SUCCESS(status));
    ASSERT_EQ(boundaries(s), expected) << round;
  }
  ubrk_close(it);
}
