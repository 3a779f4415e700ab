// A Lua state for host tests: run a chunk and read its results or its error text.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lua/binding.hpp"

namespace ostrafel::kvx::testing {

class LuaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = lua::State::open();
    ASSERT_TRUE(s);
    state_.emplace(std::move(*s));
  }
  lua_State* L() { return state_->get(); }
  void set_global(const char* name, lua_CFunction fn) {
    lua::push_function(L(), name, fn);
    lua_setglobal(L(), name);
  }
  // "ok:" + " " + tostring of each result, or "err: " + the error's display text.
  std::string run(const std::string& code) {
    lua_State* L = this->L();
    int base = lua_gettop(L);
    lua_pushcfunction(L, lua::traceback_handler);
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0) {
      std::string e = lua_tostring(L, -1);
      lua_settop(L, base);
      return "load: " + e;
    }
    int status = lua_pcall(L, 0, LUA_MULTRET, base + 1);
    std::string out;
    if (status != 0) {
      out = "err: " + lua::error_text(L, status);
    } else {
      out = "ok:";
      for (int i = base + 2; i <= lua_gettop(L); ++i) out += " " + lua::safe_tostring(L, i);
    }
    lua_settop(L, base);
    return out;
  }
  std::optional<lua::State> state_;
};

}  // namespace ostrafel::kvx::testing
