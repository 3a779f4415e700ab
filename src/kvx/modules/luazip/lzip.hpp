// The `lzip` Lua module: `open` gives a ZipArchiveHandle that lists a zip archive's entries and
// opens them as ZipFileHandle readers. The archive work is zip_reader.hpp; this is its Lua face.
#pragma once
#include <lua.hpp>

namespace ostrafel::lzip {

// Pushes a new `lzip` table (one field, `open`). Runs in protected mode.
int lzip_module_open(lua_State* L);

}  // namespace ostrafel::lzip
