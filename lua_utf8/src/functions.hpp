// The native functions of the module, one per field of its table. Each is lua_entry of a body
// (args.hpp); the table order lives in lib.cpp.
#pragma once
#include <lua.hpp>

namespace lua_utf8 {

// Codec and validation.
int utf8_isvalid(lua_State* L);
int utf8_invalidoffset(lua_State* L);
int utf8_clean(lua_State* L);
// Reading characters and positions.
int utf8_len(lua_State* L);
int utf8_sub(lua_State* L);
int utf8_byte(lua_State* L);
int utf8_codepoint(lua_State* L);
int utf8_codes(lua_State* L);
int utf8_offset(lua_State* L);
int utf8_charpos(lua_State* L);
int utf8_next(lua_State* L);
// Building strings.
int utf8_char(lua_State* L);
int utf8_escape(lua_State* L);
int utf8_insert(lua_State* L);
int utf8_remove(lua_State* L);
int utf8_reverse(lua_State* L);
// Patterns.
int utf8_find(lua_State* L);
int utf8_match(lua_State* L);
int utf8_gmatch(lua_State* L);
int utf8_gsub(lua_State* L);

}  // namespace lua_utf8
