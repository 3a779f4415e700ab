// The module table and the call conventions shared by every function, in a real LuaJIT state.
#include <gtest/gtest.h>

#include "lua_fixture.hpp"

namespace lua_utf8::testing {
namespace {

// charpattern is 16 bytes: a bracket with %z (NUL in LuaJIT patterns), 01-7F and C2-F4 as lead
// bytes, then continuation bytes 80-BF repeated. The field count of 33 is the 31 functions plus
// version and charpattern. The seen table confirms each function value is distinct.
TEST(Utf8Module, TableHoldsTheFieldsInOrder) {
  // LuaState stores the module table in package.loaded['lua-utf8'] and in global u, so require
  // returns that same table.
  LuaState L;
  EXPECT_EQ(L.run("return require('lua-utf8') == u, u.version, #u.charpattern"),
            "true, \"0.3.0\", 16");
  EXPECT_EQ(L.run("return u.charpattern"), "\"[%z\\x01-\\x7F\\xC2-\\xF4][\\x80-\\xBF]*\"");
  EXPECT_EQ(L.run("return getmetatable(u)"), "nil");
  // charpattern works as a byte pattern of LuaJIT's string library.
  EXPECT_EQ(L.run("local n = 0 for c in ('a\\195\\169\\226\\130\\172'):gmatch(u.charpattern) do n "
                  "= n + 1 end return n"),
            "3");
  // Exactly the 31 functions besides the two strings, each a native function of its own.
  EXPECT_EQ(
      L.run("local names = {'offset', 'codepoint', 'codes', 'byte', 'char', 'find', 'gmatch', "
            "'gsub', 'len', 'lower', 'match', 'reverse', 'sub', 'upper', 'escape', 'charpos', "
            "'next', 'insert', 'remove', 'width', 'widthindex', 'widthlimit', 'title', 'fold', "
            "'ncasecmp', 'isvalid', 'clean', 'invalidoffset', 'isnfc', 'normalize_nfc', "
            "'grapheme_indices'} "
            "local fields, seen = 0, {} for k in pairs(u) do fields = fields + 1 end "
            "for _, k in ipairs(names) do assert(debug.getinfo(u[k]).what == 'C', k) seen[u[k]] = "
            "true end "
            "local distinct = 0 for _ in pairs(seen) do distinct = distinct + 1 end "
            "return #names, fields, distinct"),
      "31, 33, 31");
}

// Integer arguments truncate toward zero: 2.9 becomes 2 and -2.9 becomes -2, and sub reads -2 as
// the second-to-last character. -2^63 is accepted, while 2^63, NaN and '1e100' are out of range. A
// byte position one past the end, such as 4 for 'abc', is accepted and counts nothing.
const LuaCase kConventions[] = {
    // Byte strings take numbers in their Lua string form; other types fail with target "string".
    {"return u.len(12345)", "5"},
    {"return u.len(true)",
     "error: bad argument #1: error converting Lua boolean to string (expected string or number)"},
    {"return u.len()",
     "error: bad argument #1: error converting Lua nil to string (expected string or number)"},
    // Integers: numeric strings, truncation toward zero, range and type failures.
    {"return u.sub('abcd', '2'), u.sub('abcd', 2), u.sub('abcd', 2.9), u.sub('abcd', -2.9)",
     "\"bcd\", \"bcd\", \"bcd\", \"cd\""},
    {"return u.sub('abc', 'x')",
     "error: bad argument #2: error converting Lua string to i64 (expected number or string "
     "coercible to number)"},
    {"return u.sub('abc', 0/0)",
     "error: bad argument #2: error converting Lua number to i64 (out of range)"},
    {"return u.sub('abc', 2^63)",
     "error: bad argument #2: error converting Lua number to i64 (out of range)"},
    {"return u.sub('abc', -2^63)", "\"abc\""},
    {"return u.sub('abc', '1e100')",
     "error: bad argument #2: error converting Lua string to i64 (out of range)"},
    {"return u.sub('abc')",
     "error: bad argument #2: error converting Lua nil to i64 (expected number or string "
     "coercible to number)"},
    {"return u.sub('abc', {})",
     "error: bad argument #2: error converting Lua table to i64 (expected number or string "
     "coercible to number)"},
    // Range checks of byte positions: the initial position is reported first.
    {"return u.len('abc', 4)", "0"},
    {"return u.len('abc', 5)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    {"return u.len('abc', 0)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    {"return u.len('abc', -4)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    {"return u.len('abc', 1, 4)",
     "error: bad argument #3 to `len`: runtime error: final position out of bounds"},
    {"return u.len('abc', 5, 9)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    {"return u.len('abc', 1, 3, false, {}, {})", "3"},
    // char converts every value first; a conversion failure is its cause alone.
    {"return u.char(65, true)",
     "error: error converting Lua boolean to i64 (expected number or string coercible to number)"},
    {"return u.char(0x110000, true)",
     "error: error converting Lua boolean to i64 (expected number or string coercible to number)"},
    {"return u.char(65, 0x110000)",
     "error: bad argument #2 to `char`: runtime error: value out of range"},
    // Text strings report the first bad place of ill-formed UTF-8.
    {"return u.find('ab\\255', 'a')",
     "error: bad argument #1: error converting Lua string to String (invalid utf-8 sequence of 1 "
     "bytes from index 2)"},
    {"return u.find('ab\\226', 'a')",
     "error: bad argument #1: error converting Lua string to String (incomplete utf-8 byte "
     "sequence from index 2)"},
    {"return u.find('ab\\226\\130', 'a')",
     "error: bad argument #1: error converting Lua string to String (incomplete utf-8 byte "
     "sequence from index 2)"},
    {"return u.find('a\\237\\160\\128', 'a')",
     "error: bad argument #1: error converting Lua string to String (invalid utf-8 sequence of 1 "
     "bytes from index 1)"},
    {"return u.find('a\\240\\159\\152!', 'a')",
     "error: bad argument #1: error converting Lua string to String (invalid utf-8 sequence of 3 "
     "bytes from index 1)"},
    {"return u.find('abc', u.charpattern)",
     "error: bad argument #2: error converting Lua string to String (invalid utf-8 sequence of 1 "
     "bytes from index 6)"},
    // A long subject found well-formed once is not mistaken for a different one later.
    {"local s = ('a'):rep(5000) u.find(s, 'a') local t = s .. '\\255' local ok, e = pcall(u.find, "
     "t, 'a') "
     "return u.find(s, 'a', 4999), ok, tostring(e):match('^[^\\n]*')",
     "4999, false, \"bad argument #1: error converting Lua string to String (invalid utf-8 "
     "sequence of 1 bytes from index 5000)\""},
    {"return u.find({}, 'a')",
     "error: bad argument #1: error converting Lua table to String (expected string or number)"},
    // More results than a call may push raise the stack error instead.
    {"return u.codepoint(('a'):rep(9000), 1, -1)",
     "error: out of Lua stack, too many arguments to a Lua function or too many return values from "
     "a callback"},
    {"return select('#', u.codepoint(('a'):rep(7000), 1, -1))", "7000"},
};

// LuaCase's operator<< prints the code, so a failing row is named by its chunk.
class Utf8Conventions : public ::testing::TestWithParam<LuaCase> {};

// A new state for each row keeps globals and module fields set by one chunk out of the next.
TEST_P(Utf8Conventions, Case) {
  LuaState L;
  EXPECT_EQ(L.run(GetParam().code), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Table, Utf8Conventions, ::testing::ValuesIn(kConventions));

// The module raises userdata, not strings. Its tostring gives the message, a newline, a stack
// traceback and a final newline, which is why the harness keeps only the first line.
TEST(Utf8Module, ErrorsAreErrorObjectsWithATraceback) {
  LuaState L;
  EXPECT_EQ(L.run("local ok, e = pcall(u.len, 'abc', 9) return ok, type(e)"),
            "false, \"userdata\"");
  EXPECT_EQ(L.run("local ok, e = pcall(u.len, 'abc', 9) local s = tostring(e) "
                  "return s:find('bad argument #2 to `len`: runtime error: initial position out of "
                  "bounds\\n', 1, true) == 1, "
                  "s:find('stack traceback:', 1, true) ~= nil, s:sub(-1) == '\\n'"),
            "true, true, true");
}

// Each state opens its own module table, so a field written through u in one state is nil in the
// other.
TEST(Utf8Module, EachStateGetsItsOwnTable) {
  LuaState a, b;
  a.run("u.extra = 1");
  EXPECT_EQ(a.run("return u.extra"), "1");
  EXPECT_EQ(b.run("return u.extra"), "nil");
}

}  // namespace
}  // namespace lua_utf8::testing
