// The native functions of the module that rest on the Unicode data: case mapping, display width,
// normalization and grapheme clusters. Each is lua_entry of a body (args.hpp).
#pragma once
#include <lua.hpp>

namespace lua_utf8 {

int utf8_lower(lua_State* L);
int utf8_upper(lua_State* L);
int utf8_title(lua_State* L);
int utf8_fold(lua_State* L);
int utf8_ncasecmp(lua_State* L);
int utf8_width(lua_State* L);
int utf8_widthindex(lua_State* L);
int utf8_widthlimit(lua_State* L);
int utf8_isnfc(lua_State* L);
int utf8_normalize_nfc(lua_State* L);
int utf8_grapheme_indices(lua_State* L);

}  // namespace lua_utf8
