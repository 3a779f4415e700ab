// lua-utf8 against LuaJIT's own string functions and plain Lua, each figure a ratio measured in
// the same run: "ratio" is our time over the reference's (below 1 is faster), "GB/s" our
// throughput where the goal is one.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <string>

#include "lua_utf8/lib.hpp"

namespace {

// Lua run once by state(). It fills the global table B, whose functions take which and n: 'ours'
// selects lua-utf8, 'floor' and 'api' select the C functions registered below, and any other value
// ('ref' in this file) falls through to the reference. B.bytes gives the text sizes used for GB/s,
// and SUB_BYTES is read back into sub_bytes after this script has run.
constexpr const char* kSetup = R"lua(
local u = require('lua-utf8')
local byte, sub, find, gsub = string.byte, string.sub, string.find, string.gsub
B = {}

-- About 40 characters of mixed script.
local short = 'Grüße aus Köln, привет, 東京 and more text'

-- 1 MB texts: ASCII words, and a mix of Latin, Cyrillic, Greek and CJK.
local function build(piece)
  local t, n = {}, 0
  while n < 1000000 do t[#t + 1] = piece n = n + #piece end
  return table.concat(t)
end
local ascii = build('the quick brown fox jumps over the lazy dog, again and again. ')
local mixed = build('Grüße, мир, καλημέρα, 東京の空 ')
local subject = ascii .. 'needle key=12345'

local function loop(f, n, ...) for _ = 1, n do f(...) end end

-- 'floor' is a bare C function that returns its first argument: the cost of any call into C.
-- 'api' reads the same arguments through the C API and pushes a result of the same size without
-- computing it: the least that any C function doing this work can cost.
SUB_BYTES = #u.sub(short, 5, 30)
function B.sub(which, n)
  if which == 'ours' then loop(u.sub, n, short, 5, 30)
  elseif which == 'floor' then loop(bare_c_function, n, short, 5, 30)
  elseif which == 'api' then loop(api_sub, n, short, 5, 30)
  else loop(sub, n, short, 5, 30) end
end
function B.byte(which, n)
  if which == 'ours' then loop(u.byte, n, short, 7)
  elseif which == 'floor' then loop(bare_c_function, n, short, 7)
  elseif which == 'api' then loop(api_byte, n, short, 7)
  else loop(byte, n, short, 7) end
end

-- The same validating count in plain Lua.
local function lua_len(s)
  local i, n, len = 1, 0, #s
  while i <= len do
    local c = byte(s, i)
    local k = c < 0x80 and 1 or c >= 0xC2 and c < 0xE0 and 2 or c >= 0xE0 and c < 0xF0 and 3
              or c >= 0xF0 and c < 0xF5 and 4 or nil
    if not k or i + k - 1 > len then return nil, i end
    for j = i + 1, i + k - 1 do
      local d = byte(s, j)
      if d < 0x80 or d > 0xBF then return nil, i end
    end
    i, n = i + k, n + 1
  end
  return n
end

function B.len_mixed(which) if which == 'ours' then u.len(mixed) else lua_len(mixed) end end
function B.len_ascii(which) if which == 'ours' then u.len(ascii) else lua_len(ascii) end end
function B.isvalid_mixed(which) if which == 'ours' then u.isvalid(mixed) else lua_len(mixed) end end
function B.isvalid_ascii(which) if which == 'ours' then u.isvalid(ascii) else lua_len(ascii) end end
B.bytes = {len_mixed = #mixed, len_ascii = #ascii, isvalid_mixed = #mixed, isvalid_ascii = #ascii}

local patterns = {
  literal = {'find', 'needle'},
  digits = {'find', '%d+'},
  identifier = {'gsub', '[%a_][%w_]*', '<%0>'},
  capture_pair = {'find', '(%a+)=(%d+)'},
  anchored_prefix = {'find', '^(%a+)'},
  gsub_template = {'gsub', '(o)(%a)', '%2%1'},
}
for name, p in pairs(patterns) do
  B['pattern_' .. name] = function(which, n)
    for _ = 1, n do
      if p[1] == 'find' then
        if which == 'ours' then u.find(subject, p[2]) else find(subject, p[2]) end
      else
        if which == 'ours' then u.gsub(subject, p[2], p[3]) else gsub(subject, p[2], p[3]) end
      end
    end
  end
end
)lua";

// Trims the stack to its first argument and returns that argument, so the cost is only the call
// itself, with no argument read.
int bare_c_function(lua_State* L) {
  lua_settop(L, 1);
  return 1;
}

// The arguments of sub and byte read as the module reads them, and a result of the same size.
std::size_t sub_bytes = 0;
// Reads the string and both indices the way the module does, then pushes the last sub_bytes bytes
// of s instead of the real slice. The result is the same size as u.sub(short, 5, 30) but is never
// computed.
int api_sub(lua_State* L) {
  std::size_t len = 0;
  const char* s = lua_tolstring(L, 1, &len);
  const auto i = static_cast<std::size_t>(lua_tonumber(L, 2));
  const auto j = static_cast<std::size_t>(lua_tonumber(L, 3));
  // Returns no value when i > j or the string is shorter than sub_bytes; the second test keeps len
  // - sub_bytes from wrapping below zero.
  if (i > j || sub_bytes > len) return 0;
  lua_pushlstring(L, s + (len - sub_bytes), sub_bytes);
  return 1;
}
// Pushes the first byte of s whatever i is, or 0 when the string is empty or i is not positive.
// This matches the work of reading a byte, not its position.
int api_byte(lua_State* L) {
  std::size_t len = 0;
  const char* s = lua_tolstring(L, 1, &len);
  const double i = lua_tonumber(L, 2);
  lua_pushnumber(L, len > 0 && i > 0 ? static_cast<unsigned char>(s[0]) : 0);
  return 1;
}

// A function-local static builds one state on first use; every benchmark in this file then shares
// it, and it is never closed.
lua_State* state() {
  static lua_State* L = [] {
    lua_State* s = luaL_newstate();
    luaL_openlibs(s);
    lua_getglobal(s, "package");
    lua_getfield(s, -1, "loaded");
    // Calls the module opener and stores its result in package.loaded under "lua-utf8", so that
    // require('lua-utf8') in kSetup finds it. For that reason this must happen before kSetup runs.
    lua_pushcfunction(s, lua_utf8::utf8_module_open);
    lua_call(s, 0, 1);
    lua_setfield(s, -2, "lua-utf8");
    lua_pop(s, 2);
    lua_register(s, "bare_c_function", bare_c_function);
    lua_register(s, "api_sub", api_sub);
    lua_register(s, "api_byte", api_byte);
    if (luaL_dostring(s, kSetup) != 0) std::abort();
    // SUB_BYTES exists only once kSetup has run, so it is read here, after the script.
    lua_getglobal(s, "SUB_BYTES");
    sub_bytes = static_cast<std::size_t>(lua_tointeger(s, -1));
    lua_pop(s, 1);
    return s;
  }();
  return L;
}

// Switches the JIT on or off, calls B[name](which, n) under pcall, and times only that call; any
// Lua error aborts. It turns the JIT back on afterwards, so every call starts from the same
// setting.
double time_call(lua_State* L, const char* name, const char* which, int n, bool jit) {
  luaL_dostring(L, jit ? "jit.on()" : "jit.off()");
  lua_getglobal(L, "B");
  lua_getfield(L, -1, name);
  lua_pushstring(L, which);
  lua_pushinteger(L, n);
  const auto t0 = std::chrono::steady_clock::now();
  if (lua_pcall(L, 2, 0, 0) != 0) std::abort();
  const auto t1 = std::chrono::steady_clock::now();
  // Pops the B table; the pcall has already consumed the function and its arguments.
  lua_pop(L, 1);
  luaL_dostring(L, "jit.on()");
  return std::chrono::duration<double>(t1 - t0).count();
}

// Runs ours and the reference alternately; reports the ratio of their total times.
void compare(benchmark::State& st, const char* name, int n, bool jit, double bytes = 0) {
  lua_State* L = state();
  // Ours and the reference take turns within each iteration, so load on the machine falls on both
  // alike.
  double ours = 0, ref = 0;
  for (auto _ : st) {
    ours += time_call(L, name, "ours", n, jit);
    ref += time_call(L, name, "ref", n, jit);
  }
  st.counters["ratio"] = ours / ref;
  // Uses our time only. For example, 1,000,000 bytes over 5 iterations taking 0.005 s in total
  // gives 1 GB/s. When bytes is 0, no GB/s counter is reported.
  if (bytes > 0) st.counters["GB/s"] = bytes * static_cast<double>(st.iterations()) / ours / 1e9;
}

// Reads B.bytes[name]; a name that is absent reads as 0.
double text_bytes(const char* name) {
  lua_State* L = state();
  lua_getglobal(L, "B");
  lua_getfield(L, -1, "bytes");
  lua_getfield(L, -1, name);
  const double n = lua_tonumber(L, -1);
  lua_pop(L, 3);
  return n;
}

// Short strings: both sides in the interpreter. "ratio" is against string.sub/string.byte,
// "ratio_floor" against a bare C function given the same arguments, "api_ratio" the ratio that
// the C API alone costs against string.sub/string.byte (LuaJIT runs those without it).
void compare_short(benchmark::State& st, const char* name) {
  lua_State* L = state();
  // All four variants run with the JIT off, 100,000 calls each, so they are compared in the
  // interpreter.
  constexpr int kCalls = 100000;
  double ours = 0, ref = 0, floor = 0, api = 0;
  for (auto _ : st) {
    ours += time_call(L, name, "ours", kCalls, false);
    ref += time_call(L, name, "ref", kCalls, false);
    floor += time_call(L, name, "floor", kCalls, false);
    api += time_call(L, name, "api", kCalls, false);
  }
  st.counters["ratio"] = ours / ref;
  st.counters["ratio_floor"] = ours / floor;
  st.counters["api_ratio"] = api / ref;
  // For example, 0.05 s of our time over 5 iterations of 100,000 calls gives 100 ns per call.
  st.counters["ns_per_call"] = ours * 1e9 / (static_cast<double>(st.iterations()) * kCalls);
}
void BM_ShortSub(benchmark::State& st) { compare_short(st, "sub"); }
void BM_ShortByte(benchmark::State& st) { compare_short(st, "byte"); }
BENCHMARK(BM_ShortSub)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortByte)->Unit(benchmark::kMillisecond);

// 1 MB texts against a plain-Lua validating count (JIT on).
void BM_Text(benchmark::State& st, const char* name) {
  // One call per time_call with the JIT on: a single pass over a text of at least 1,000,000 bytes.
  compare(st, name, 1, true, text_bytes(name));
}
BENCHMARK_CAPTURE(BM_Text, len_mixed, "len_mixed")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Text, len_ascii, "len_ascii")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Text, isvalid_mixed, "isvalid_mixed")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Text, isvalid_ascii, "isvalid_ascii")->Unit(benchmark::kMillisecond);

// Patterns on a 1 MB ASCII subject against string.find and string.gsub.
// A pattern that finishes at once (the anchored prefix) is timed over many calls.
void BM_Pattern(benchmark::State& st, const char* name, int calls) {
  compare(st, name, calls, true);
}
BENCHMARK_CAPTURE(BM_Pattern, literal, "pattern_literal", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pattern, digits, "pattern_digits", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pattern, identifier, "pattern_identifier", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pattern, capture_pair, "pattern_capture_pair", 1)
    ->Unit(benchmark::kMillisecond);
// The anchored pattern ends after the first word, so 10,000 calls are timed instead of 1.
BENCHMARK_CAPTURE(BM_Pattern, anchored_prefix, "pattern_anchored_prefix", 10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pattern, gsub_template, "pattern_gsub_template", 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
