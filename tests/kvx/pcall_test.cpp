// PCall and the error display texts.
#include "kvx/api/calls.hpp"

#include <chrono>

#include "support/lua_fixture.hpp"

namespace ostrafel::kvx::api {
namespace {

lua::Ret<> host_fails() { return ostrafel::fail("host says no"); }

class PCallLua : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    set_global("PCall", lua::function<&PCall>);
    set_global("HostFails", lua::function<&host_fails>);
  }
};

TEST_F(PCallLua, ResultsGetALeadingNil) {
  struct Case {
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"return PCall(function() return 1, nil, 3 end)", "ok: nil 1 nil 3"},
      {"return select('#', PCall(function() end))", "ok: 1"},
      {"return PCall(function(a, b) return b, a end, 'x', 'y')", "ok: nil y x"},
      {"return PCall(print ~= nil and function(...) return select('#', ...) end, nil, nil)",
       "ok: nil 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

TEST_F(PCallLua, FailuresBecomeOneString) {
  std::string r = run("local e = PCall(function() error('boom') end) return type(e), e");
  EXPECT_EQ(r.rfind("ok: string runtime error: test:1: boom\nstack traceback:\n", 0), 0u) << r;
  r = run("return PCall(function() error({}) end)");
  EXPECT_EQ(r.rfind("ok: runtime error: table: ", 0), 0u) << r;
  r =
      run("return PCall(function() error(setmetatable({}, {__tostring = function() error('x') "
          "end})) end)");
  EXPECT_EQ(r.rfind("ok: runtime error: (error object is a table value)", 0), 0u) << r;
  r = run("return PCall(HostFails)");
  EXPECT_EQ(r.rfind("ok: host says no\nstack traceback:\n", 0), 0u) << r;
  EXPECT_EQ(r.back(), '\n');
  r = run("return PCall(loadstring, 'x x')");  // loadstring returns nil and a message, no raise
  EXPECT_EQ(r.rfind("ok: nil nil ", 0), 0u) << r;
  r = run(
      "return coroutine.wrap(function() return PCall(function() coroutine.yield(1) end) end)()");
  EXPECT_NE(r.find("attempt to yield across"), std::string::npos) << r;
}

// Each PCall holds C stack while its function runs: a function that protected-calls itself ran
// it out. Past 200 open calls PCall answers as for a failed function, without calling it.
TEST_F(PCallLua, NestingIsBoundedAtTwoHundred) {
  struct Case {
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"local depth = 0 local function f() depth = depth + 1 local ok, e = PCall(f) return ok or e "
       "end "
       "local r = f() return depth, r",
       "ok: 201 call nesting too deep"},
      {"local function f(n) if n == 200 then return n end return select(2, PCall(f, n + 1)) end "
       "return PCall(f, 1)",
       "ok: nil 200"},
      // Through Lua's own pcall in between, and again once the chain has unwound.
      {"local function f() local _, r, e = pcall(PCall, f) return r or e end return f(), select(2, "
       "PCall(f))",
       "ok: call nesting too deep call nesting too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

// The traceback of a deep error looks at the levels it prints, not at every level: it took the
// square of the depth (seconds for a stack overflow). The limit only catches that.
TEST_F(PCallLua, DeepErrorsCostWhatTheirPrintedLevelsCost) {
  run("function Down(n) if n == 0 then error('deep') end return 1 + Down(n - 1) end\n"
      "function Overflow() return 1 + Overflow() end");
  struct Case {
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      // Five, for a margin over what one took (about a second).
      {"local e for i = 1, 5 do e = PCall(Down, 16000) end return e",
       "ok: runtime error: test:1: deep\nstack traceback:\n"},
      {"return PCall(Overflow)", "ok: runtime error: test:2: stack overflow\nstack traceback:\n"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string r = run(c.code);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.code;
    EXPECT_EQ(r.rfind(c.message, 0), 0u) << r.substr(0, 200);
    // The first levels, "...", and the last ten, as LuaJIT writes them.
    EXPECT_NE(r.find("\n\t...\n"), std::string::npos) << r;
  }
}

TEST_F(PCallLua, NonFunctionsAreArgumentErrors) {
  for (const char* code : {"return PCall(nil)", "return PCall()",
                           "return PCall(setmetatable({}, {__call = function() end}))"}) {
    std::string r = run(code);
    EXPECT_EQ(r.rfind("err: bad argument #1: error converting Lua ", 0), 0u) << code << r;
    EXPECT_NE(r.find(" to function\nstack traceback:"), std::string::npos) << r;
  }
}

TEST_F(PCallLua, MemoryErrorsAreNamed) {
  lua_pushliteral(L(), "not enough memory");
  EXPECT_EQ(lua::error_text(L(), LUA_ERRMEM), "memory error: not enough memory");
  EXPECT_EQ(lua::error_text(L(), LUA_ERRSYNTAX), "syntax error: not enough memory");
  lua_pop(L(), 1);
}

}  // namespace
}  // namespace ostrafel::kvx::api
