// The "lcurl.safe" module: synchronous transfers through libcurl easy handles, with Lua callbacks
// for the body and the header lines. Every function runs on the calling Lua state's thread.
#pragma once
#include "lua/binding.hpp"

namespace ostrafel::luacurl {

// Pushes the module table: `easy` and the thirteen option and information constants.
int lcurl_module_open(lua_State* L);

}  // namespace ostrafel::luacurl
