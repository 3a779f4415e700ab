// The pattern parser directly, and find, match, gmatch and gsub in a real LuaJIT state.
#include <gtest/gtest.h>

#include <string>

#include "lua_fixture.hpp"
#include "lua_pattern/pattern.hpp"

namespace lua_utf8::testing {
namespace {

using pattern::ItemKind;
using pattern::lua_pattern_parse;
using pattern::Quantifier;

// The items of a parsed pattern in a compact form: L'x' literal, . any, %a class (upper case when
// negated), [n] set with n items ([^n] negated), B backref, b balance, f frontier, ( ) captures,
// () position, ^ $ anchors; a quantifier follows its item.
std::string shape(std::string_view text, bool ignore_anchor = false) {
  // The result holds either the items, the sets they index and the capture count, or an error with
  // a message. With ignore_anchor a leading '^' yields no item, so "^a" shows as L'a'.
  auto p = lua_pattern_parse(text, ignore_anchor);
  // A failed parse renders as its message alone, so error cases compare as plain strings.
  if (!p) return "error: " + p.error().message;
  std::string out;
  for (const auto& it : p->items) {
    if (!out.empty()) out += ' ';
    switch (it.kind) {
      // The code point is cast to one char, which reads correctly only for ASCII; every literal in
      // these cases is ASCII.
      case ItemKind::Literal: out += "L'" + std::string(1, static_cast<char>(it.cp)) + "'"; break;
      case ItemKind::Any: out += "."; break;
      case ItemKind::Class:
        out += '%';
        // cls.kind indexes an eleven-letter table in the order a c d g l p s u w x z, so kind must
        // stay below 11. Kind 0 renders %a, and %A when negated.
        out += static_cast<char>((it.cls.negate ? "ACDGLPSUWXZ" : "acdglpsuwxz")[it.cls.kind]);
        break;
      case ItemKind::Set:
        // A set shows only its negation and item count. [a-z-] is the range plus a trailing '-', 2
        // items. [%a-z] is %a, '-' and 'z', 3 items, since a class does not start a range.
        out += p->sets[it.index].negate ? "[^" : "[";
        out += std::to_string(p->sets[it.index].items.size()) + "]";
        break;
      case ItemKind::BackReference: out += "B" + std::to_string(it.index); break;
      case ItemKind::Balance: out += "b"; break;
      case ItemKind::Frontier: out += "f"; break;
      // Opens, closes and position captures count from 0 in pattern order, while a back-reference
      // keeps the number as written: "(a)%1" renders (0 L'a' )0 B1.
      case ItemKind::CaptureOpen: out += "(" + std::to_string(it.index); break;
      case ItemKind::CaptureClose: out += ")" + std::to_string(it.index); break;
      case ItemKind::PositionCapture: out += "()" + std::to_string(it.index); break;
      case ItemKind::StartAnchor: out += "^"; break;
      case ItemKind::EndAnchor: out += "$"; break;
    }
    // The quantifier, if any, is appended right after its item's text with no space.
    switch (it.quantifier) {
      case Quantifier::ZeroOrMore: out += '*'; break;
      case Quantifier::OneOrMore: out += '+'; break;
      case Quantifier::ZeroOrMoreLazy: out += '-'; break;
      case Quantifier::Optional: out += '?'; break;
      case Quantifier::None: break;
    }
  }
  // The capture count follows '#' and includes position captures, so "(()a)" ends in #2.
  return out + " #" + std::to_string(p->capture_count);
}

// '^' is an anchor only as the first character and '$' only as the last; elsewhere they are
// literals. Unknown escapes such as %e, %B, %F and %q are literals. A back-reference is not
// checked against the capture count during parsing. A quantifier character with nothing
// quantifiable before it becomes a literal, as after %1, %b() or at the start of "**". "a-?" is a
// lazy a followed by a literal '?'.
TEST(PatternParser, Items) {
  const std::pair<const char*, const char*> cases[] = {
      {"", " #0"},
      {"^", "^ #0"},
      {"^^", "^ L'^' #0"},
      {"a^", "L'a' L'^' #0"},
      {"$", "$ #0"},
      {"a$b", "L'a' L'$' L'b' #0"},
      {"%$", "L'$' #0"},
      {"$*", "L'$'* #0"},
      {"()", "()0 #1"},
      {"(()a)", "(0 ()1 L'a' )0 #2"},
      {"(a)%1", "(0 L'a' )0 B1 #1"},
      {"%2(a)", "B2 (0 L'a' )0 #1"},
      {"(a)%3", "(0 L'a' )0 B3 #1"},
      {"%b()", "b #0"},
      {"%f[%w]", "f #0"},
      {"[]]", "[1] #0"},
      {"[^]]", "[^1] #0"},
      {"[a-z-]", "[2] #0"},
      {"[%a-z]", "[3] #0"},
      {"[a-b-c]", "[3] #0"},
      {"[a-%]", "[1] #0"},
      {"%A+", "%A+ #0"},
      {"%e", "L'e' #0"},
      {"%B%F%q%.", "L'B' L'F' L'q' L'.' #0"},
      {"%1*", "B1 L'*' #0"},
      {"**", "L'*'* #0"},
      {"%b()*", "b L'*' #0"},
      {"a-?", "L'a'- L'?' #0"},
  };
  // The pattern text is streamed on failure to name the failing case.
  for (const auto& [text, want] : cases) EXPECT_EQ(shape(text), want) << text;
  // With ignore_anchor set, the leading '^' is dropped, so a lone '^' parses as an empty pattern.
  EXPECT_EQ(shape("^", true), " #0");
  EXPECT_EQ(shape("^a", true), "L'a' #0");
}

// Each message is the parser's own text. "[]" and "[^]" fail because a ']' right after the opening
// bracket or '^' is a member, which leaves the set unclosed. "(a%1)" fails because capture 1 is
// still open.
TEST(PatternParser, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {")", "unmatched capture close"},
      {"(a", "unmatched capture open"},
      {"%", "pattern ends with '%'"},
      {"%b", "missing opening character for '%b'"},
      {"%b(", "missing closing character for '%b'"},
      {"%b((", "'%b' needs two distinct characters"},
      {"%0", "invalid capture index %0"},
      {"(a%1)", "invalid capture index %1"},
      {"%fx", "expected '['"},
      {"%f", "expected '['"},
      {"[a", "expected ']'"},
      {"[]", "expected ']'"},
      {"[^]", "expected ']'"},
      {"[%", "unexpected end of pattern"},
      {"[a-", "unexpected end of pattern"},
  };
  // shape prefixes each parser message with "error: ", so the expected text gets the same prefix.
  // In the check that follows, %2 names the position capture, which is numbered 2 in pattern order
  // although shape shows its index as 1.
  for (const auto& [text, want] : cases)
    EXPECT_EQ(shape(text), std::string("error: ") + want) << text;
  // Only a capture still open is refused; a closed one inside an open one is fine.
  EXPECT_EQ(shape("(()%2)"), "(0 ()1 B2 )0 #2");
}

// Nine hundred optional items parse, while 100000 position captures are refused with too_complex
// set.
TEST(PatternParser, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 900; ++i) deep += "a?";
  EXPECT_TRUE(lua_pattern_parse(deep, false).has_value());
  std::string too_deep;
  for (int i = 0; i < 100000; ++i) too_deep += "()";
  auto p = lua_pattern_parse(too_deep, false);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().too_complex);
  // Back-references inside deep open captures cost one test each, not a walk over the open ones.
  std::string refs(200000, '(');
  for (int i = 0; i < 100000; ++i) refs += "%9";
  refs.append(200000, ')');
  auto r = lua_pattern_parse(refs, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid capture index %9");
  // With capture 1 closed first, each %1 is a valid reference, and the same depth of open captures
  // is then refused as too complex.
  std::string closed = "(a)";
  closed.append(200000, '(');
  for (int i = 0; i < 100000; ++i) closed += "%1";
  closed.append(200000, ')');
  auto c = lua_pattern_parse(closed, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().too_complex);
}

// Each row is Lua code and the rendering L.run should produce; P(...) wraps one call's results in
// parentheses. Positions count characters, so 'l' in h\195\169llo is at 3. A start of 0 acts as 1,
// and the length plus one gives the empty match (4, 3). A start further out gives nil without the
// pattern being parsed, so '(' at 10 is no error. A negative start counts from the end and clamps
// at 1. Any fourth argument but false or nil turns on plain search.
const LuaCase kCases[] = {
    // find and match
    {"return P(u.find('hello', 'l')), P(u.find('h\\195\\169llo', 'l'))", "(3, 3), (3, 3)"},
    {"return P(u.find('abc', '')), P(u.find('abc', '', 0)), P(u.find('abc', '', 4)), "
     "P(u.find('abc', '', 5))",
     "(1, 0), (1, 0), (4, 3), (nil)"},
    {"return P(u.find('abc', 'c', -1)), P(u.find('abc', 'a', -10)), P(u.find('abc', 'a', -2^63))",
     "(3, 3), (1, 1), (1, 1)"},
    {"return P(u.find('a.b', '.')), P(u.find('a.b', '.', 1, true)), P(u.find('a.b', '.', 1, 0)), "
     "P(u.find('a.b', '.', 1, ''))",
     "(1, 1), (2, 2), (2, 2), (2, 2)"},
    {"return P(u.find('a.b', '.', 1, false)), P(u.find('a.b', '.', 1, nil))", "(1, 1), (1, 1)"},
    {"return u.find('abc', '(')", "error: runtime error: malformed pattern"},
    {"return P(u.find('abc', '(', 10)), P(u.find('a(', '(', 1, true)), P(u.find('abc', 'b', 2^62))",
     "(nil), (2, 2), (nil)"},
    {"return P(u.find('h\\195\\169llo w\\195\\182rld', 'w\\195\\182', 1, true)), "
     "P(u.find('\\195\\169\\195\\169', '', 2, true))",
     "(7, 8), (2, 1)"},
    {"return P(u.find('abc', '^b', 2)), P(u.match('abc', '^b'))", "(2, 2), (nil)"},
    {"return P(u.find('hello world', '(o)(r)'))", "(8, 9, \"o\", \"r\")"},
    {"return P(u.match('hello', 'l+')), P(u.match('hello', '(h)(e)')), P(u.match('hello', "
     "'()ll()'))",
     "(\"ll\"), (\"h\", \"e\"), (3, 5)"},
    {"return P(u.match('key=val', '(%w+)=(%w+)'))", "(\"key\", \"val\")"},
    {"return u.match(12345, '3(%d)'), u.find(12345, 45)", "\"4\", 4, 5"},
    // Patterns in turn, a failing one and one too long to keep among them: each call matches its
    // own.
    {"local r = {} for _, p in ipairs({'(%a+)', '(%a+)', '(', '(%a+)', ('x?'):rep(200) .. '(%d+)', "
     "'(%a+)', '(%a)', '(%a+)'}) do local ok, a, b, c = pcall(u.find, 'ab12', p) "
     "r[#r + 1] = ok and tostring(c) or 'err' end return table.concat(r, ',')",
     "\"ab,ab,err,ab,12,ab,a,ab\""},
    {"return u.match('k=v', '(%w+)='), P(u.find('k=v', '(%w+)=')), u.match('k=v', '=(%w+)'), "
     "u.match('k=v', '(%w+)=')",
     "\"k\", (1, 2, \"k\"), \"v\", \"k\""},
    // the matcher
    {"return P(u.find('abc', '$')), P(u.match('baaa', 'a*')), P(u.match('baaa', 'a+'))",
     "(4, 3), (\"\"), (\"aaa\")"},
    {"return u.match('aaab', 'a-b'), u.match('aaab', '(a-)b'), P(u.match('aaa', '(a*)(a)'))",
     "\"aaab\", \"aaa\", (\"aa\", \"a\")"},
    {"return P(u.match('aaaa', '(a+)%1')), u.match('aaaa', '()%1'), u.match('aa', '(a)%2')",
     "(\"aa\"), nil, nil"},
    {"return u.match('x(a(b)c)y', '%b()'), u.match('x(a(b', '%b()')", "\"(a(b)c)\", nil"},
    {"return u.match('  hello', '%f[%w]%w+'), P(u.find('abc', '%f[%W]')), P(u.find('abc', "
     "'%f[%w]'))",
     "\"hello\", (4, 3), (1, 0)"},
    {"return P(u.find('\\195\\169', '.$')), u.match('h\\195\\169llo', '()l')", "(1, 1), 3"},
    {"return u.match('\\226\\128\\131x', '%s(%a)'), u.match('\\208\\182\\208\\182', '%a+'), "
     "u.match('\\195\\128b', '%u%l')",
     "\"x\", \"\\xD0\\xB6\\xD0\\xB6\", \"\\xC3\\x80b\""},
    {"return u.match('\\195\\160\\195\\191', '[\\195\\160-\\195\\191]+'), "
     "u.match('x\\226\\130\\172', '%p'), u.match('\\217\\163', '%d')",
     "\"\\xC3\\xA0\\xC3\\xBF\", \"\\xE2\\x82\\xAC\", \"\\xD9\\xA3\""},
    {"return u.match('a', '%X'), u.match('g', '%X'), u.match('\\0', '%z'), u.match('\\0', '%c')",
     "nil, \"g\", \"\\x00\", \"\\x00\""},
    // gmatch
    {"local t = {} for w in u.gmatch('one two  three', '%a+') do t[#t + 1] = w end return "
     "table.concat(t, ',')",
     "\"one,two,three\""},
    {"local t = {} for k, v in u.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
     "return table.concat(t, ',')",
     "\"a1,b2\""},
    {"local t = {} for p in u.gmatch('h\\195\\169llo', '()l') do t[#t + 1] = p end return "
     "table.concat(t, ',')",
     "\"3,4\""},
    {"local n = 0 for w in u.gmatch('abc', '') do assert(w == '') n = n + 1 end return n", "4"},
    {"local f = u.gmatch('', '') return f(), f(), f()", "\"\", nil, nil"},
    {"local t = {} for w in u.gmatch('a,b,,c', '([^,]*)') do t[#t + 1] = '<' .. w .. '>' end "
     "return table.concat(t)",
     "\"<a><b><><c>\""},
    {"local t = {} for w in u.gmatch('abc', '%a*') do t[#t + 1] = '<' .. w .. '>' end return "
     "table.concat(t)",
     "\"<abc>\""},
    {"local n = 0 for w in u.gmatch('abc', '$') do n = n + 1 end return n", "1"},
    {"local n = 0 for w in u.gmatch('aaa', '^a') do n = n + 1 end return n", "3"},
    {"local n = 0 for w in u.gmatch('ab', '^') do n = n + 1 end return n", "3"},
    {"local n = 0 for w in u.gmatch('a^b', '^^') do n = n + 1 end return n", "1"},
    {"local t = {} for w in u.gmatch(12321, 2) do t[#t + 1] = w end return table.concat(t, ',')",
     "\"2,2\""},
    {"local t = {} for w in u.gmatch('abc', 'b', 3) do t[#t + 1] = w end return table.concat(t, "
     "',')",
     "\"b\""},
    {"return u.gmatch('a\\255', 'a')", "error: runtime error: invalid UTF-8 code"},
    {"return u.gmatch('a', '\\255')", "error: runtime error: invalid UTF-8 code"},
    {"return u.gmatch('abc', '(')", "error: runtime error: malformed pattern"},
    {"return u.gmatch('abc', '[a')", "error: runtime error: malformed pattern"},
    {"return u.gmatch('abc')",
     "error: bad argument #2: error converting Lua nil to string (expected string or number)"},
    // gsub
    {"return P(u.gsub('hello world', 'o', '0')), P(u.gsub('h\\195\\169llo w\\195\\182rld', "
     "'\\195\\182', 'o'))",
     "(\"hell0 w0rld\", 2), (\"h\\xC3\\xA9llo world\", 1)"},
    {"return P(u.gsub('aaa', 'a', 'b', 2)), P(u.gsub('aaa', 'a', 'b', 0)), P(u.gsub('aaa', 'a', "
     "'b', -1)), P(u.gsub('aaa', 'a', 'b', 10))",
     "(\"bba\", 2), (\"aaa\", 0), (\"aaa\", 0), (\"bbb\", 3)"},
    {"return P(u.gsub('aaa', 'a', 'b', -2^63)), P(u.gsub('aaa', 'a', 'b', 2^62))",
     "(\"aaa\", 0), (\"bbb\", 3)"},
    {"return P(u.gsub('abc', '(b)', '[%0%1%%]'))", "(\"a[bb%]c\", 1)"},
    {"return u.gsub('abc', 'b', '%1')", "error: runtime error: invalid capture index"},
    {"return u.gsub('abc', 'x', '%2')", "error: runtime error: invalid capture index"},
    {"return P(u.gsub('abc', '(b)', '%1'))", "(\"abc\", 1)"},
    {"return u.gsub('abc', 'b', '%')",
     "error: runtime error: invalid use of '%' in replacement string"},
    {"return u.gsub('abc', 'b', '%x')",
     "error: runtime error: invalid use of '%' in replacement string"},
    {"return u.gsub('abc', 'b', '%\\195\\169')",
     "error: runtime error: invalid use of '%' in replacement string"},
    {"return u.gsub('abc', 'b', 5)", "error: runtime error: string/function/table expected"},
    {"return u.gsub('abc', 'b', nil)", "error: runtime error: string/function/table expected"},
    {"return u.gsub('abc', 'b', true)", "error: runtime error: string/function/table expected"},
    {"return u.gsub('abc', 'b')", "error: runtime error: string/function/table expected"},
    {"return u.gsub('abc', '(', 5)", "error: runtime error: malformed pattern"},
    {"return u.gsub('abc', 'b', '\\255')",
     "error: error converting Lua string to borrowed String (invalid utf-8 sequence of 1 bytes "
     "from index 0)"},
    {"return u.gsub('abc', 'b', 'x', {})",
     "error: bad argument #4: error converting Lua table to i64 (expected number or string "
     "coercible to number)"},
    {"return P(u.gsub('hello', '()l', '%1'))", "(\"he34o\", 2)"},
    {"local t = {} local r = u.gsub('hello', '()l', function(p) t[#t + 1] = p end) return r, "
     "table.concat(t, ',')",
     "\"hello\", \"3,4\""},
    {"return P(u.gsub('hello', '()l', {[3] = 'x', [4] = 'y'}))", "(\"hexyo\", 2)"},
    {"return P(u.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})), P(u.gsub('$x!', "
     "'%$(%w+)', {}))",
     "(\"Ann is 7\", 2), (\"$x!\", 1)"},
    {"local t = setmetatable({}, {__index = function(_, k) return k:upper() end}) return "
     "P(u.gsub('ab', '%a', t))",
     "(\"AB\", 2)"},
    {"return P(u.gsub('ab', '%a', function() end)), P(u.gsub('ab', '%a', function() return false "
     "end))",
     "(\"ab\", 2), (\"ab\", 2)"},
    {"return u.gsub('ab', '%a', function() return {} end)",
     "error: runtime error: invalid replacement value (a table)"},
    {"return u.gsub('ab', '%a', function() return true end)",
     "error: runtime error: invalid replacement value (a boolean)"},
    {"return u.gsub('ab', '%a', {a = '\\255'})",
     "error: error converting Lua string to borrowed String (invalid utf-8 sequence of 1 bytes "
     "from index 0)"},
    {"local v = {3, 1.5, 0/0, 1/0, -1/0, 2^63, 1e15, 1/3, -0.0} local i = 0 "
     "return u.gsub(('x'):rep(#v), 'x', function() i = i + 1 return v[i] end)",
     "\"31.5NaNinf-inf92233720368547760001000000000000000"
     "0.3333333333333333-0\", 9"},
    {"return P(u.gsub('abc', 'x*', '-')), P(u.gsub('abc', '', '-')), P(u.gsub('abc', '%w*', '-')), "
     "P(u.gsub('abc', '$', '!'))",
     "(\"-a-b-c-\", 4), (\"-a-b-c-\", 4), (\"-\", 1), (\"abc!\", 1)"},
    {"return P(u.gsub('aaa', '^a', 'b')), P(u.gsub('abc', '^', '>')), P(u.gsub('', '', 'x')), "
     "P(u.gsub(123, '2', 'x'))",
     "(\"baa\", 1), (\">abc\", 1), (\"x\", 1), (\"1x3\", 1)"},
    {"return P(u.gsub('baaac', 'a*', '-'))", "(\"-b-c-\", 3)"},
    {"return P(u.gsub('abc', '%w', '%0%0'))", "(\"aabbcc\", 3)"},
    // Errors from callbacks and __index end gsub and are raised again.
    {"return u.gsub('ab', '%a', function() error('boom', 0) end)", "error: runtime error: boom"},
    {"local t = setmetatable({}, {__index = function() error('idx', 0) end}) return u.gsub('ab', "
     "'%a', t)",
     "error: runtime error: idx"},
    {"return u.gsub('ab', '%a', function() u.len('abc', 9) end)",
     "error: bad argument #2 to `len`: runtime error: initial position out of bounds"},
    // Every parser error reaches Lua as "malformed pattern", from each pattern function.
    {"local bad = {')', '(a', '%', '%b', '%b(', '%b((', '%0', '(a%1)', '%fx', '%f', '[a', '[]', "
     "'[^]', '[%', '[a-'} "
     "local n = 0 for _, p in ipairs(bad) do for _, f in ipairs({u.find, u.match, u.gmatch}) do "
     "local ok, e = pcall(f, 'abc', p) if tostring(e):match('^[^\\n]*') == 'runtime error: "
     "malformed pattern' then n = n + 1 end end "
     "local ok, e = pcall(u.gsub, 'abc', p, 'x') if tostring(e):match('^[^\\n]*') == 'runtime "
     "error: malformed pattern' then n = n + 1 end end "
     "return n, #bad * 4",
     "60, 60"},
    // Callbacks get every capture, 32 of them included.
    {"local s = ('x'):rep(32) local p = ('(.)'):rep(32) "
     "return select('#', u.match(s, p)), u.gsub(s, p, function(...) return select('#', ...) end)",
     "32, \"32\", 1"},
    {"local s = ('x'):rep(200) local p = ('(.)'):rep(200) "
     "return u.gsub(s, p, function(...) return select('#', ...) end)",
     "\"200\", 1"},
    // Long subjects: greedy items step back over the text instead of keeping positions.
    {"local s = ('ab'):rep(500000) return #u.match(s, ('.*'):rep(50)), P(u.find(s, ('.*'):rep(50) "
     ".. 'b$')), "
     "select(2, u.gsub(s, '(a)(b)', '%2%1'))",
     "1000000, (1, 1000000), 500000"},
    // Recursion bound and nested use.
    {"return u.find('a', ('()'):rep(100000))", "error: runtime error: pattern too complex"},
    {"return u.find('a', ('a?'):rep(100000))", "error: runtime error: pattern too complex"},
    {"return #u.match(('a'):rep(900), ('a?'):rep(900)), #u.match(('a'):rep(300), "
     "('(a*)'):rep(300))",
     "900, 300"},
    {"return u.gsub('ab', '%a', function(c) return (u.gsub(c, '.', '<%0>')) end)", "\"<a><b>\", 2"},
};

// Among the rows, gmatch ignores a leading '^', so '^a' finds all three a's, and it skips an empty
// match where the previous match ended, so '%a*' on 'abc' yields one. For gsub, a count of 0 or
// below replaces nothing. '%1' in a template needs a capture in the pattern, and this is checked
// even when nothing matches. A callback or table value of nil or false keeps the match.
class Utf8Patterns : public ::testing::TestWithParam<LuaCase> {};

// A fresh LuaState per case keeps globals and other state from one row out of the next; run
// returns the rendered results or the error text.
TEST_P(Utf8Patterns, Case) {
  LuaState L;
  EXPECT_EQ(L.run(GetParam().code), GetParam().expected);
}
// Instantiates the suite once for each element of kCases, under the Table prefix.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Patterns, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace lua_utf8::testing
