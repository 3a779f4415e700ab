// A LuaJIT state with the module table in the global `u`, and a way
// to run an expression and see its results (or its error message) as one line of text.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua_utf8/lib.hpp"

class UcdLua : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, lua_utf8::push_module_table);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    lua_setglobal(L, "u");
    // Results joined by commas; strings in hex when they are not printable ASCII; an error
    // as "error: " and the first line of its string form.
    const char* helper = R"(
            local function show(v)
              if type(v) ~= "string" then return tostring(v) end
              if v:find("[^\32-\126]") then
                return (v:gsub(".", function(c) return string.format("%02X", c:byte()) end))
              end
              return '"' .. v .. '"'
            end
            local function pack(...) return {n = select("#", ...), ...} end
            function run(f)
              local r = pack(pcall(f))
              if not r[1] then return "error: " .. tostring(r[2]):match("^[^\n]*") end
              local out = {}
              for k = 2, r.n do out[#out + 1] = show(r[k]) end
              return table.concat(out, ",")
            end)";
    EXPECT_EQ(luaL_dostring(L, helper), 0) << lua_tostring(L, -1);
  }
  void TearDown() override { lua_close(L); }

  // The results of the Lua expression list expr.
  std::string eval(const std::string& expr) {
    const std::string chunk = "return run(function() return " + expr + " end)";
    if (luaL_dostring(L, chunk.c_str()) != 0) {
      std::string e = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "chunk failed: " + e;
    }
    std::string out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
  }

  struct Row {
    const char* expr;
    const char* expected;
  };
  void expect_rows(std::initializer_list<Row> rows) {
    for (const Row& r : rows) EXPECT_EQ(eval(r.expr), r.expected) << r.expr;
  }

  lua_State* L = nullptr;
};
