// find, match, gmatch and gsub against LuaJIT's own string library on generated ASCII subjects
// and patterns, and the same cases remapped to multi-byte characters of the same classes, with
// positions checked in characters.
//
// The oracle side runs with the JIT off (that LuaJIT snapshot miscompiles string.find and friends
// with some positions inside traces). gmatch and gsub are checked against a loop over string.find
// with the newer empty-match rule (an empty match right where the previous match ended is
// skipped), since LuaJIT's own gmatch and gsub follow the older rule.
//
// Intended differences, kept out of the generated cases:
// - a start position beyond the end plus one: string.find clamps it to the end, find returns nil;
// - back-references to captures that are open or do not exist: LuaJIT raises an error, here they
//   are malformed (open) or never match (missing);
// - "%x" and ranges of letters: they are ASCII notions here and not stable under the remapping.
#include <gtest/gtest.h>

#include "lua_fixture.hpp"

namespace lua_utf8::testing {
namespace {

// A deterministic Lua script. A linear congruential rnd seeded with 12345 drives 4000 rounds, each
// with a two- to four-character alphabet, a pattern shape and a subject. A shape is a function of
// a character map: identity renders the ASCII pattern, and remap renders the same shape with each
// mapped character replaced by one multi-byte character. The replacement is one character for one,
// so a byte position in the ASCII subject equals a character position in the remapped one, and
// only string results need mapping. The script returns the check count and up to five mismatch
// reports joined by newlines.
constexpr const char* kDifferential = R"lua(
local seed = 12345
local function rnd(a, b)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return a + seed % (b - a + 1)
end
local function pick(t) return t[rnd(1, #t)] end

local identity = function(c) return c end
local multibyte = {
  a = '\195\161', b = '\208\182', c = '\195\167', A = '\195\129', B = '\208\150',
  [' '] = '\227\128\128', ['('] = '\226\159\168', [')'] = '\226\159\169',
  ['_'] = '\226\128\191', ['-'] = '\226\128\144', ['.'] = '\227\128\130',
}
local remap = function(c) return multibyte[c] or c end
local function map_text(s, M) return (s:gsub('.', M)) end

local full_alphabet = {'a', 'b', 'c', 'A', 'B', '1', '2', ' ', '(', ')', '_', '-', '.'}
-- Each case draws from a few characters, so that repetitions and backtracking are common.
local alphabet
local classes = {'%a', '%d', '%l', '%s', '%u', '%w', '%p', '%c', '%A', '%D', '%S', '%W', '%P'}
local quantifiers = {'', '', '', '*', '+', '-', '?'}

-- A pattern as a function of the character map, so that one shape renders both ways.
local function gen_pattern()
  local parts, closed, open = {}, 0, 0
  local function lit(c) return function(M) if c:match('%w') then return M(c) end return '%' .. M(c) end end
  local function set_body()
    local items = {}
    if rnd(0, 3) == 0 then items[1] = function() return '^' end end
    for _ = 1, rnd(1, 3) do
      local k = rnd(1, 3)
      if k == 1 then items[#items + 1] = lit(pick(alphabet))
      elseif k == 2 then local c = pick(classes) items[#items + 1] = function() return c end
      else local r = pick({'0-9', '1-2'}) items[#items + 1] = function() return r end end
    end
    return function(M) local t = {} for i, f in ipairs(items) do t[i] = f(M) end return table.concat(t) end
  end
  local function single()
    local k, atom = rnd(1, 4)
    if k == 1 then atom = lit(pick(alphabet))
    elseif k == 2 then atom = function() return '.' end
    elseif k == 3 then local c = pick(classes) atom = function() return c end
    else local body = set_body() atom = function(M) return '[' .. body(M) .. ']' end end
    local q = pick(quantifiers)
    return function(M) return atom(M) .. q end
  end
  local function items(n, depth)
    for _ = 1, n do
      local k = rnd(1, 10)
      if k <= 5 then parts[#parts + 1] = single()
      elseif k == 6 and depth < 2 then
        parts[#parts + 1] = function() return '(' end
        open = open + 1
        items(rnd(1, 2), depth + 1)
        open = open - 1
        closed = closed + 1
        parts[#parts + 1] = function() return ')' end
      elseif k == 7 then parts[#parts + 1] = function() return '()' end
      elseif k == 8 then parts[#parts + 1] = function(M) return '%b' .. M('(') .. M(')') end
      elseif k == 9 then local body = set_body() parts[#parts + 1] = function(M) return '%f[' .. body(M) .. ']' end
      elseif closed > 0 and open == 0 then local d = rnd(1, closed) parts[#parts + 1] = function() return '%' .. d end
      else parts[#parts + 1] = single() end
    end
  end
  local anchored = rnd(0, 4) == 0
  items(rnd(2, 6), 0)
  if rnd(0, 4) == 0 then parts[#parts + 1] = function() return '$' end end
  return function(M)
    local t = {} for i, f in ipairs(parts) do t[i] = f(M) end
    return (anchored and '^' or '') .. table.concat(t)
  end
end

local function gen_subject()
  local t = {}
  for i = 1, rnd(0, 16) do t[i] = pick(alphabet) end
  return table.concat(t)
end

local function pack(...) return {n = select('#', ...), ...} end
local function same(a, b)
  if a.n ~= b.n then return false end
  for i = 1, a.n do if a[i] ~= b[i] then return false end end
  return true
end
local function render(r) local t = {} for i = 1, r.n do t[i] = tostring(r[i]) end return '{' .. table.concat(t, ',') .. '}' end
local function map_values(r, M)
  local out = {n = r.n}
  for i = 1, r.n do out[i] = type(r[i]) == 'string' and map_text(r[i], M) or r[i] end
  return out
end

-- Successive matches by string.find with the newer empty-match rule.
local function reference_matches(s, p, anchored)
  local out, pos, last = {}, 1, nil
  while pos <= #s + 1 do
    local r = pack(string.find(s, p, pos))
    if r[1] == nil then break end
    if r[2] + 1 == last and r[1] == last then
      pos = r[1] + 1
    else
      out[#out + 1] = r
      pos, last = r[2] + 1, r[2] + 1
    end
    if anchored then break end
  end
  return out
end

local function expand(template, s, r)
  return (template:gsub('%%(.)', function(c)
    if c == '%' then return '%' end
    local d = tonumber(c)
    if d == 0 or r.n == 2 and d == 1 then return s:sub(r[1], r[2]) end
    return tostring(r[d + 2])
  end))
end

local mismatches, checked = {}, 0
local function report(what) if #mismatches < 5 then mismatches[#mismatches + 1] = what end end

for _ = 1, 4000 do
  alphabet = {}
  for i = 1, rnd(2, 4) do alphabet[i] = pick(full_alphabet) end
  local shape, s = gen_pattern(), gen_subject()
  local p = shape(identity)
  local inits = {false, false, 1, 2, 0, -1, -3, -20, #s + 1}
  local init = inits[rnd(1, 9)] or nil
  for _, M in ipairs({identity, remap}) do
    local ms, mp = map_text(s, M), shape(M)
    jit.off()
    local want_find = pack(pcall(string.find, s, p, init))
    local want_match = pack(pcall(string.match, s, p, init))
    jit.on()
    local got_find = pack(pcall(u.find, ms, mp, init))
    local got_match = pack(pcall(u.match, ms, mp, init))
    checked = checked + 1
    if not want_find[1] then
      report('oracle failed: ' .. p .. ' ' .. tostring(want_find[2]))
    else
      if not same(map_values(want_find, M), got_find) then
        report(('find(%q, %q, %s): want %s got %s'):format(ms, mp, tostring(init), render(want_find), render(got_find)))
      end
      if not same(map_values(want_match, M), got_match) then
        report(('match(%q, %q, %s): want %s got %s'):format(ms, mp, tostring(init), render(want_match), render(got_match)))
      end
      -- gmatch drops a leading '^'; gsub keeps it as an anchor at the subject's start.
      local plain = p:gsub('^%^', '')
      jit.off()
      local all = reference_matches(s, plain, false)
      local anchored_all = reference_matches(s, p, p:sub(1, 1) == '^')
      jit.on()
      local i = 0
      for a, b, c in u.gmatch(ms, mp) do
        i = i + 1
        local want = all[i]
        local w = want and (want.n == 2 and s:sub(want[1], want[2]) or want[3])
        if type(w) == 'string' then w = map_text(w, M) end
        if w ~= a then report(('gmatch(%q, %q) #%d: want %s got %s'):format(ms, mp, i, tostring(w), tostring(a))) break end
      end
      if i ~= #all then report(('gmatch(%q, %q): want %d matches got %d'):format(ms, mp, #all, i)) end
      local template = '<%0>'
      local captures = select('#', string.find(s, p)) - 2
      if captures > 0 then template = '<%1|%0>' end
      local want_out, copied = {}, 1
      for _, r in ipairs(anchored_all) do
        want_out[#want_out + 1] = s:sub(copied, r[1] - 1)
        want_out[#want_out + 1] = expand(template, s, r)
        copied = r[2] + 1
      end
      want_out[#want_out + 1] = s:sub(copied)
      local want_gsub = map_text(table.concat(want_out), M)
      local ok, got_gsub, n = pcall(u.gsub, ms, mp, template)
      if not ok or got_gsub ~= want_gsub or n ~= #anchored_all then
        report(('gsub(%q, %q): want %q %d got %s %s'):format(ms, mp, want_gsub, #anchored_all, tostring(got_gsub), tostring(n)))
      end
    end
  end
end
return checked, table.concat(mismatches, '\n')
)lua";

// Back-references are generated only when some capture is closed and none is open, and ranges only
// over digits. The start is drawn from nil, 1, 2, 0, -1, -3, -20 and the length plus one. gmatch
// is compared, iteration by iteration, with the first capture or whole match of successive
// string.find calls, with a leading '^' stripped. gsub is compared with a rebuilt result and match
// count, using the template '<%0>', or '<%1|%0>' when the pattern has captures.
TEST(PatternDifferential, AgreesWithLuaJitOnAsciiAndRemappedText) {
  LuaState L;
  // luaL_loadstring compiles the script without running it; on failure the compile message on top
  // of the stack is shown.
  ASSERT_EQ(luaL_loadstring(L.get(), kDifferential), 0) << lua_tostring(L.get(), -1);
  // The script runs with no arguments and is asked for exactly two results, the check count and
  // the mismatch text; a runtime error leaves its message on the stack instead.
  ASSERT_EQ(lua_pcall(L.get(), 0, 2, 0), 0) << lua_tostring(L.get(), -1);
  // Each of the 4000 rounds checks once with identity and once with remap, so 8000 means every
  // round ran to its end for both maps.
  EXPECT_EQ(lua_tonumber(L.get(), -2), 8000);
  // report keeps only the first five mismatches, so an empty string means no find, match, gmatch
  // or gsub result differed and the oracle never failed.
  EXPECT_STREQ(lua_tostring(L.get(), -1), "");
}

}  // namespace
}  // namespace lua_utf8::testing
