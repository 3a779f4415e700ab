// The usage example of binding.hpp's top comment, compiled and run as written there.
#include "lua/binding.hpp"

#include <gtest/gtest.h>

namespace {

namespace lua = ostrafel::lua;

// An empty value marks a closed counter: Close resets it, and Get and Add then fail with "counter
// is closed".
struct Counter {
  std::optional<std::int64_t> value;
};

lua::Ret<std::int64_t> counter_get(const Counter& self) {
  if (!self.value) return ostrafel::fail("counter is closed");
  return *self.value;
}
lua::Ret<> counter_add(Counter& self, lua::Context& cx, std::int64_t by,
                       std::optional<std::string> label) {
  // The index counts self as argument 1, so in c:Add(-1) the amount is argument #2, as the
  // script's pattern expects. This check comes before the closed check, so a negative amount on a
  // closed counter reports the argument error.
  if (by < 0) return std::unexpected(cx.arg_error(2, "must not be negative"));
  if (!self.value) return ostrafel::fail("counter is closed");
  *self.value += by;
  (void)label;
  return {};
}
lua::Ret<> counter_close(Counter& self) {
  self.value.reset();
  return {};
}

// Get takes a const Counter& and is registered as shared; Add and Close take Counter& and are
// registered as exclusive.
const lua::UserType<Counter> counter_type{"Counter",
                                          {
                                              lua::shared_method<&counter_get>("Get"),
                                              lua::exclusive_method<&counter_add>("Add"),
                                              lua::exclusive_method<&counter_close>("Close"),
                                          }};

lua::Ret<lua::New<Counter>> counter_new(std::int64_t start) {
  return lua::New<Counter>{counter_type, Counter{start}};
}

int counter_module_open(lua_State* L) {
  lua::new_module(L, {{"new", lua::function<&counter_new>}});
  // Returning 1 leaves the module that new_module built on the stack, where install picks it up.
  return 1;
}

int install(lua_State* L) {
  counter_module_open(L);
  // lua_setglobal pops that module into the global "counter", which the script uses.
  lua_setglobal(L, "counter");
  return 0;
}

TEST(BindingExample, RunsAsDocumented) {
  auto state = lua::State::open();
  ASSERT_TRUE(state);
  lua_State* L = state->get();
  ASSERT_TRUE(lua::protect(L, install));
  const char* code = R"(
    local c = counter.new(40)
    c:Add(2, "label")
    assert(c:Get() == 42)
    local ok, e = pcall(c.Add, c, -1)
    assert(tostring(e):match("^bad argument #2 to `Counter.Add`: must not be negative\n"), tostring(e))
    c:Close()
    ok, e = pcall(c.Get, c)
    assert(tostring(e):match("^counter is closed\nstack traceback:"), tostring(e))
  )";
  // When the script fails, the error value at the top of the stack is printed with the failure.
  ASSERT_EQ(luaL_dostring(L, code), 0) << lua::safe_tostring(L, -1);
}

}  // namespace
