// width, widthindex and widthlimit called from Lua: the width rule, byte ranges, the walks, the
// messages, and saturation at the ends of the 64-bit range.
#include "ucd_lua_fixture.hpp"

using WidthLua = UcdLua;

// Each row pairs a Lua expression with its expected result text. In the code-point form, the
// second argument is the width given to 0xA1 (1 by default). A third argument of 1 raises 0x300
// from 0 to 1. Surrogates, negatives, values past 0x10FFFF and 2^32 + 65 all give 1 rather than an
// error. Width arguments convert like Lua integers: 2.9 and '2' both give 2, and nil keeps the
// default. A code point of 1.5 is refused.
TEST_F(WidthLua, CodePoints) {
  expect_rows({
      {"u.width(65), u.width(0x4E2D), u.width(0x1F600), u.width(0xFF21), u.width(0x3000)",
       "1,2,2,2,2"},
      {"u.width(0xA1), u.width(0xA1, 2), u.width(0x300), u.width(0x300, 1, 1)", "1,2,0,1"},
      {"u.width(0xAD), u.width(0x200B), u.width(0xFE0F), u.width(0xA), u.width(0)", "0,0,0,1,1"},
      {"u.width(0xD800), u.width(-1), u.width(0x110000), u.width(2^32 + 65)", "1,1,1,1"},
      {"u.width(0xA1, 2.9), u.width(0xA1, '2'), u.width(0xA1, nil, 5)", "2,2,1"},
      {"u.width(0xA1, true)",
       "error: error converting Lua boolean to i64 (expected number or string coercible to "
       "number)"},
      {"u.width(0xA1, 2^64)", "error: error converting Lua number to i64 (out of range)"},
      {"u.width()", "error: runtime error: expected string or integer"},
      {"u.width(nil)", "error: runtime error: number/string expected, got nil"},
      {"u.width({})", "error: runtime error: number/string expected, got table"},
      {"u.width(1.5)", "error: runtime error: number/string expected, got number"},
  });
}

TEST_F(WidthLua, Strings) {
  // zw holds two wide characters of three bytes each, at bytes 1-3 and 4-6: 6 bytes and 4 columns
  // in all.
  const std::string zw = "'\\u{4E2D}\\u{6587}'";
  expect_rows({
      {"u.width('abc'), u.width('\\u{4E2D}\\u{6587}ab'), u.width('e\\u{301}'), u.width('')",
       "3,6,1,0"},
      {"u.width('\\u{A1}', 1, -1, 2), u.width('\\u{301}', 1, -1, 1, 3)", "2,3"},
  });
  // Each row is the byte range after zw. Starting at 4 or at -3 (the same byte) counts only the
  // second character. Starting at 7, just past the end, counts nothing, as does the empty range
  // 3..2. Byte 2 lies inside the first character, while 0 and 8 lie outside the string.
  const std::pair<std::string, std::string> rows[] = {
      {"1, 1", "2"},
      {"4", "2"},
      {"-3", "2"},
      {"7", "0"},
      {"3, 2", "0"},
      {"2", "error: runtime error: invalid UTF-8 codepoint"},
      {"8", "error: bad argument #2 to `width`: runtime error: initial position out of bounds"},
      {"1, 7", "error: bad argument #3 to `width`: runtime error: final position out of bounds"},
      {"0", "error: bad argument #2 to `width`: runtime error: initial position out of bounds"},
  };
  for (const auto& [args, expected] : rows) {
    EXPECT_EQ(eval("u.width(" + zw + ", " + args + ")"), expected) << args;
  }
  // Malformed bytes after the examined part are not read.
  expect_rows({{"u.width('ab\\xFF', 1, 2)", "2"},
               {"u.width('a\\xFF')", "error: runtime error: invalid UTF-8 codepoint"}});
}

TEST_F(WidthLua, WidthIndex) {
  expect_rows({
      {"u.widthindex('abc', 2)", "2,1,1"},
      {"u.widthindex('abc', 0)", "1,0,1"},
      {"u.widthindex('abc', 4)", "3"},
      {"u.widthindex('\\u{4E2D}\\u{6587}', 3)", "2,1,2"},
      {"u.widthindex('\\u{4E2D}\\u{6587}', 4)", "2,2,2"},
      {"u.widthindex('\\u{4E2D}\\u{6587}', 5)", "2"},
      {"u.widthindex('', 1)", "0"},
      {"u.widthindex('abc', 1, 3, 2)", "0"},
      {"u.widthindex('a\\u{301}b', 2)", "3,1,1"},
      {"u.widthindex('abc', 2, 2)", "2,1,1"},
      {"u.widthindex('abc')",
       "error: bad argument #2: error converting Lua nil to i64 (expected number or string "
       "coercible to number)"},
      {"u.widthindex('abc', 1, 5)",
       "error: bad argument #3 to `widthindex`: runtime error: initial position out of bounds"},
      {"u.widthindex('abc', 1, 1, 4)",
       "error: bad argument #4 to `widthindex`: runtime error: final position out of bounds"},
      {"u.widthindex('abc', 1, 1, 3, true)",
       "error: bad argument #5: error converting Lua boolean to i64 (expected number or string "
       "coercible to number)"},
  });
}

// widthlimit returns a byte position and the unspent budget. A positive budget walks from the
// front and gives the last byte kept: 3 columns of the two wide characters keep bytes 1-3 and
// leave 1. A negative budget walks from the back and gives the first byte kept, and the remainder
// keeps the sign: -3 starts at byte 4 and leaves -1.
TEST_F(WidthLua, WidthLimit) {
  expect_rows({
      {"u.widthlimit('abc', 2)", "2,0"},
      {"u.widthlimit('abc', 5)", "3,2"},
      {"u.widthlimit('abc', 0)", "0,0"},
      {"u.widthlimit('abc', -2)", "2,0"},
      {"u.widthlimit('abc', -10)", "1,-7"},
      {"u.widthlimit('\\u{4E2D}\\u{6587}', 3)", "3,1"},
      {"u.widthlimit('\\u{4E2D}\\u{6587}', 1)", "0,1"},
      {"u.widthlimit('\\u{4E2D}\\u{6587}', -3)", "4,-1"},
      {"u.widthlimit('a\\u{301}', 1)", "1,0"},
      {"u.widthlimit('a\\u{301}', -1)", "1,0"},
      {"u.widthlimit('abc', 2, 3, 2)", "2,2"},
      {"u.widthlimit('abc', -2, 3, 2)", "3,-2"},
      {"u.widthlimit('abc', 1, 4)", "3,1"},
      {"u.widthlimit('abc', 1, 5)",
       "error: bad argument #3 to `widthlimit`: runtime error: initial position out of bounds"},
      {"u.widthlimit('\\xFFabc', 2)", "error: runtime error: invalid UTF-8 codepoint"},
  });
}

// Three characters of width 1.5 * 2^62 would sum above the 64-bit range, and two of -2^63 below
// it. The expected texts are the range's ends.
TEST_F(WidthLua, SaturatesForEveryInteger) {
  // -2^63 and 2^63 - 1024 (the largest double below 2^63) as widths and locations: sums and
  // budgets clamp instead of wrapping around.
  expect_rows({
      {"u.width('\\u{A1}\\u{A1}\\u{A1}', 1, -1, 2^62 * 1.5)", "9.2233720368548e+18"},
      {"u.width('\\u{A1}\\u{A1}', 1, -1, -2^63)", "-9.2233720368548e+18"},
      {"u.widthindex('abc', -2^63)", "1,-9.2233720368548e+18,1"},
      {"u.widthindex('\\u{A1}b', -2^63, 1, -1, -2^63)",
       "1,-9.2233720368548e+18,-9.2233720368548e+18"},
      {"u.widthindex('\\u{A1}b', 5, 1, -1, -2^63)", "2"},
      {"u.widthlimit('abc', -2^63)", "1,-9.2233720368548e+18"},
      {"u.widthlimit('\\u{A1}\\u{A1}', 2^62, 1, -1, -2^63)", "4,9.2233720368548e+18"},
      {"u.widthlimit('\\u{A1}\\u{A1}', -2^63, 1, -1, -2^63)", "1,-9.2233720368548e+18"},
  });
}
