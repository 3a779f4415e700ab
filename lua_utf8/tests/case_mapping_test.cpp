// Simple case mapping and caseless comparison: the characters whose simple mappings differ from
// the full ones or from each other, strings whose byte length changes, and the comparison order.
#include <string>

#include <gtest/gtest.h>

#include "case.hpp"

using lua_utf8::CaseMapping;

// Each mapping is one-to-one. So upper of U+00DF stays U+00DF instead of becoming SS, and U+1E9E
// both lowers and folds to U+00DF.
TEST(CaseMapping, CodePoints) {
  struct Case {
    CaseMapping mapping;
    char32_t in, out;
  };
  // U+01C6 is the row where title and upper differ (U+01C5 against U+01C4). Final sigma U+03C2 and
  // capital U+03A3 both fold to U+03C3.
  const Case cases[] = {
      {CaseMapping::Lower, 'A', 'a'},        {CaseMapping::Upper, 'a', 'A'},
      {CaseMapping::Fold, 'I', 'i'},         {CaseMapping::Fold, 0x130, 0x130},
      {CaseMapping::Lower, 0x130, 'i'},      {CaseMapping::Upper, 0xDF, 0xDF},
      {CaseMapping::Fold, 0xDF, 0xDF},       {CaseMapping::Fold, 0x1E9E, 0xDF},
      {CaseMapping::Lower, 0x1E9E, 0xDF},    {CaseMapping::Title, 0x1C6, 0x1C5},
      {CaseMapping::Upper, 0x1C6, 0x1C4},    {CaseMapping::Title, 'q', 'Q'},
      {CaseMapping::Upper, 0x131, 'I'},      {CaseMapping::Lower, 0x23A, 0x2C65},
      {CaseMapping::Fold, 0x3A3, 0x3C3},     {CaseMapping::Fold, 0x3C2, 0x3C3},
      {CaseMapping::Upper, 0x3C2, 0x3A3},    {CaseMapping::Lower, 0, 0},
      {CaseMapping::Fold, 0x10400, 0x10428}, {CaseMapping::Upper, 0x4E2D, 0x4E2D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsigned(lua_utf8::map_case(c.mapping, c.in)), unsigned(c.out))
        << "mapping " << int(c.mapping) << " of " << std::hex << unsigned(c.in);
  }
}

TEST(CaseMapping, Strings) {
  struct Case {
    CaseMapping mapping;
    std::string in, out;
  };
  // Title maps every character on its own to its titlecase form, so every letter of a phrase is
  // capitalized, not only the first of each word.
  const Case cases[] = {
      {CaseMapping::Lower, "", ""},
      {CaseMapping::Title, "the quick brown fox", "THE QUICK BROWN FOX"},
      {CaseMapping::Upper, "\u0131", "I"},                                 // two bytes become one
      {CaseMapping::Lower, "\u023A\u023A\u023Ax", "\u2C65\u2C65\u2C65x"},  // two become three
      {CaseMapping::Lower, "\u1E9E", "\u00DF"},
      {CaseMapping::Fold, std::string("A\0B", 3), std::string("a\0b", 3)},
      {CaseMapping::Upper, "stra\u00DFe \u0434\u043E\u043C", "STRA\u00DFE \u0414\u041E\u041C"},
      {CaseMapping::Lower, "65", "65"},
  };
  for (const auto& c : cases) EXPECT_EQ(lua_utf8::map_case(c.mapping, c.in), c.out) << c.in;
  // Growth beyond the first allocation, many times over.
  std::string many, lowered;
  // Ten thousand two-byte U+023A become three-byte U+2C65, so 20000 input bytes become 30000
  // output bytes.
  for (int i = 0; i < 10000; ++i) {
    many += "\u023A";
    lowered += "\u2C65";
  }
  EXPECT_EQ(lua_utf8::map_case(CaseMapping::Lower, many), lowered);
}

// Strings are compared code point by code point after simple folding, then by length. 'I' folds to
// 0x69, which is below dotless i at 0x131, giving -1. e plus a combining acute (0x65) sorts before
// precomposed é (0xE9) because nothing is normalized first.
TEST(CaseMapping, CaselessCompare) {
  struct Case {
    std::string a, b;
    int result;
  };
  const Case cases[] = {
      {"Hello World", "hELLO wORLD", 0},
      {"abc", "ABD", -1},
      {"b", "A", 1},
      {"a", "", 1},
      {"", "a", -1},
      {"", "", 0},
      {"ab", "ABC", -1},
      {"\u00DF", "ss", 1},
      {"\u1E9E", "\u00DF", 0},
      {"I", "\u0131", -1},
      {"e\u0301", "\u00E9", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lua_utf8::caseless_compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

TEST(CaseMapping, AsciiAgreesWithTheByteTable) {
  // Every ASCII byte in every position of an eight-byte word, for each mapping.
  std::string all;
  // Since 128 is a multiple of eight, pass rep puts byte value v at indices congruent to v - rep
  // modulo eight. Passes 0 to 7 therefore place every byte at every residue, and the ninth adds
  // one more block.
  for (int rep = 0; rep < 9; ++rep) {
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>((c + rep) % 128));
  }
  for (auto m : {CaseMapping::Lower, CaseMapping::Upper, CaseMapping::Title, CaseMapping::Fold}) {
    std::string expected;
    for (char c : all) expected.push_back(static_cast<char>(lua_utf8::map_case(m, char32_t(c))));
    EXPECT_EQ(lua_utf8::map_case(m, all), expected);
    // Because ASCII maps to ASCII, the check through substr passes only when n equals the input
    // length. The four spare bytes are never compared.
    std::string buf(all.size() + 4, '\0');
    auto n = lua_utf8::map_case_into(m, all, buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), expected);
  }
}
