// A real LuaJIT state with the module loaded as "lua-utf8" (global u), and a helper that runs a
// chunk and renders its results or its error as one line of text.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua_utf8/lib.hpp"

namespace lua_utf8::testing {

// Results are joined by ", "; strings are quoted with bytes outside printable ASCII as \xHH;
// integers print without a fraction. A failure gives "error: " and the first line of tostring
// of the error value.
inline constexpr const char* kShow = R"lua(
local packed = {}
local show
-- P(...) shows all of a call's results in parentheses, even in the middle of a list.
function P(...) return setmetatable({show(select('#', ...), ...)}, packed) end
local function one(v)
  if getmetatable(v) == packed then
    return '(' .. v[1] .. ')'
  elseif type(v) == 'string' then
    return '"' .. v:gsub('[^\32-\126]', function(c) return string.format('\\x%02X', c:byte()) end) .. '"'
  elseif type(v) == 'number' and v == math.floor(v) and v > -2^53 and v < 2^53 then
    return string.format('%d', v)
  end
  return tostring(v)
end
show = function(n, ...)
  local out = {}
  for i = 1, n do out[i] = one((select(i, ...))) end
  return table.concat(out, ', ')
end
function run(code)
  local f, err = loadstring(code)
  if not f then return 'syntax: ' .. err end
  local function pack(...) return select('#', ...), {...} end
  local n, r = pack(pcall(f))
  if not r[1] then return 'error: ' .. (tostring(r[2]):match('^[^\n]*')) end
  return show(n - 1, unpack(r, 2, n))
end
)lua";

class LuaState {
 public:
  LuaState() {
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    lua_getglobal(L_, "package");
    lua_getfield(L_, -1, "loaded");
    lua_pushcfunction(L_, push_module_table);
    if (lua_pcall(L_, 0, 1, 0) != 0) ADD_FAILURE() << "opener failed";
    lua_pushvalue(L_, -1);
    lua_setglobal(L_, "u");
    lua_setfield(L_, -2, "lua-utf8");
    lua_pop(L_, 2);
    if (luaL_dostring(L_, kShow) != 0) ADD_FAILURE() << lua_tostring(L_, -1);
  }
  ~LuaState() { lua_close(L_); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* get() const { return L_; }

  // Runs the body of a function (e.g. "return u.len('abc')") and renders the outcome.
  std::string run(const std::string& code) {
    lua_getglobal(L_, "run");
    lua_pushlstring(L_, code.data(), code.size());
    if (lua_pcall(L_, 1, 1, 0) != 0) return std::string("harness: ") + lua_tostring(L_, -1);
    std::string out = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return out;
  }

 private:
  lua_State* L_;
};

struct LuaCase {
  const char* code;
  const char* expected;
};

inline std::ostream& operator<<(std::ostream& os, const LuaCase& c) { return os << c.code; }

}  // namespace lua_utf8::testing
