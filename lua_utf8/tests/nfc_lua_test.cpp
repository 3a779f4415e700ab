// isnfc, normalize_nfc and grapheme_indices called from Lua: results, the same string back when
// nothing changes, the iterator and its positions, and the messages.
#include "ucd_lua_fixture.hpp"

using NfcLua = UcdLua;

// Rows pair a Lua expression with the rendering the fixture is expected to produce. normalize_nfc
// returns the NFC string and a flag that is true only when the input was already NFC, and a number
// is coerced to its string form. Ill-formed input raises an error instead of being repaired: a
// stray 0xFF, the overlong C0 80 and the encoded surrogate ED A0 80. The final eval uses rawequal
// to check that an unchanged input comes back as the same string object.
TEST_F(NfcLua, IsNfcAndNormalize) {
  expect_rows({
      {"u.isnfc(''), u.isnfc('plain'), u.isnfc('\\u{E9}'), u.isnfc('e\\u{301}')",
       "true,true,true,false"},
      {"u.isnfc('\\u{212B}'), u.isnfc('A\\u{301}\\u{323}'), u.isnfc('A\\u{323}\\u{301}')",
       "false,false,false"},
      {"u.normalize_nfc('e\\u{301}')", "C3A9,false"},
      {"u.normalize_nfc('\\u{E9}')", "C3A9,true"},
      {"u.normalize_nfc('\\u{212B}')", "C385,false"},
      {"u.normalize_nfc('\\u{1100}\\u{1161}')", "EAB080,false"},
      {"u.normalize_nfc('')", "\"\",true"},
      {"u.normalize_nfc(12.5)", "\"12.5\",true"},
      {"u.isnfc('\\xFF')", "error: runtime error: string is not valid UTF-8"},
      {"u.normalize_nfc('\\xC0\\x80')", "error: runtime error: string is not valid UTF-8"},
      {"u.isnfc('\\xED\\xA0\\x80')", "error: runtime error: string is not valid UTF-8"},
      {"u.isnfc()",
       "error: bad argument #1: error converting Lua nil to string (expected string or number)"},
  });
  // Already normalized: the very same string object comes back.
  EXPECT_EQ(eval("(function() local s = 'caf\\u{E9} ' .. string.rep('x', 100) "
                 "local r = u.normalize_nfc(s) return rawequal(r, s) end)()"),
            "true");
}

TEST_F(NfcLua, GraphemeIndices) {
  // Defines a global clusters helper that drains the iterator and joins each pair as start-end, so
  // an empty iteration renders as an empty string.
  const char* collect = R"(
        function clusters(...)
          local out = {}
          for a, b in u.grapheme_indices(...) do out[#out + 1] = a .. "-" .. b end
          return table.concat(out, " ")
        end)";
  // luaL_dostring returns 0 only when the chunk loads and runs without error, so a failure stops
  // the test before any row calls an undefined clusters.
  ASSERT_EQ(luaL_dostring(L, collect), 0);
  expect_rows({
      {"clusters('e\\u{301}x')", "\"1-3 4-4\""},
      {"clusters('')", "\"\""},
      {"clusters('\\r\\n'), clusters('\\n\\r')", "\"1-2\",\"1-1 2-2\""},
      {"clusters('\\u{1F1E6}\\u{1F1E8}'), clusters('\\u{1F1E6}\\u{1F1E8}\\u{1F1E9}')",
       "\"1-8\",\"1-8 9-12\""},
      {"clusters('\\u{1F468}\\u{200D}\\u{1F469}')", "\"1-11\""},
      {"clusters('\\u{915}\\u{94D}\\u{937}')", "\"1-9\""},
      {"clusters('\\u{1100}\\u{1161}\\u{11A8}')", "\"1-9\""},
      {"clusters('ab', 2), clusters('ab', -1), clusters('ab', 3), clusters('ab', 5)",
       "\"2-2\",\"2-2\",\"\",\"\""},
      {"clusters('e\\u{301}x', 1, 1)", "\"1-3\""},
      {"clusters('e\\u{301}x', 2)", "\"2-3 4-4\""},
      {"clusters('ab', 0)",
       "error: bad argument #2 to `grapheme_indices`: runtime error: out of range"},
      {"clusters('ab', -3)",
       "error: bad argument #2 to `grapheme_indices`: runtime error: out of range"},
      {"clusters('ab', -2^63)",
       "error: bad argument #2 to `grapheme_indices`: runtime error: out of range"},
      {"clusters('ab', 1, 3)",
       "error: bad argument #3 to `grapheme_indices`: runtime error: out of range"},
      // A start inside a character is refused at the call.
      {"clusters('\\u{E9}x', 2)",
       "error: bad argument #2 to `grapheme_indices`: runtime error: out of range"},
      {"clusters('x\\u{4E2D}', -1)",
       "error: bad argument #2 to `grapheme_indices`: runtime error: out of range"},
      {"clusters('ab\\xFF')", "error: runtime error: invalid UTF-8 code"},
      {"clusters(1234)", "\"1-1 2-2 3-3 4-4\""},
  });
  // The iterator stays exhausted and ignores its arguments.
  EXPECT_EQ(eval("(function() local it = u.grapheme_indices('ab') it('x', 'y') it() "
                 "return it(), it(1, 2) end)()"),
            "nil,nil");
}
