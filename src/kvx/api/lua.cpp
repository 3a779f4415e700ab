/*
 * PCall runs f in protected mode with a traceback handler below it, then reshapes the stack into
 * the results the Lua caller sees.
 */
#include "kvx/api/lua.hpp"

namespace ostrafel::kvx::api {

lua::Ret<lua::Top> PCall(lua::Context& cx, lua::Function f, lua::Rest args) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, args.count + 4)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  int base = lua_gettop(L);
  lua_pushcfunction(L, lua::traceback_handler);
  lua_pushvalue(L, f.index);
  for (int i = 0; i < args.count; ++i) lua_pushvalue(L, args.first + i);
  // The handler sits at base + 1, just below f, which is the stack index lua_pcall is given for
  // it.
  int status = lua_pcall(L, args.count, LUA_MULTRET, base + 1);
  if (status != 0) {
    std::string text = lua::error_text(L, status);
    // Everything above the entry top is dropped before the text is pushed, so the error text is
    // the only result.
    lua_settop(L, base);
    lua_pushlstring(L, text.data(), text.size());
    return lua::Top{1};
  }
  // The handler's slot becomes the leading nil.
  lua_pushnil(L);
  lua_replace(L, base + 1);
  return lua::Top{lua_gettop(L) - base};
}

}  // namespace ostrafel::kvx::api
