// The native functions of the module, one per field of its table. Each is lua_entry of a body
// (args.hpp); the table order lives in lib.cpp.
#pragma once
#include <lua.hpp>

namespace lua_utf8 {

// Codec and validation.
int lua_isvalid(lua_State* L);
int lua_invalidoffset(lua_State* L);
int lua_clean(lua_State* L);
// Reading characters and positions.
int lua_len(lua_State* L);
int lua_sub(lua_State* L);
int lua_byte(lua_State* L);
int lua_codepoint(lua_State* L);
int lua_codes(lua_State* L);
int lua_offset(lua_State* L);
int lua_charpos(lua_State* L);
int lua_next(lua_State* L);
// Building strings.
int lua_char(lua_State* L);
int lua_escape(lua_State* L);
int lua_insert(lua_State* L);
int lua_remove(lua_State* L);
int lua_reverse(lua_State* L);
// Patterns.
int lua_find(lua_State* L);
int lua_match(lua_State* L);
int lua_gmatch(lua_State* L);
int lua_gsub(lua_State* L);

}  // namespace lua_utf8
