// The codec against a reference written from the Unicode definition of UTF-8 (the bit
// distribution of Table 3-6, scalar values only, shortest form), over every sequence of up to
// three bytes and every four-byte sequence that begins with F0 to F4.
#include <gtest/gtest.h>

#include <string>

#include "utf8.hpp"

namespace lua_utf8 {
namespace {

// The first character of b[0..n) by the definition: its length, or 0 when ill-formed.
int reference_first(const unsigned char* b, int n, std::uint32_t& cp) {
  // kMask[k] selects the lead-byte bits that mark a k-byte form, and kBits[k] is their required
  // value. For example, 0xE2 & 0xF0 equals 0xE0, so it passes at k = 3.
  static constexpr unsigned char kMask[5] = {0, 0x80, 0xE0, 0xF0, 0xF8};
  static constexpr unsigned char kBits[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  // The first matching k decides the length. k never exceeds n, so a lead byte that needs more
  // bytes than remain matches nothing and the function returns 0.
  for (int k = 1; k <= 4 && k <= n; ++k) {
    if ((b[0] & kMask[k]) != kBits[k]) continue;
    // The payload is the bits below the pattern: 0xE2 & 0x0F gives 2 for a three-byte form.
    std::uint32_t v = b[0] & static_cast<unsigned char>(~kMask[k]);
    bool ok = true;
    // A bad continuation byte only clears ok. The loop still finishes, and the whole form is
    // rejected after it.
    for (int t = 1; t < k; ++t) {
      if ((b[t] & 0xC0) != 0x80) ok = false;
      v = (v << 6) | (b[t] & 0x3F);
    }
    if (!ok) return 0;
    // E0 80 80 decodes to 0, whose shortest form is one byte, not three, so it is rejected. The
    // range and surrogate tests reject values above U+10FFFF and from D800 to DFFF.
    const int shortest = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    if (shortest != k || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return k;
  }
  // Bytes F8 to FF and lone continuation bytes 80 to BF match no pattern at all.
  return 0;
}

// Decodes character after character and fails at the first ill-formed one. An empty input is
// valid.
bool reference_valid(const unsigned char* b, int n) {
  int i = 0;
  while (i < n) {
    std::uint32_t cp;
    const int k = reference_first(b + i, n - i, cp);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

// Compares the strict decoder's length, utf8_is_valid, and, only when the reference accepts, the
// decoded code point. The hex dump is built only on a mismatch.
void check(const unsigned char* b, int n) {
  const std::string_view s(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  std::uint32_t want = 0, got = 0;
  const int want_len = reference_first(b, n, want);
  const int got_len = decode_at(s, 0, true, got);
  const bool valid = utf8_is_valid(s);
  if (got_len != want_len || (want_len && got != want) || valid != reference_valid(b, n)) {
    std::string hex;
    for (int i = 0; i < n; ++i)
      hex += "0123456789ABCDEF"[b[i] >> 4], hex += "0123456789ABCDEF"[b[i] & 15];
    FAIL() << "bytes " << hex << ": decoder " << got_len << "/" << got << ", reference " << want_len
           << "/" << want << ", valid " << valid;
  }
}

// The nested loops check b[0..1), b[0..2) and b[0..3) as each byte is set. This covers every one-,
// two- and three-byte sequence, over 16.8 million in all.
TEST(Utf8Codec, StrictDecoderMatchesTheDefinitionExhaustively) {
  unsigned char b[4];
  for (int x = 0; x < 256; ++x) {
    b[0] = static_cast<unsigned char>(x);
    check(b, 1);
    for (int y = 0; y < 256; ++y) {
      b[1] = static_cast<unsigned char>(y);
      check(b, 2);
      for (int z = 0; z < 256; ++z) {
        b[2] = static_cast<unsigned char>(z);
        check(b, 3);
      }
    }
  }
  // Lead bytes F0 to F4 give 5 × 2^24 four-byte cases. The loop returns at the first failure so
  // one mistake does not report millions.
  for (int x = 0xF0; x <= 0xF4; ++x)
    for (int y = 0; y < 256; ++y)
      for (int z = 0; z < 256; ++z)
        for (int w = 0; w < 256; ++w) {
          b[0] = static_cast<unsigned char>(x);
          b[1] = static_cast<unsigned char>(y);
          b[2] = static_cast<unsigned char>(z);
          b[3] = static_cast<unsigned char>(w);
          check(b, 4);
          if (::testing::Test::HasFailure()) return;
        }
}

// Well-formedness of longer strings, where the sixteen-byte path runs: every two-byte
// sequence and random three- and four-byte sequences at every offset inside ASCII, and random
// mixes of valid characters and stray bytes.
TEST(Utf8Codec, ValidationOfLongStringsMatchesTheDefinition) {
  // utf8_count_strict is expected to return a value exactly when the string is ill-formed, which
  // is the opposite of the validator's result.
  auto expect_same = [](const std::string& s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const bool want = reference_valid(b, static_cast<int>(s.size()));
    ASSERT_EQ(utf8_is_valid(s), want) << ::testing::PrintToString(s);
    std::uint64_t count = 0;
    ASSERT_EQ(utf8_count_strict(s, 0, s.size(), count).has_value(), !want);
  };
  std::uint32_t seed = 7;
  // A linear congruential generator with a fixed seed keeps the random cases the same on every
  // run. The low eight bits are dropped.
  auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  // Offsets 0 to 33 inside a 40-byte run of 'x' put the injected bytes at every position within
  // and across the sixteen-byte blocks.
  for (int offset = 0; offset < 34; ++offset) {
    std::string s(40, 'x');
    for (int x = 0x80; x < 256; ++x)
      for (int y = 0; y < 256; ++y) {
        s[offset] = static_cast<char>(x);
        s[offset + 1] = static_cast<char>(y);
        expect_same(s);
      }
    for (int k = 0; k < 20000; ++k) {
      std::string t(40, 'x');
      const int len = 3 + static_cast<int>(rnd() % 2);
      // Leads E0 to EF make three-byte forms and F0 to F7 make four-byte forms, so the never-valid
      // leads F5 to F7 also appear.
      const int lead = static_cast<int>(len == 3 ? 0xE0 + rnd() % 16 : 0xF0 + rnd() % 8);
      t[offset] = static_cast<char>(lead);
      for (int q = 1; q < len && offset + q < 40; ++q)
        t[offset + q] = static_cast<char>(0x80 + rnd() % 64 - (rnd() % 8 == 0 ? 0x40 : 0));
      expect_same(t);
      // Cutting at offset + 2 leaves a three- or four-byte form truncated at the string's end.
      expect_same(t.substr(0, static_cast<std::size_t>(offset) + 2));
    }
  }
  // The first seven pieces are well-formed and the last eight are not, so a clean string draws
  // only from the first seven.
  const char* pieces[] = {"a",
                          "\xC3\xA9",
                          "\xE2\x82\xAC",
                          "\xF0\x9F\x98\x80",
                          "\xED\x9F\xBF",
                          "\xEE\x80\x80",
                          "\xF4\x8F\xBF\xBF",
                          "\x80",
                          "\xFF",
                          "\xC3",
                          "\xE2\x82",
                          "\xF4\x90\x80\x80",
                          "\xED\xA0\x80",
                          "\xC0\x80",
                          "\xE0\x80\x80"};
  for (int k = 0; k < 200000; ++k) {
    std::string s;
    const int n = static_cast<int>(rnd() % 60);
    const bool clean = rnd() % 2 == 0;
    for (int q = 0; q < n; ++q) s += pieces[rnd() % (clean ? 7 : 15)];
    expect_same(s);
  }
}

// One input and the code point expected from strict and from lax decoding, or kFails.
struct DecodeCase {
  const char* bytes;
  std::uint32_t strict;  // kFails when strict decoding fails
  std::uint32_t lax;
};
// kFails lies above 0x7FFFFFFF, the largest value lax decoding can produce, so it cannot be
// mistaken for a decoded value.
constexpr std::uint32_t kFails = 0xFFFFFFFF;

// Lax decoding accepts surrogates, values beyond U+10FFFF and five- and six-byte forms. It still
// rejects overlongs, FE, FF, stray continuation bytes and truncation.
TEST(Utf8Codec, StrictAndLaxForms) {
  const DecodeCase cases[] = {
      {"\xC0\x80", kFails, kFails},                      // overlong NUL
      {"\xE0\x9F\xBF", kFails, kFails},                  // overlong
      {"\xED\xA0\x80", kFails, 0xD800},                  // surrogate
      {"\xF4\x90\x80\x80", kFails, 0x110000},            // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", kFails, 0x200000},        // five bytes
      {"\xFC\x84\x80\x80\x80\x80", kFails, 0x4000000},   // six bytes
      {"\xFD\xBF\xBF\xBF\xBF\xBF", kFails, 0x7FFFFFFF},  // the largest extended value
      {"\xFE", kFails, kFails},
      {"\xFF", kFails, kFails},
      {"\x80", kFails, kFails},      // lone continuation
      {"\xE2\x82", kFails, kFails},  // truncated at the end
      {"\xE2\x41", kFails, kFails},  // broken by a non-continuation byte
      {"\xF0\x9F\x98\x80", 0x1F600, 0x1F600},
      {"\xC3\xA9", 0xE9, 0xE9},
  };
  for (const DecodeCase& c : cases) {
    const std::string_view s(c.bytes);
    for (bool strict : {true, false}) {
      // Each input holds exactly one character, so a successful decode must leave offset at
      // s.size().
      Utf8Decoder d{s, 0, s.size(), strict};
      const DecodeStep step = d.next();
      const std::uint32_t want = strict ? c.strict : c.lax;
      SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << " strict " << strict);
      if (want == kFails) {
        EXPECT_EQ(step.kind, DecodeStep::Failure);
        EXPECT_EQ(step.offset, 0u);
        EXPECT_EQ(d.next().kind, DecodeStep::End);  // a failed decoder stays exhausted
      } else {
        EXPECT_EQ(step.kind, DecodeStep::Char);
        EXPECT_EQ(step.cp, want);
        EXPECT_EQ(d.offset, s.size());
      }
    }
  }
}

// An end of 1 falls inside the three-byte euro sign. next() still decodes all three bytes, and the
// following call reports End without reaching '!'.
TEST(Utf8Codec, DecoderEndInsideACharacterReadsItWhole) {
  const std::string_view s = "\xE2\x82\xAC!";
  Utf8Decoder d{s, 0, 1, true};
  const DecodeStep step = d.next();
  EXPECT_EQ(step.kind, DecodeStep::Char);
  EXPECT_EQ(step.cp, 0x20ACu);
  EXPECT_EQ(d.next().kind, DecodeStep::End);
}

// On success, offset is where the last character starts. On failure, it is the stray continuation
// byte: 1 behind 'A', and 0 when nothing precedes it.
TEST(Utf8Codec, DecodeLast) {
  const std::string_view euro = "a\xE2\x82\xAC";
  auto r = utf8_decode_last(euro, 0, 4, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 1u);
  EXPECT_EQ(r.cp, 0x20ACu);
  r = utf8_decode_last(euro, 0, 3, true);  // the character found reaches past end
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 1u);
  r = utf8_decode_last(euro, 0, 1, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.cp, 0x61u);
  r = utf8_decode_last("A\x80", 0, 2, true);  // a stray continuation byte behind A
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.offset, 1u);
  r = utf8_decode_last("\x80", 0, 1, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.offset, 0u);
}

// The rows are the largest value of each length and the first of the next, plus a surrogate. Each
// must also decode back to itself under lax decoding.
TEST(Utf8Codec, EncodeBoundaries) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    utf8_encode(cp, out);
    EXPECT_EQ(out, bytes) << std::hex << cp;
    std::uint32_t back = 0;
    EXPECT_EQ(decode_at(out, 0, false, back), static_cast<int>(out.size()));
    EXPECT_EQ(back, cp);
  }
  // Zero encodes as a single NUL byte, not as C0 80. It is compared as a std::string because a
  // const char* would stop at the NUL.
  EXPECT_EQ(std::string(1, '\0'), [] {
    std::string o;
    utf8_encode(0, o);
    return o;
  }());
}

// utf8_next_chunk returns the end of the well-formed run from at and the length of the ill-formed
// unit after it. Resuming past that unit splits the input into alternating runs and units.
TEST(Utf8Codec, ChunksUseMaximalSubparts) {
  // Each row: input, then the pieces as "run|unit" joined by spaces.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ab", "ab|"},
      {"a\xFF\xFE"
       "b",
       "a|\xFF |\xFE b|"},
      {"a\xE0\x80"
       "b",
       "a|\xE0 |\x80 b|"},                    // E0 80: E0 alone, then a lone 80
      {"a\xF0\x9F\x98", "a|\xF0\x9F\x98"},    // truncated four-byte form: one unit
      {"\xED\xA0\x80", "|\xED |\xA0 |\x80"},  // surrogate: three units
      {"\xC2", "|\xC2"},
  };
  for (const auto& [input, want] : cases) {
    std::string got;
    std::size_t at = 0;
    while (at < input.size()) {
      const Chunk c = utf8_next_chunk(input, at);
      if (!got.empty()) got += ' ';
      got.append(input.substr(at, c.valid_end - at));
      got += '|';
      got.append(input.substr(c.valid_end, c.invalid_len));
      at = c.valid_end + c.invalid_len;
    }
    EXPECT_EQ(got, want);
  }
  // Invalid units after valid runs of every length up to a few windows, with characters of every
  // length at the run's end: each piece ends where the first ill-formed byte of its rest is.
  const std::string_view tails[] = {"\xFF", "\x80", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80"};
  const std::string_view chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // Characters are chosen by (k * 5 + run) % 4, so runs end on characters of different lengths. A
  // run may overshoot its target by up to three bytes, which is why valid is taken from s.size().
  for (std::size_t run = 0; run < 300; ++run) {
    for (const std::string_view tail : tails) {
      std::string s;
      for (std::size_t k = 0; s.size() < run; ++k) s += chars[(k * 5 + run) % 4];
      const std::size_t valid = s.size();
      s += tail;
      s += "z";
      // The trailing 'z' means the tail is followed by ASCII, so invalid_len has to stop at the
      // maximal subpart rather than run to the string's end.
      const Chunk c = utf8_next_chunk(s, 0);
      ASSERT_EQ(c.valid_end, valid) << run;
      ASSERT_EQ(c.invalid_len, utf8_maximal_subpart(s, valid).length) << run;
    }
  }
}

// Takes 1-based character indices, with negatives counting from the end. For 'a' followed by é, i
// = 2 starts at byte 1 and j = 2 ends at byte 3. Indices past either end clamp, and i > j gives a
// start after the end.
TEST(Utf8Codec, CharRangeToByteRange) {
  const std::string_view s = "a\xC3\xA9";
  struct Row {
    std::int64_t i, j;
    std::uint64_t start, end;
  };
  const Row rows[] = {{1, -1, 0, 3},
                      {2, 2, 1, 3},
                      {-1, -1, 1, 3},
                      {0, 1, 0, 1},
                      {3, 5, 3, 3},
                      {-5, 1, 0, 1},
                      {INT64_MIN, INT64_MAX, 0, 3},
                      {INT64_MAX, INT64_MIN, 3, 0}};
  for (const Row& r : rows) {
    const ByteRange got = char_range_to_byte_range(s, r.i, r.j);
    EXPECT_EQ(got.start, r.start) << r.i << "," << r.j;
    EXPECT_EQ(got.end, r.end) << r.i << "," << r.j;
  }
}

// The walks and ranges against the step-by-step definition, on strings whose lengths straddle the
// sixteen-byte blocks of the fast walk, with continuation runs at block edges and at the start.
TEST(Utf8Codec, WalksMatchSingleStepsAcrossBlocks) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80", "\x80"};
  // The reference walk treats a step that does not advance as the end of the string and counts it
  // as failure.
  auto step = [](std::string_view s, std::uint64_t p) { return next_boundary(s, p); };
  for (std::size_t len_goal = 0; len_goal <= 40; ++len_goal) {
    for (std::size_t seed = 0; seed < 5; ++seed) {
      std::string s;
      // k = k * 7 + 3 varies the order of pieces. The lone 0x80 piece creates continuation runs,
      // including at the very start.
      for (std::size_t k = seed; s.size() < len_goal; k = k * 7 + 3) s += pieces[k % 5];
      for (std::uint64_t p0 = 0; p0 <= s.size(); ++p0) {
        // k runs two past the byte count so that walks overrunning the end are checked as
        // failures.
        for (std::uint64_t k = 0; k <= s.size() + 2; ++k) {
          std::uint64_t want = p0;
          bool want_ok = true;
          for (std::uint64_t t = 0; t < k; ++t) {
            const std::uint64_t q = step(s, want);
            if (q == want) {
              want_ok = false;
              break;
            }
            want = q;
          }
          std::uint64_t got = p0;
          const bool ok = walk_forward(s, got, k);
          ASSERT_EQ(ok, want_ok) << s.size() << " " << p0 << " " << k;
          if (want_ok) {
            ASSERT_EQ(got, want) << s.size() << " " << p0 << " " << k;
          }
        }
      }
      // Positive ranges are found in one scan: the same as walking from offset 0 for each end.
      for (std::int64_t i = 1; i <= static_cast<std::int64_t>(s.size()) + 2; ++i) {
        std::uint64_t b = 0;
        // A start character beyond the last one maps to s.size().
        const std::uint64_t want_start =
            walk_forward(s, b, static_cast<std::uint64_t>(i) - 1) ? b : s.size();
        for (std::int64_t j = i; j <= static_cast<std::int64_t>(s.size()) + 2; ++j) {
          std::uint64_t e = 0;
          const bool reached = walk_forward(s, e, static_cast<std::uint64_t>(j) - 1);
          // The end of character j is found by walking j - 1 steps and then taking one more
          // boundary.
          const std::uint64_t want_end = reached ? next_boundary(s, e) : s.size();
          const ByteRange got = char_range_to_byte_range(s, i, j);
          ASSERT_EQ(got.start, want_start) << s.size() << " " << i << " " << j;
          ASSERT_EQ(got.end, want_end) << s.size() << " " << i << " " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lua_utf8
