// The native functions of the module that rest on the Unicode data: case mapping, display width,
// normalization and grapheme clusters. Each is lua_entry of a body (args.hpp).
#pragma once
#include <lua.hpp>

namespace lua_utf8 {

int lua_lower(lua_State* L);
int lua_upper(lua_State* L);
int lua_title(lua_State* L);
int lua_fold(lua_State* L);
int lua_ncasecmp(lua_State* L);
int lua_width(lua_State* L);
int lua_widthindex(lua_State* L);
int lua_widthlimit(lua_State* L);
int lua_isnfc(lua_State* L);
int lua_normalize_nfc(lua_State* L);
int lua_grapheme_indices(lua_State* L);

}  // namespace lua_utf8
