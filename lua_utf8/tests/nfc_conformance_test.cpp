// Normalization Form C against Unicode's NormalizationTest.txt (16.0), every column rule, and
// the agreement of the quick-check path (is_nfc) with the full one (to_nfc), well-formedness
// against ICU's UTF-8 conversion, and random mixtures against ICU's normalizer.
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "normalize.hpp"
#include "unicode/utf8_text.hpp"

namespace {

std::string utf8_of(const std::string& hex_list) {
  std::istringstream in(hex_list);
  std::string out, word;
  while (in >> word) lua_utf8::unicode::append_scalar(out, char32_t(std::stoul(word, nullptr, 16)));
  return out;
}

std::string bytes_hex(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char b : s) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::snprintf(buf, sizeof buf, "%04X ", unsigned(lua_utf8::unicode::decode_valid(s, i)));
    out += buf;
  }
  return out;
}

void expect_nfc(const std::string& source, const std::string& expected, int line) {
  const std::string got = lua_utf8::to_nfc(source);
  EXPECT_EQ(hex(got), hex(expected)) << "line " << line << ", source " << hex(source);
  EXPECT_EQ(lua_utf8::is_nfc(source), got == source) << "line " << line << ", " << hex(source);
  const auto converted = lua_utf8::utf8_to_nfc(source);
  EXPECT_EQ(converted->unchanged ? source : converted->nfc, got) << "line " << line;
}

}  // namespace

TEST(NfcConformance, NormalizationTestFile) {
  std::ifstream file(LUA_UTF8_TEST_DATA "/NormalizationTest.txt");
  ASSERT_TRUE(file) << "missing " LUA_UTF8_TEST_DATA "/NormalizationTest.txt";
  std::string line;
  int number = 0, cases = 0;
  std::string part;
  std::set<char32_t> part1;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      part = line;
      continue;
    }
    std::vector<std::string> col;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ';');) col.push_back(utf8_of(f));
    ASSERT_GE(col.size(), 5u) << "line " << number;
    // c2 == NFC(c1) == NFC(c2) == NFC(c3); c4 == NFC(c4) == NFC(c5)
    expect_nfc(col[0], col[1], number);
    expect_nfc(col[1], col[1], number);
    expect_nfc(col[2], col[1], number);
    expect_nfc(col[3], col[3], number);
    expect_nfc(col[4], col[3], number);
    if (part == "@Part1") {
      std::size_t i = 0;
      part1.insert(lua_utf8::unicode::decode_valid(col[0], i));
    }
    ++cases;
    if (HasFailure() && cases > 50) return;
  }
  EXPECT_GT(cases, 19000);
  ASSERT_GT(part1.size(), 10000u);
  // Every code point not listed in the @Part1 section of the file is its own NFC.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || part1.contains(c)) continue;
    std::string s;
    lua_utf8::unicode::append_scalar(s, c);
    ASSERT_TRUE(lua_utf8::is_nfc(s)) << std::hex << unsigned(c);
    ASSERT_EQ(lua_utf8::to_nfc(s), s) << std::hex << unsigned(c);
  }
}

TEST(NfcConformance, CasesOfTheFunctions) {
  struct Case {
    const char* source;
    const char* nfc;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\u00E9", "\u00E9"},
      {"e\u0301", "\u00E9"},
      {"\u212B", "\u00C5"},
      {"A\u0301\u0323", "\u1EA0\u0301"},
      {"A\u0323\u0301", "\u1EA0\u0301"},
      {"\u1100\u1161", "\uAC00"},
      {"\u1100\u1161\u11A8", "\uAC01"},
      {"\uAC00\u11A8", "\uAC01"},
      // Text before and after the changed part is kept.
      {"abc\u00E9e\u0301xyz", "abc\u00E9\u00E9xyz"},
      // A mark that starts the text has no starter to compose with.
      {"\u0301e", "\u0301e"},
      // Blocked: a mark of the same class between the starter and the second mark.
      {"a\u0301\u0301", "\u00E1\u0301"},
      // U+0958 is excluded from composition.
      {"\u0915\u093C", "\u0915\u093C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(lua_utf8::to_nfc(c.source)), hex(c.nfc)) << hex(c.source);
    EXPECT_EQ(lua_utf8::is_nfc(c.source), std::string(c.source) == c.nfc) << hex(c.source);
  }
}

TEST(NfcConformance, LongRunOfMarksStaysOrdered) {
  // 100000 marks of alternating classes: the reordering must be stable and not quadratic.
  std::string s = "a";
  for (int i = 0; i < 50000; ++i) s += "\u0301\u0323";
  const std::string nfc = lua_utf8::to_nfc(s);
  std::string expected = "\u1EA1";
  for (int i = 0; i < 49999; ++i) expected += "\u0323";
  for (int i = 0; i < 50000; ++i) expected += "\u0301";
  EXPECT_EQ(nfc, expected);
  EXPECT_FALSE(lua_utf8::is_nfc(s));
  EXPECT_TRUE(lua_utf8::is_nfc(nfc));
}

TEST(NfcConformance, IllFormedBytesAreRefused) {
  // ICU's UTF-8 conversion is the reference for well-formedness: every sequence of one and two
  // bytes, and of three and four bytes whose later bytes vary over the interesting values.
  auto icu_valid = [](const std::string& s) {
    UChar buf[16];
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buf, 16, &len, s.data(), static_cast<int32_t>(s.size()), &status);
    return U_SUCCESS(status);
  };
  const unsigned tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (unsigned a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, char(a)));
    for (unsigned b = 0; b < 256; ++b) {
      inputs.push_back({char(a), char(b)});
      if (a < 0xE0) continue;
      for (unsigned c : tails) {
        inputs.push_back({char(a), char(b), char(c)});
        if (a >= 0xF0) {
          for (unsigned d : tails) inputs.push_back({char(a), char(b), char(c), char(d)});
        }
      }
    }
  }
  for (const std::string& bytes : inputs) {
    for (const std::string& s : {bytes, "e\u0301" + bytes}) {
      const auto nfc = lua_utf8::utf8_is_nfc(s);
      ASSERT_EQ(nfc.has_value(), icu_valid(s)) << bytes_hex(s);
      const auto converted = lua_utf8::utf8_to_nfc(s);
      ASSERT_EQ(converted.has_value(), nfc.has_value()) << bytes_hex(s);
      if (!nfc) continue;
      const std::string expected = lua_utf8::to_nfc(s);
      ASSERT_EQ(*nfc, expected == s);
      ASSERT_EQ(converted->unchanged, *nfc);
      if (!*nfc) {
        ASSERT_EQ(converted->nfc, expected);
      }
    }
  }
}

TEST(NfcConformance, RandomMixturesAgreeWithIcu) {
  // Short random mixtures of starters, marks of several classes, Hangul jamo and syllables,
  // singletons and excluded composites, against ICU 72's NFC. Every character here was
  // assigned, with the same normalization data, before Unicode 15.0.
  const char32_t alphabet[] = {
      'a',    'e',    'o',    'A',    'S',    0x00C5, 0x00E9, 0x01FA, 0x0300, 0x0301,
      0x0308, 0x0323, 0x0327, 0x0328, 0x031B, 0x0344, 0x0345, 0x0334, 0x05B0, 0x0F71,
      0x0F72, 0x0F73, 0x0F80, 0x0915, 0x093C, 0x0958, 0x09C7, 0x09BE, 0x1100, 0x1161,
      0x11A8, 0x11C2, 0xAC00, 0xAC01, 0xD7A3, 0x212B, 0x2126, 0x1E0A, 0x1E9B, 0x03B9,
      0x0391, 0x1F00, 0x3099, 0x304B, 0x30AB, 0x0CC6, 0x0CC2, 0x0CD5, 0x1B05, 0x1B35};
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* icu = unorm2_getNFCInstance(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::mt19937 random(20250116);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    std::u32string cps;
    for (int k = length(random); k > 0; --k) cps.push_back(alphabet[pick(random)]);
    for (char32_t c : cps) lua_utf8::unicode::append_scalar(s, c);
    UChar in[64], out[128];
    int32_t in_len = 0;
    status = U_ZERO_ERROR;
    u_strFromUTF8(in, 64, &in_len, s.data(), int32_t(s.size()), &status);
    const int32_t out_len = unorm2_normalize(icu, in, in_len, out, 128, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    char expected[512];
    int32_t expected_len = 0;
    u_strToUTF8(expected, 512, &expected_len, out, out_len, &status);
    const std::string nfc = lua_utf8::to_nfc(s);
    ASSERT_EQ(hex(nfc), hex(std::string(expected, expected_len))) << hex(s);
    ASSERT_EQ(lua_utf8::is_nfc(s), nfc == s) << hex(s);
  }
}
