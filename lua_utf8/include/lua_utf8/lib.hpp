// lua_utf8/: a library of its own, with its own target and tests, on LuaJIT and src/lua.
//
// lua-utf8: UTF-8 aware string functions for Lua, shaped after Lua's string library, with a
// pattern language over code points. The host builds one module table per Lua state.
#pragma once
#include <lua.hpp>

namespace lua_utf8 {

// The opener, a lua_CFunction run in protected mode: pushes a new module table (charpattern,
// version, then the functions in their fixed order). Raises only when the state runs out of
// memory.
int utf8_module_open(lua_State* L);
inline int push_module_table(lua_State* L) { return utf8_module_open(L); }

}  // namespace lua_utf8
