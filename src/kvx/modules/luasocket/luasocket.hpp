// The `socket` Lua module: `tcp4` gives an IPv4 TCP server (LuaTcpIp4Server) whose `accept`
// hands out connections (LuaTcpClient) that read lines and write strings without blocking.
// The socket work is tcp.hpp; this is its Lua face.
#pragma once
#include <lua.hpp>

namespace ostrafel::luasocket {

// Pushes a new `socket` table (one field, `tcp4`). Runs in protected mode.
int socket_module_open(lua_State* L);

}  // namespace ostrafel::luasocket
