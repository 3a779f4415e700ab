// The character, position, validation and building functions, case by case in a real LuaJIT
// state. aé is 61 C3 A9, héllo is 68 C3 A9 6C 6C 6F.
#include <gtest/gtest.h>

#include "lua_fixture.hpp"

namespace lua_utf8::testing {
namespace {

// Each entry pairs a chunk with the exact text LuaState::run gives for it. Results are joined by a
// comma and a space, strings are quoted with non-ASCII bytes as \xNN, a failure appears as "error:
// " and its message, and P(...) shows one call's results inside parentheses. sub, byte and insert
// count characters, but len's range, codepoint's range and offset's results count bytes. For
// example, sub('h\195\169llo', 2, 3) is é followed by l, and offset('a\195\169', 2) is (2, 3)
// because é spans bytes 2 and 3.
const LuaCase kCases[] = {
    // isvalid, invalidoffset, clean
    {"return u.isvalid(''), u.isvalid('\\237\\160\\128'), u.isvalid('\\240\\159\\152\\128'), "
     "u.isvalid(12)",
     "true, false, true, true"},
    {"return u.isvalid('\\192\\128'), u.isvalid('\\244\\144\\128\\128'), u.isvalid('a\\226\\130')",
     "false, false, false"},
    {"return u.invalidoffset('abc\\255'), u.invalidoffset('abc\\255', 5), "
     "u.invalidoffset('abc\\255', 6)",
     "4, nil, nil"},
    {"return u.invalidoffset('\\195\\169', 2), u.invalidoffset('\\255a', 0), "
     "u.invalidoffset('\\255a', -1)",
     "2, 1, nil"},
    {"return u.invalidoffset('a\\255', -1), u.invalidoffset('\\255', -2^63), u.invalidoffset('a', "
     "2^53)",
     "2, 1, nil"},
    {"return u.clean('a\\255\\254b')", "\"a\\xEF\\xBF\\xBDb\", false"},
    {"local s = 'h\\195\\169llo' local c, ok = u.clean(s) return rawequal(c, s), ok", "true, true"},
    {"return u.clean('\\255')", "\"\\xEF\\xBF\\xBD\", false"},
    {"return u.clean('a\\224\\128b')", "\"a\\xEF\\xBF\\xBDb\", false"},
    {"return u.clean('\\255a\\255\\255b\\255', '')", "\"ab\", false"},
    {"return u.clean('\\255a\\255\\255b\\255', '?')", "\"?a?b?\", false"},
    {"return u.clean('abc', '\\255')",
     "error: runtime error: replacement string must be valid UTF-8"},
    // A megabyte of invalid units, and of invalid units between characters: linear, not one
    // validation of the rest per piece.
    {"local c, ok = u.clean(('\\255'):rep(1000000)) local d = u.clean(('a\\255'):rep(500000), '') "
     "return #c, ok, #d, #u.reverse(('\\195\\169\\255'):rep(300000), true)",
     "3, false, 500000, 900000"},
    // len
    {"return u.len('a\\195\\169'), P(u.len('\\255')), u.len('a\\237\\160\\128')",
     "2, (nil, 1), nil, 2"},
    {"return u.len('a\\237\\160\\128', 1, -1, true), u.len('\\128\\128a', 1, -1, true)", "2, 2"},
    {"return u.len('abc', 3, 2), u.len(''), u.len('abc', -3, -2^63 + 2^11)", "0, 0, 0"},
    {"return u.len('abc', -2^63)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    {"return u.len('a\\226\\130\\172', 1, 2)", "2"},
    // sub
    {"return u.sub('h\\195\\169llo', 2, 3), u.sub('h\\195\\169llo', -3)",
     "\"\\xC3\\xA9l\", \"llo\""},
    {"return u.sub('abc', 0), u.sub('abc', 2, 0), u.sub('abc', 4), u.sub('abc', -10, 1), "
     "u.sub('abc', 2, 10)",
     "\"abc\", \"\", \"\", \"a\", \"bc\""},
    {"return u.sub('abc', -2^63, 2^63 - 1024), u.sub('abc', 2^62, -2^63)", "\"abc\", \"\""},
    // Argument forms beside plain numbers: numeric strings, a number as the string, nil, fractions.
    {"return u.sub('h\\195\\169llo', '2', '3'), u.sub(12345, 2, 3.9), u.sub('abc', 2, nil), "
     "u.sub('abc', 1.5)",
     "\"\\xC3\\xA9l\", \"23\", \"bc\", \"abc\""},
    {"return u.sub('abc', 'x')",
     "error: bad argument #2: error converting Lua string to i64 (expected number or string "
     "coercible to number)"},
    // A third argument that reads as 0 is absent only when it is none or nil.
    {"return u.sub('abc', 2, '0'), u.sub('abc', 2, 0)", "\"\", \"\""},
    {"return u.sub('abc', 2, false)",
     "error: bad argument #3: error converting Lua boolean to i64 (expected number or string "
     "coercible to number)"},
    {"return u.sub('abc', 2, 'x')",
     "error: bad argument #3: error converting Lua string to i64 (expected number or string "
     "coercible to number)"},
    // byte and codepoint
    {"return u.byte('a\\195\\169'), u.byte('a\\195\\169', -1), u.byte('a\\195\\169', 1, -1)",
     "97, 233, 97, 233"},
    {"return select('#', u.byte(''))", "0"},
    {"return u.byte('\\128a')", "error: runtime error: invalid UTF-8 codepoint"},
    // One character followed by a stray continuation byte is two units, not one character.
    {"return u.byte('a\\128')", "error: runtime error: invalid UTF-8 codepoint"},
    {"return u.byte('\\195\\169\\169', 1)", "error: runtime error: invalid UTF-8 codepoint"},
    {"return P(u.byte('h\\195\\169llo', 2, 4)), u.byte(12345, 2), u.byte('abc', '3'), "
     "u.byte('abc', nil, 2)",
     "(233, 108, 108), 50, 99, 97, 98"},
    {"return select('#', u.byte('abc', 4)), select('#', u.byte('abc', 0)), u.byte('abc', 2.5)",
     "0, 0, 98"},
    {"return u.byte('\\237\\160\\128'), u.byte('\\244\\144\\128\\128')", "55296, 1114112"},
    {"return P(u.codepoint('a\\195\\169', 1, 3)), u.codepoint('a\\195\\169', 2, 2)",
     "(97, 233), 233"},
    {"return u.codepoint('a\\195\\169', 3)", "error: runtime error: invalid UTF-8 codepoint"},
    {"return u.codepoint('a\\195\\169', 0)",
     "error: bad argument #2 to `codepoint`: runtime error: out of bounds"},
    {"return u.codepoint('a\\195\\169', 4)",
     "error: bad argument #3 to `codepoint`: runtime error: out of bounds"},
    {"return u.codepoint('abc', -2^63)",
     "error: bad argument #2 to `codepoint`: runtime error: out of bounds"},
    {"return select('#', u.codepoint('a\\195\\169', 3, 2))", "0"},
    {"return u.codepoint('\\237\\160\\128')", "error: runtime error: invalid UTF-8 codepoint"},
    {"return u.codepoint('\\237\\160\\128', 1, 1, true), u.codepoint('\\244\\144\\128\\128', 1, 1, "
     "true)",
     "55296, 1114112"},
    // codes
    {"local f = u.codes('a\\195\\169') local a, b = f() local c, d = f() return a, b, c, d, f(), "
     "f(1, 2)",
     "1, 97, 2, 233, nil, nil"},
    {"local f = u.codes('a\\255') local a, b = f() local ok, e = pcall(f) return a, b, ok, "
     "tostring(e):match('^[^\\n]*'), f()",
     "1, 97, false, \"runtime error: invalid UTF-8 codepoint\", nil"},
    {"local t = {} for p, c in u.codes('\\237\\160\\128x', true) do t[#t + 1] = p .. ':' .. c end "
     "return table.concat(t, ' ')",
     "\"1:55296 4:120\""},
    // offset
    {"local s = 'a\\195\\169' return P(u.offset(s, 1)), P(u.offset(s, 2)), P(u.offset(s, 3))",
     "(1, 1), (2, 3), (4, 4)"},
    {"local s = 'a\\195\\169' return P(u.offset(s, 4)), P(u.offset(s, -1)), P(u.offset(s, -2)), "
     "P(u.offset(s, -3))",
     "(nil), (2, 3), (1, 1), (nil)"},
    {"local s = 'a\\195\\169' return P(u.offset(s, 0, 3)), P(u.offset(s, 0, 4))", "(2, 3), (4, 4)"},
    {"return u.offset('a\\195\\169', 1, 3)",
     "error: runtime error: initial position is a continuation byte"},
    {"return u.offset('a\\195\\169', 1, 5)",
     "error: bad argument #3 to `offset`: runtime error: position out of bounds"},
    {"return u.offset('abc', 1, -2^63)",
     "error: bad argument #3 to `offset`: runtime error: position out of bounds"},
    {"return P(u.offset('', 1)), P(u.offset('', -1))", "(1, 1), (nil)"},
    {"return u.offset('abc', 2^62), u.offset('abc', -2^63)", "nil, nil"},
    {"return u.offset('abc')",
     "error: bad argument #2: error converting Lua nil to i64 (expected number or string coercible "
     "to number)"},
    // charpos
    {"local s = 'abc' return P(u.charpos(s)), P(u.charpos(s, 3)), P(u.charpos(s, 4)), "
     "P(u.charpos(s, -1)), P(u.charpos(s, -4))",
     "(1, 97), (3, 99), (nil), (3, 99), (nil)"},
    {"local s = 'abc' return P(u.charpos(s, 1, 1)), P(u.charpos(s, 3, -1)), P(u.charpos(s, nil, "
     "2)), P(u.charpos(s, nil, -1))",
     "(2, 98), (2, 98), (3, 99), (nil)"},
    {"return P(u.charpos('a\\195\\169', 3, 0)), u.charpos('abc', -2^63), u.charpos('abc', 2, "
     "-2^63)",
     "(3, 0), nil, nil"},
    // next
    {"local s = 'a\\195\\169' return P(u.next(s)), P(u.next(s, 1)), P(u.next(s, 2)), P(u.next(s, "
     "3, 0))",
     "(1, 97), (2, 233), (nil), (2, 233)"},
    {"local s = 'a\\195\\169' return P(u.next(s, 0)), P(u.next(s, 0, 0)), P(u.next(s, 0, 2)), "
     "P(u.next(s, 1, 1))",
     "(1, 97), (0, 0), (2, 233), (2, 233)"},
    {"local s = 'a\\195\\169' return P(u.next(s, 3, -1)), P(u.next(s, 2, -1)), P(u.next(s, nil, "
     "-1))",
     "(2, 233), (1, 97), (nil)"},
    {"local t = {} for p, c in u.next, 'a\\195\\169' do t[#t + 1] = p .. ':' .. c end return "
     "table.concat(t, ' ')",
     "\"1:97 2:233\""},
    {"return P(u.next('abc', -2^63)), u.next('abc', 2^62, -2^63), u.next('abc', 1, 2^62)",
     "(1, 97), nil, nil"},
    // char
    {"return u.char(), u.char(72, 105), u.char(0x10FFFF), u.char(0xD800), u.char(65.9), "
     "u.char('66')",
     "\"\", \"Hi\", \"\\xF4\\x8F\\xBF\\xBF\", \"\\xED\\xA0\\x80\", \"A\", \"B\""},
    {"return u.char(0x110000)",
     "error: bad argument #1 to `char`: runtime error: value out of range"},
    {"return u.char(-1)", "error: bad argument #1 to `char`: runtime error: value out of range"},
    {"return u.char(-2^63)", "error: bad argument #1 to `char`: runtime error: value out of range"},
    {"return u.char({})",
     "error: error converting Lua table to i64 (expected number or string coercible to number)"},
    // escape
    {"return u.escape('%41'), u.escape('%65'), u.escape('%u65'), u.escape('%{65}'), "
     "u.escape('%u{65}')",
     "\")\", \"A\", \"A\", \"A\", \"A\""},
    {"return u.escape('%x41'), u.escape('%x{41}'), u.escape('%X{41}'), u.escape('%%'), "
     "u.escape('%a'), u.escape('%65a')",
     "\"A\", \"A\", \"A\", \"%\", \"a\", \"Aa\""},
    {"return u.escape('%x{110000}'), u.escape('%x{7FFFFFFF}'), u.escape('x%\\195\\169y')",
     "\"\\xF4\\x90\\x80\\x80\", \"\\xFD\\xBF\\xBF\\xBF\\xBF\\xBF\", \"x\\xC3\\xA9y\""},
    {"return u.escape('%x{80000000}')", "error: runtime error: invalid codepoint"},
    {"return u.escape('%x{FFFFFFFF}')", "error: runtime error: invalid codepoint"},
    {"return u.escape('%x{100000000}')", "error: runtime error: invalid codepoint"},
    {"return u.escape('%99999999999')", "error: runtime error: invalid codepoint"},
    {"return u.escape('ab%')", "error: runtime error: unfinished escape"},
    {"return u.escape('%{65')", "error: runtime error: unfinished escape"},
    {"return u.escape('%{}')", "error: runtime error: invalid escape: expected digit"},
    {"return u.escape('%u')", "error: runtime error: invalid escape: expected digit"},
    {"return u.escape('%xg')", "error: runtime error: invalid escape: expected digit"},
    {"return u.escape('%{6a}')", "error: runtime error: invalid escape"},
    {"return u.escape('%{6g}')", "error: runtime error: invalid escape '103'"},
    {"return u.escape('a\\255')", "error: runtime error: invalid UTF-8 codepoint"},
    {"return u.escape('%\\255')", "error: runtime error: invalid UTF-8 codepoint"},
    // insert
    {"local s = 'abc' return u.insert(s, 'X'), u.insert(s, 1, 'X'), u.insert(s, 2, 'X'), "
     "u.insert(s, 4, 'X')",
     "\"abcX\", \"Xabc\", \"aXbc\", \"abcX\""},
    {"local s = 'abc' return u.insert(s, -1, 'X'), u.insert(s, -3, 'X'), u.insert(s, 0, 'X'), "
     "u.insert(s, 1.9, 'X')",
     "\"abXc\", \"Xabc\", \"abcX\", \"Xabc\""},
    {"return u.insert('abc', 1, 7), u.insert('abc', 1, 1.5), u.insert('abc', 1, 0/0), "
     "u.insert('abc', 1, -0.0)",
     "\"7abc\", \"1.5abc\", \"NaNabc\", \"-0abc\""},
    {"return u.insert('abc', 1, 1e300):len(), u.insert('', 1, 2^63), u.insert('', 1, 1e-7)",
     "304, \"9223372036854776000\", \"0.0000001\""},
    {"return u.insert('a\\195\\169', 2, 'X'), u.insert('a\\195\\169', -1, 'X')",
     "\"aX\\xC3\\xA9\", \"aX\\xC3\\xA9\""},
    {"return u.insert('abc', 5, 'X')",
     "error: bad argument #2 to `insert`: runtime error: invalid index"},
    {"return u.insert('abc', -4, 'X')",
     "error: bad argument #2 to `insert`: runtime error: invalid index"},
    {"return u.insert('abc', -2^63, 'X')",
     "error: bad argument #2 to `insert`: runtime error: invalid index"},
    {"return u.insert('abc', 1/0, 'X')",
     "error: bad argument #2 to `insert`: runtime error: invalid index"},
    {"return u.insert('abc', 2)",
     "error: bad argument #3 to `insert`: runtime error: string expected, got no value"},
    {"return u.insert('abc')",
     "error: bad argument #2 to `insert`: runtime error: string expected, got no value"},
    {"return u.insert('abc', nil, 'X')",
     "error: bad argument #2 to `insert`: runtime error: string expected, got nil"},
    {"return u.insert('abc', 1, {})",
     "error: bad argument #3 to `insert`: runtime error: string expected, got table"},
    // remove
    {"local s = 'abc' return u.remove(s), u.remove(s, 2), u.remove(s, 1, 1), u.remove(s, -2, -2)",
     "\"ab\", \"a\", \"bc\", \"ac\""},
    {"local s = 'abc' return rawequal(u.remove(s, 2, 1), s), rawequal(u.remove(s, 5), s)",
     "true, true"},
    {"return u.remove('a\\195\\169'), u.remove('abc', -2^63, 2^62)", "\"a\", \"\""},
    // reverse
    {"return u.reverse('a\\195\\169'), u.reverse(''), u.reverse('a\\240\\159\\152\\128')",
     "\"\\xC3\\xA9a\", \"\", \"\\xF0\\x9F\\x98\\x80a\""},
    {"return u.reverse('a\\255b')", "error: runtime error: invalid UTF-8 code"},
    {"return u.reverse('a\\255b', true), u.reverse('a\\240\\144\\128b', true), "
     "u.reverse('\\237\\160\\128!', true)",
     "\"b\\xFFa\", \"b\\xF0\\x90\\x80a\", \"!\\x80\\xA0\\xED\""},
};

// The fixture adds nothing of its own. Each parameter is one LuaCase, whose code and expected
// strings are read by the test body.
class Utf8Strings : public ::testing::TestWithParam<LuaCase> {};

// Every entry of kCases becomes its own test. Because the check is EXPECT_EQ, a failing entry is
// reported without stopping the others.
TEST_P(Utf8Strings, Case) {
  // Each case gets a new state, so globals a chunk sets cannot reach another entry, and the
  // entries may be reordered freely.
  LuaState L;
  // The whole output line is compared character for character. Argument numbers, function names in
  // backquotes and the wording of conversion errors are therefore all part of what each entry pins
  // down.
  EXPECT_EQ(L.run(GetParam().code), GetParam().expected);
}
// ValuesIn instantiates one test per element in array order, named by index. Inserting an entry in
// the middle renumbers every entry after it.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Strings, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace lua_utf8::testing
