// lower, upper, title, fold and ncasecmp called from Lua: kinds of argument, results and messages.
#include "ucd_lua_fixture.hpp"

using CaseLua = UcdLua;

// u.fold(0x130) returns 304 while u.lower(0x130) returns 105, because simple folding leaves U+0130
// alone but lowercasing maps it to 'i'. A code point argument that is a surrogate, negative or
// beyond U+10FFFF comes back as given rather than raising. An integral string such as '65' is
// treated as text, not as a code point.
TEST_F(CaseLua, CodePointsAndStrings) {
  expect_rows({
      {"u.lower(65), u.upper(97), u.fold(0x130), u.lower(0x130)", "97,65,304,105"},
      {"u.lower(0xD800), u.lower(-1), u.lower(0x110000), u.lower(2^32 + 65)",
       "55296,-1,1114112,4294967361"},
      {"u.lower(''), u.upper(''), u.title(''), u.fold('')", "\"\",\"\",\"\",\"\""},
      {"u.lower('65')", "\"65\""},
      {"u.upper('\\u{DF}'), u.fold('\\u{DF}')", "C39F,C39F"},
      {"u.lower('\\u{1E9E}'), u.fold('\\u{1E9E}')", "C39F,C39F"},
      {"u.title('hello world'), u.upper('hello world')", "\"HELLO WORLD\",\"HELLO WORLD\""},
      {"u.title('\\u{1C6}'), u.upper('\\u{1C6}')", "C785,C784"},
      {"u.upper('\\u{131}')", "\"I\""},
      {"u.lower('\\u{23A}')", "E2B1A5"},
      {"u.upper('a\\0b')", "410042"},
      {"u.lower(65, 'ignored', {})", "97"},
      // Around the size where mapping moves off the stack, with output longer than input.
      {"u.lower(('\\u{23A}'):rep(254)) == ('\\u{2C65}'):rep(254)", "true"},
      {"u.lower(('\\u{23A}'):rep(253) .. 'AB') == ('\\u{2C65}'):rep(253) .. 'ab'", "true"},
      {"u.upper(('a'):rep(5000)) == ('A'):rep(5000)", "true"},
  });
}

// Only integral numbers and strings are accepted. A fractional or infinite number gets the same
// message as a wrong type. Overlong and surrogate encodings are refused by all four mappings
// alike.
TEST_F(CaseLua, Errors) {
  expect_rows({
      {"u.lower(65.5)", "error: runtime error: number/string expected, got number"},
      {"u.lower()", "error: runtime error: number/string expected, got nil"},
      {"u.lower(nil)", "error: runtime error: number/string expected, got nil"},
      {"u.upper(true)", "error: runtime error: number/string expected, got boolean"},
      {"u.title({})", "error: runtime error: number/string expected, got table"},
      {"u.fold(1/0)", "error: runtime error: number/string expected, got number"},
      {"u.lower('\\xC0\\x80')", "error: runtime error: invalid UTF-8 code"},
      {"u.upper('\\xED\\xA0\\x80')", "error: runtime error: invalid UTF-8 code"},
      {"u.title('\\xC0\\x80')", "error: runtime error: invalid UTF-8 code"},
      {"u.fold('\\xED\\xA0\\x80')", "error: runtime error: invalid UTF-8 code"},
  });
}

// The result is -1, 0 or 1. A string that is a caseless prefix of the other orders first, as 'ab'
// against 'ABC' shows. ß folds to itself (0xDF), not to 'ss', so it orders after 's' (0x73). A
// number argument compares by its string form. A missing second argument fails in conversion, with
// a different message from the mapping functions.
TEST_F(CaseLua, Ncasecmp) {
  expect_rows({
      {"u.ncasecmp('Hello', 'hELLO'), u.ncasecmp('abc', 'ABD'), u.ncasecmp('b', 'A')", "0,-1,1"},
      {"u.ncasecmp('a', ''), u.ncasecmp('', 'a'), u.ncasecmp('', ''), u.ncasecmp('ab', 'ABC')",
       "1,-1,0,-1"},
      {"u.ncasecmp('\\u{DF}', 'ss'), u.ncasecmp('\\u{1E9E}', '\\u{DF}'), u.ncasecmp('I', "
       "'\\u{131}')",
       "1,0,-1"},
      {"u.ncasecmp(12, '12')", "0"},
      {"u.ncasecmp('\\xFF', 'a')", "error: runtime error: invalid UTF-8 code"},
      {"u.ncasecmp('a', '\\xFF')", "error: runtime error: invalid UTF-8 code"},
      {"u.ncasecmp('a')",
       "error: bad argument #2: error converting Lua nil to string (expected string or number)"},
  });
}
