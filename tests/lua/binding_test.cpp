// The binding layer seen from Lua: conversions, self checks, borrows, errors, metatables.
#include "lua/binding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/lua_fixture.hpp"

namespace lua = ostrafel::lua;
using ostrafel::fail;

namespace {

// Holds no value once Close has run, so Get then fails instead of reading.
struct Probe {
  std::optional<std::int64_t> value;
};

// A shared method; its failure text reaches Lua as the message "probe is closed".
lua::Ret<std::int64_t> probe_get(const Probe& self) {
  if (!self.value) return fail("probe is closed");
  return *self.value;
}
// An exclusive method; closing twice just leaves the value empty.
lua::Ret<> probe_close(Probe& self) {
  self.value.reset();
  return {};
}
// Calls its function argument while holding the exclusive borrow.
lua::Ret<lua::Top> probe_run(Probe&, lua::Context& cx, lua::Function f) {
  // The top before the push marks where the callback's results begin, so Top returns exactly as
  // many values as the callback left, such as 1 2.
  lua_State* L = cx.state();
  int base = lua_gettop(L);
  lua_pushvalue(L, f.index);
  if (auto r = cx.call(0, LUA_MULTRET); !r) return std::unexpected(r.error());
  return lua::Top{lua_gettop(L) - base};
}
// Calls its function argument while holding a shared borrow.
lua::Ret<> probe_peek(const Probe&, lua::Context& cx, lua::Function f) {
  // call(0, 0) drops the callback's results, so Peek returns nothing.
  lua_pushvalue(cx.state(), f.index);
  return cx.call(0, 0);
}
// Argument 2 because self is argument 1 in a method call.
lua::Ret<> probe_check(const Probe&, lua::Context& cx, std::int64_t n) {
  if (n < 0) return std::unexpected(cx.arg_error(2, "must not be negative"));
  return {};
}
// Get, Peek and Check take a shared borrow, while Close and Run take an exclusive one;
// MethodSelfChecksComeBeforeArguments relies on these kinds.
const lua::UserType<Probe> probe_type{"Probe",
                                      {
                                          lua::shared_method<&probe_get>("Get"),
                                          lua::exclusive_method<&probe_close>("Close"),
                                          lua::exclusive_method<&probe_run>("Run"),
                                          lua::shared_method<&probe_peek>("Peek"),
                                          lua::shared_method<&probe_check>("Check"),
                                      }};
// A second user type, so userdata of the wrong type can be passed as self.
struct Other {};
const lua::UserType<Other> other_type{"Other", {}};

lua::Ret<lua::New<Probe>> probe_new(std::int64_t v) {
  return lua::New<Probe>{probe_type, Probe{v}};
}
lua::Ret<lua::New<Other>> other_new() { return lua::New<Other>{other_type, Other{}}; }

// Converts a Lua value to T and back, so the cases show exactly what each type accepts, refuses
// and returns.
template <class T>
lua::Ret<T> echo(T v) {
  return v;
}
// Both nil and a missing argument arrive as an empty optional.
lua::Ret<std::string> show_opt(std::optional<std::uint16_t> v) {
  return v ? std::to_string(*v) : std::string("none");
}
// Returns n copies of 7; with 100000 results the Lua stack cannot hold them all and the call fails
// with kStackError.
lua::Ret<std::vector<std::int64_t>> many(std::int64_t n) {
  return std::vector<std::int64_t>(static_cast<std::size_t>(n), 7);
}
// The string has an embedded NUL and length 3, so results must keep their exact bytes.
lua::Ret<std::tuple<lua::Nil, std::string, bool>> triple() {
  return std::tuple<lua::Nil, std::string, bool>{{}, std::string("a\0b", 3), true};
}
// The exception's text becomes the Lua error message.
lua::Ret<> throws() { throw std::runtime_error("thrown inside"); }
// Bodies may return the house Result<T> as well.
ostrafel::Result<std::string> plain_result(bool ok) {
  // False returns a failure and true throws; Lua must see either message.
  if (!ok) return fail("plain result failed");
  if (ok) throw std::runtime_error("thrown from a Result body");
  return std::string("unreachable");
}
// Reaches Lua as the platform's text for OS error 2, followed by the number.
lua::Ret<> os_fail() { return fail(ostrafel::Error::os(2)); }

// Runs under lua::protect in SetUp and installs the module as the global t.
int open_test_module(lua_State* L) {
  lua::new_module(L, {
                         {"new", lua::function<&probe_new>},
                         {"other", lua::function<&other_new>},
                         {"i64", lua::function<&echo<std::int64_t>>},
                         {"u16", lua::function<&echo<std::uint16_t>>},
                         {"u32", lua::function<&echo<std::uint32_t>>},
                         {"u64", lua::function<&echo<std::uint64_t>>},
                         {"i32", lua::function<&echo<std::int32_t>>},
                         {"f64", lua::function<&echo<double>>},
                         {"str", lua::function<&echo<std::string>>},
                         {"opt", lua::function<&show_opt>},
                         {"many", lua::function<&many>},
                         {"triple", lua::function<&triple>},
                         {"throws", lua::function<&throws>},
                         {"os_fail", lua::function<&os_fail>},
                         {"plain_result", lua::function<&plain_result>},
                     });
  lua_setglobal(L, "t");
  return 0;
}

class Binding : public ostrafel::kvx::testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // Stops if the base fixture failed, since its state may not be usable.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lua::protect(L(), open_test_module));
  }
  // The message line of a failed call (the text before the traceback).
  std::string message(const std::string& code) {
    std::string r = run(code);
    if (r.rfind("err: ", 0) != 0) return "unexpected " + r;
    r = r.substr(5);
    return r.substr(0, r.find('\n'));
  }
};

// Numbers are truncated toward zero (2.9 gives 2, -0.5 gives 0 for unsigned), and strings are
// coerced, even with spaces and hex. NaN, infinities and values out of range are refused. -2^63
// fits i64 but comes back as a float. Messages say "integer" for integral values and "number"
// otherwise. Near 2^63 doubles step by 2048, so 2^63 + 2^11 is the next double and 2^64 - 2^11 the
// last one below 2^64. Strings must be valid UTF-8, and the byte index of the first fault is
// reported.
TEST_F(Binding, IntegerKindsAcceptAndRefuseExactly) {
  struct Case {
    const char* fn;
    const char* arg;
    const char* expected;
  };
  const Case cases[] = {
      {"i64", "2", "ok: 2"},
      {"i64", "'2'", "ok: 2"},
      {"i64", "2.9", "ok: 2"},
      {"i64", "-2.9", "ok: -2"},
      {"i64", "' 0x10 '", "ok: 16"},
      {"i64", "2^63", "error converting Lua number to i64 (out of range)"},
      {"i64", "-2^63", "ok: -9.2233720368548e+18"},
      {"i64", "0/0", "error converting Lua number to i64 (out of range)"},
      {"i64", "1/0", "error converting Lua number to i64 (out of range)"},
      {"i64", "'1e300'", "error converting Lua string to i64 (out of range)"},
      {"i64", "nil",
       "error converting Lua nil to i64 (expected number or string coercible to number)"},
      {"i64", "true",
       "error converting Lua boolean to i64 (expected number or string coercible to number)"},
      {"i64", "'abc'",
       "error converting Lua string to i64 (expected number or string coercible to number)"},
      {"i64", "{}",
       "error converting Lua table to i64 (expected number or string coercible to number)"},
      {"i64", "t.new(1)",
       "error converting Lua userdata to i64 (expected number or string coercible to number)"},
      {"u16", "65535", "ok: 65535"},
      {"u16", "65535.9", "ok: 65535"},
      {"u16", "-0.5", "ok: 0"},
      {"u16", "65536", "error converting Lua integer to u16 (out of range)"},
      {"u16", "-1", "error converting Lua integer to u16 (out of range)"},
      {"u16", "-1.5", "error converting Lua number to u16 (out of range)"},
      {"u32", "4294967295", "ok: 4294967295"},
      {"u32", "4294967296", "error converting Lua integer to u32 (out of range)"},
      {"u64", "2^63 + 2^11", "ok: 9.2233720368548e+18"},
      {"u64", "2^64 - 2^11", "ok: 1.844674407371e+19"},
      {"u64", "-0.5", "ok: 0"},
      {"u64", "2^64", "error converting Lua number to u64 (out of range)"},
      {"u64", "-1", "error converting Lua integer to u64 (out of range)"},
      {"u64", "0/0", "error converting Lua number to u64 (out of range)"},
      {"u64", "'x'",
       "error converting Lua string to u64 (expected number or string coercible to number)"},
      {"i32", "-2147483648.5", "ok: -2147483648"},
      {"i32", "2147483648", "error converting Lua integer to i32 (out of range)"},
      {"f64", "0/0", "ok: nan"},
      {"f64", "'1.5'", "ok: 1.5"},
      {"f64", "nil",
       "error converting Lua nil to f64 (expected number or string coercible to number)"},
      {"f64", "'x'",
       "error converting Lua string to f64 (expected number or string coercible to number)"},
      {"str", "'h\\195\\169'", "ok: h\xc3\xa9"},
      {"str", "12", "ok: 12"},
      {"str", "1.5", "ok: 1.5"},
      {"str", "nil", "error converting Lua nil to String (expected string or number)"},
      {"str", "false", "error converting Lua boolean to String (expected string or number)"},
      {"str", "'a\\255b'",
       "error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 1)"},
      {"str", "'ab\\226\\130'",
       "error converting Lua string to String (incomplete utf-8 byte sequence from index 2)"},
      {"str", "'\\226\\130x'",
       "error converting Lua string to String (invalid utf-8 sequence of 2 bytes from index 0)"},
      {"str", "'\\237\\160\\128'",
       "error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"opt", "nil", "ok: none"},
      {"opt", "", "ok: none"},
      {"opt", "'7'", "ok: 7"},
      {"opt", "{}",
       "error converting Lua table to u16 (expected number or string coercible to number)"},
  };
  for (const auto& c : cases) {
    std::string code = std::string("return t.") + c.fn + "(" + c.arg + ")";
    std::string got = run(code);
    std::string want = c.expected;
    // Successes are compared whole; failures are compared by their message line, behind the "bad
    // argument #1: " prefix.
    if (want.rfind("ok:", 0) == 0) {
      EXPECT_EQ(got, want) << code;
    } else {
      EXPECT_EQ(message(code), "bad argument #1: " + want) << code;
    }
  }
}

// A double counts as "integer" only if it is integral and within i64: -2^63 does, 2^63 does not,
// and neither does -0.0, NaN or infinity. The same rule picks the word in conversion messages.
TEST_F(Binding, NumberTypeNamesFollowTheIntegerRule) {
  lua_State* L = this->L();
  struct Case {
    double v;
    const char* name;
  };
  const Case cases[] = {{0.0, "integer"},
                        {-0.0, "number"},
                        {2.5, "number"},
                        {-9223372036854775808.0, "integer"},
                        {9223372036854775808.0, "number"},
                        {NAN, "number"},
                        {INFINITY, "number"}};
  for (const auto& c : cases) {
    lua_pushnumber(L, c.v);
    EXPECT_STREQ(lua::type_name(L, -1), c.name) << c.v;
    lua_pop(L, 1);
  }
}

// The nil, the three-byte string with its NUL at byte 2, and true come back in order; many(3)
// gives three results.
TEST_F(Binding, ResultsArePushedInOrderWithExactBytes) {
  EXPECT_EQ(run("local a, b, c = t.triple() return a == nil, #b, b:byte(2), c"),
            "ok: true 3 0 true");
  EXPECT_EQ(run("return select('#', t.many(3))"), "ok: 3");
  EXPECT_EQ(message("return t.many(100000)"), std::string(lua::kStackError));
}

// Self is checked before any argument: a missing self, a number or another type's userdata fails
// first, even when a later argument is bad too. Inside Run's exclusive borrow even a shared Get
// fails, and inside Peek's shared borrow Close fails. Run inside Run fails even on another Probe.
// A finaliser called by hand leaves self destructed.
TEST_F(Binding, MethodSelfChecksComeBeforeArguments) {
  struct Case {
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"local p = t.new(1) return p.Get()",
       "bad argument `self` to `Probe.Get`: error converting Lua missing argument to userdata"},
      {"local p = t.new(1) return p.Get(42)",
       "bad argument `self` to `Probe.Get`: userdata is not expected type"},
      {"local p = t.new(1) return p.Get(t.other())",
       "bad argument `self` to `Probe.Get`: userdata is not expected type"},
      {"local p = t.new(1) return p.Check(42, {})",
       "bad argument `self` to `Probe.Check`: userdata is not expected type"},
      {"local p = t.new(1) return p:Check({})",
       "bad argument #2 to `Probe.Check`: error converting Lua table to i64 (expected number or "
       "string coercible to number)"},
      {"local p = t.new(1) return p:Check(-1)",
       "bad argument #2 to `Probe.Check`: must not be negative"},
      {"local p = t.new(1) p:Close() p:Close() return p:Get()", "probe is closed"},
      {"local p = t.new(1) debug.getmetatable(p).__gc(p) return p:Get()",
       "bad argument `self` to `Probe.Get`: userdata has been destructed"},
      {"local p = t.new(1) return p:Run(function() return p:Get() end)",
       "bad argument `self` to `Probe.Get`: error borrowing userdata"},
      {"local p = t.new(1) return p:Peek(function() p:Close() end)",
       "bad argument `self` to `Probe.Close`: error mutably borrowing userdata"},
      {"local p, q = t.new(1), t.new(2) return p:Run(function() return q:Run(function() end) end)",
       "mutable callback called recursively"},
      {"return t.throws()", "thrown inside"},
      {"return t.os_fail()", "No such file or directory (os error 2)"},
      {"return t.plain_result(false)", "plain result failed"},
      {"return t.plain_result(true)", "thrown from a Result body"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.code), c.expected) << c.code;
  // Run's results follow Get's, and a shared Get inside a shared Peek is allowed.
  EXPECT_EQ(run("local p = t.new(5) return p:Get(), p:Run(function() return 1, 2 end)"),
            "ok: 5 1 2");
  EXPECT_EQ(run("local p = t.new(1) return p:Peek(function() return p:Get() end)"), "ok:");
}

// getmetatable gives false, so the real metatable is hidden, while debug.getmetatable shows its
// __name. One metatable serves every Probe in a state, tostring keeps the default userdata form,
// and the table has four entries.
TEST_F(Binding, MetatableIsHiddenSharedAndPerState) {
  EXPECT_EQ(
      run("local p = t.new(1) return getmetatable(p), p.Nothing, debug.getmetatable(p).__name"),
      "ok: false nil Probe");
  EXPECT_EQ(run("return debug.getmetatable(t.new(1)) == debug.getmetatable(t.new(2))"), "ok: true");
  EXPECT_EQ(run("return tostring(t.new(1)):sub(1, 10)"), "ok: userdata: ");
  EXPECT_EQ(run("local m = debug.getmetatable(t.new(1)) local i = 0 for _ in pairs(m) do i = i + 1 "
                "end return i"),
            "ok: 4");
  // Another state builds its own metatable.
  auto other = lua::State::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(lua::protect(other->get(), open_test_module));
  ASSERT_EQ(luaL_dostring(other->get(), "return t.new(3):Get()"), 0);
  EXPECT_EQ(lua_tonumber(other->get(), -1), 3);
}

// The error is a userdata whose text is the message, then a traceback ending in a line feed; its
// metatable has a __type.
TEST_F(Binding, ErrorObjectCarriesMessageAndTraceback) {
  std::string r =
      run("local ok, e = pcall(t.i64, {}) return type(e), tostring(e), getmetatable(e).__type");
  EXPECT_NE(r.find("ok: userdata bad argument #1: error converting Lua table to i64"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\nstack traceback:\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\n error"), std::string::npos) << r;  // final line feed before the __type
  // A finaliser called by hand frees once; the object then has no text to give.
  r =
      run("local ok, e = pcall(t.i64, {}) local gc = getmetatable(e).__gc gc(e) gc(e) return "
          "tostring(e):sub(1, 9)");
  EXPECT_EQ(r, "ok: userdata:") << r;
}

// LuaJIT's own traceback of the calling stack, as a host error would take it there.
int luajit_traceback(lua_State* L) {
  luaL_traceback(L, L, nullptr, 1);
  return 1;
}

// At depths 3, 30 and 5000 the host's traceback must equal LuaJIT's once the header and first
// frame line of each are removed, since those differ between the two calls. The host's text first
// loses its message line and final line feed.
TEST_F(Binding, TracebackBelowCodeWithoutPositionsKeepsLuaJITsForm) {
  // A caller whose position LuaJIT does not know (stripped bytecode here; a finaliser's
  // interrupted function at a trace exit in the field) makes the host write the traceback
  // itself. Deep enough for LuaJIT's "..." between the first levels and the last, and far deeper.
  lua_pushcfunction(L(), luajit_traceback);
  lua_setglobal(L(), "luajit_traceback");
  std::string r =
      run("local ours, theirs\n"
          "local function bottom(n)\n"
          "  if n == 0 then\n"
          "    local _, e = pcall(t.i64, {}) local _, tb = pcall(luajit_traceback)\n"
          "    ours, theirs = tostring(e), tb\n"
          "    return 0\n"
          "  end\n"
          "  return 1 + bottom(n - 1)\n"
          "end\n"
          "local stripped = loadstring(string.dump(function(f, n) return 1 + f(n) end, true))\n"
          "local function via(n) return 1 + stripped(bottom, n) end\n"
          "for _, depth in ipairs({3, 30, 5000}) do\n"
          "  via(depth)\n"
          "  ours = ours:match('^[^\\n]*\\n(.-)\\n$')\n"
          "  local a, b = ours:gsub('^stack traceback:\\n\\t[^\\n]*', ''), "
          "theirs:gsub('^stack traceback:\\n\\t[^\\n]*', '')\n"
          "  if a ~= b then return depth .. '\\n' .. a .. '\\n~=\\n' .. b end\n"
          "end\n"
          "return 'same'");
  EXPECT_EQ(r, "ok: same") << r;
}

TEST_F(Binding, HostErrorInAFinaliserRunAtATraceExitIsAnOrdinaryError) {
  // The collector runs finalisers at the exit of a compiled trace, here one that stops at the
  // header of the function it was about to enter: LuaJIT then has no position in that function,
  // and naming the finaliser from it read past its bytecode (a crash in the host's traceback).
  std::string r = run(
      "local unpositioned, errors = 0, 0\n"
      "local function fin()\n"
      "  local i = debug.getinfo(2, 'Sl')\n"
      "  if i and i.what ~= 'C' and i.currentline == 0 then unpositioned = unpositioned + 1 end\n"
      "  local ok, e = pcall(t.i64, {})\n"
      "  if not ok and tostring(e):find('stack traceback:', 1, true) then errors = errors + 1 end\n"
      "end\n"
      "-- A big frame, and a trace that stitches (so a caller's trace links to it).\n"
      "local function g(list)\n"
      "  local v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v16, v17, "
      "v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31, v32, v33, v34, v35, "
      "v36, v37, v38, v39, v40, v41, v42, v43, v44, v45, v46, v47, v48, v49, v50, v51, v52, v53, "
      "v54, v55, v56, v57, v58, v59, v60, v61, v62, v63, v64, v65, v66, v67, v68, v69, v70, v71, "
      "v72, v73, v74, v75, v76, v77, v78, v79, v80, v81, v82, v83, v84, v85, v86, v87, v88, v89, "
      "v90, v91, v92, v93, v94, v95, v96, v97, v98, v99\n"
      "  return #list + os.clock() * 0\n"
      "end\n"
      "local function f(c) return g({c}) and '' end\n"
      "local function warm() for i = 1, 300 do g({}) end end\n"
      "jit.off(warm)\n"
      "warm()\n"
      "local text = ('x'):rep(100)\n"
      "for i = 1, 20 do text:gsub('.', f) end\n"
      "-- A fresh coroutine's stack is too small for g: f's trace exits where it would enter g's.\n"
      "local function body() return text:gsub('.', f) end\n"
      "for round = 1, 50 do\n"
      "  for i = 1, 300 do getmetatable(newproxy(true)).__gc = fin end\n"
      "  for c = 1, 100 do coroutine.resume(coroutine.create(body)) end\n"
      "end\n"
      "return unpositioned > 0, errors > 0\n");
  // At least one finaliser must have run with no current line, and its host error must still have
  // carried a traceback.
  EXPECT_EQ(r, "ok: true true") << r;
}

// The error keeps the callback's own message and position, test:2, and its traceback marks the
// shared part with ">" and ends with a line feed.
TEST_F(Binding, CallbackFailureKeepsInnerMessageAndMarksSharedTraceback) {
  std::string r =
      run("local p = t.new(1)\n"
          "local function inner() error('deep') end\n"
          "local function outer() return p:Run(inner) end\n"
          "local ok, e = pcall(outer) return tostring(e)");
  EXPECT_NE(r.find("ok: runtime error: test:2: deep\nstack traceback:\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\n>"), std::string::npos) << r;
  EXPECT_EQ(r.back(), '\n');
}

TEST_F(Binding, RaisingMetamethodsGiveLuaErrors) {
  // __tostring raising inside the traceback handler, __index raising inside a callback.
  std::string r = run("error(setmetatable({}, {__tostring = function() error('no') end}))");
  EXPECT_EQ(r.rfind("err: runtime error: (error object is a table value)", 0), 0u) << r;
  r =
      run("local p = t.new(1) return p:Run(function() return setmetatable({}, {__index = "
          "function() error('idx') end}).x end)");
  EXPECT_NE(r.find("idx"), std::string::npos) << r;
  // A finaliser that raises while the host collects.
  r =
      run("local u = newproxy(true) getmetatable(u).__gc = function() error('gc boom') end "
          "u = nil collectgarbage() return 1");
  EXPECT_NE(r.find("gc boom"), std::string::npos) << r;
}

TEST_F(Binding, FinaliserRaisingWhileAHostFunctionPushesIsALuaError) {
  // Results allocate, allocation runs the collector, and a finaliser that raises then fails the
  // host call from inside the trampoline: the caller sees a Lua error, the process lives on.
  // The JIT is off: this LuaJIT build itself crashes when a finaliser raises inside some traces
  // (the plain luajit binary does the same with string.gsub in the loop).
  std::string r = run(
      "jit.off()\n"
      "local raised, armed = 0, false\n"
      "for round = 1, 200 do\n"
      "  local ok, e = pcall(function()\n"
      "    armed = true\n"
      "    for i = 1, 50 do local u = newproxy(true) getmetatable(u).__gc = function() if armed "
      "then error('gc boom') end end end\n"
      "    for i = 1, 200 do t.str(('x'):rep(100 + i)) t.new(i) end\n"
      "    armed = false\n"
      "  end)\n"
      "  armed = false\n"
      "  if not ok then assert(tostring(e):find('gc boom'), tostring(e)) raised = raised + 1 end\n"
      "end\n"
      "jit.on()\n"
      "return raised > 0, t.new(5):Get()");
  // At least one round must fail through the finaliser, and a fresh probe must still work
  // afterwards.
  EXPECT_EQ(r, "ok: true 5");
}

// The 3000 proxies are made before armed is set, so they only raise when collected during the
// protect calls below.
TEST(BindingProtect, AFinaliserRaisingWhileTheCallIsSetUpIsItsFailure) {
  // The closures the call is set up with allocate, and a pending finaliser may run there. Its
  // error has no Lua call to leave yet: it must be the call's failure, not an unprotected error
  // (which ends the process) or one unwound through the host's frames.
  auto state = lua::State::open();
  ASSERT_TRUE(state);
  lua_State* L = state->get();
  ASSERT_EQ(luaL_dostring(L,
                          "for i = 1, 3000 do local u = newproxy(true) getmetatable(u).__gc = "
                          "function() if armed then error('gc boom') end end end armed = true"),
            0);
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    // The function does nothing, so any failure comes from setting up the call.
    auto r = lua::protect(L, [](lua_State*) { return 0; });
    if (!r) {
      ++failures;
      EXPECT_NE(r.error().message().find("gc boom"), std::string::npos) << r.error().message();
    }
    // Neither a success nor a failure may leave anything on the stack.
    ASSERT_EQ(lua_gettop(L), 0);
  }
  EXPECT_GT(failures, 0);
}

// App data record whose value shows that the same record is reached.
struct Slot {
  int n = 0;
};

// Data set on the main state is found from a thread made with lua_newthread; the thread is then
// popped.
TEST_F(Binding, AppDataIsReachableFromCoroutines) {
  lua::set_app_data(L(), std::make_shared<Slot>(Slot{41}));
  lua_State* co = lua_newthread(L());
  ASSERT_NE(lua::app_data<Slot>(co), nullptr);
  EXPECT_EQ(lua::app_data<Slot>(co)->n, 41);
  lua_pop(L(), 1);
}

// The owned string keeps its five bytes, NUL included, after its slot is popped and a full
// collection runs.
TEST_F(Binding, OwnedStringOutlivesItsStackSlot) {
  lua_State* L = this->L();
  lua_pushlstring(L, "ab\0cd", 5);
  lua::OwnedString s = lua::own_lua_string(L, -1);
  lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(s.view(), std::string_view("ab\0cd", 5));
}

// A record the caller's side supplies to bodies (as the host supplies its HostState): taken when
// the body starts, given back when it ends.
struct Tally {
  // Running sum of every add.
  std::int64_t total = 0;
  // Counts successful acquisitions only.
  int acquired = 0;
  // True while a body holds the record.
  bool held = false;
};
// Marks the record held for its lifetime; a move empties the source, so only one hold clears the
// flag.
struct TallyHold {
  Tally* tally;
  explicit TallyHold(Tally* t) : tally(t) { tally->held = true; }
  TallyHold(TallyHold&& o) noexcept : tally(std::exchange(o.tally, nullptr)) {}
  ~TallyHold() {
    if (tally) tally->held = false;
  }
};

}  // namespace

template <>
struct ostrafel::lua::Supplied<Tally&> {
  using Hold = TallyHold;
  // Fails when no record is set or one is already held, so a nested call cannot take it; the
  // binding raises that failure.
  static lua::Ret<Hold> acquire(const lua::Context& cx) {
    Tally* t = cx.app_data<Tally>();
    if (!t || t->held) return std::unexpected(lua::Failure("tally is not available"));
    ++t->acquired;
    return TallyHold(t);
  }
  static Tally& get(Hold& hold) { return *hold.tally; }
};

namespace {

// Returns the new total.
lua::Ret<std::int64_t> tally_add(Tally& tally, std::int64_t by) { return tally.total += by; }
// Runs f while the tally is held.
lua::Ret<> tally_during(lua::Context& cx, Tally&, lua::Function f) {
  lua_pushvalue(cx.state(), f.index);
  return cx.call(0, 0);
}
// Reads the record without taking it, so after add has returned it reports false.
lua::Ret<bool> tally_held(lua::Context& cx) { return cx.app_data<Tally>()->held; }

int open_tally(lua_State* L) {
  lua::new_module(L, {
                         {"add", lua::function<&tally_add>},
                         {"during", lua::function<&tally_during>},
                         {"held", lua::function<&tally_held>},
                     });
  lua_setglobal(L, "tally");
  return 0;
}

// add(2) then add(3) gives 5. The bad argument call never acquires, so acquired is 2. The nested
// add that fails adds nothing, so the next add gives 6. With the record removed, every call fails.
TEST_F(Binding, SuppliedParametersAreTakenAfterTheArgumentsAndGivenBackBeforeTheResults) {
  auto tally = std::make_shared<Tally>();
  lua::set_app_data(L(), tally);
  ASSERT_TRUE(lua::protect(L(), open_tally));
  EXPECT_EQ(run("tally.add(2) return tally.add(3), tally.held()"), "ok: 5 false");
  // A bad argument is raised before the record is asked for.
  EXPECT_EQ(message("return tally.add('x')"),
            "bad argument #1: error converting Lua string to i64 (expected number or string "
            "coercible to number)");
  EXPECT_EQ(tally->acquired, 2);
  // Held while the body runs: a nested call cannot take it, and raises the supplier's failure.
  EXPECT_EQ(message("tally.during(function() tally.add(1) end)"), "tally is not available");
  EXPECT_EQ(run("return tally.add(1), tally.held()"), "ok: 6 false");
  lua::set_app_data<Tally>(L(), nullptr);
  EXPECT_EQ(message("return tally.add(1)"), "tally is not available");
}

// A closure of one's own: its upvalues after the binding layer's two, which find the state's
// record.
lua::Ret<std::string> own_suffix(lua::Context& cx, std::string text) {
  if (cx.app_data<Slot>() == nullptr) return fail("no state record");
  std::size_t n = 0;
  const char* s = lua_tolstring(cx.state(), lua::own_upvalue(1), &n);
  return text + std::string(s, n);
}

TEST_F(Binding, ClosuresKeepTheirOwnUpvaluesAfterTheBindingLayers) {
  lua_State* L = this->L();
  lua::set_app_data(L, std::make_shared<Slot>(Slot{1}));
  lua_pushliteral(L, "!");
  // The 1 takes the "!" just pushed as the closure's own upvalue.
  lua::push_closure(L, "shout", lua::function<&own_suffix>, 1);
  lua_setglobal(L, "shout");
  EXPECT_EQ(run("return shout('hey')"), "ok: hey!");
  EXPECT_EQ(message("return shout({})"),
            "bad argument #1: error converting Lua table to String (expected string or number)");
}

}  // namespace
