// Room src/kvx: the Lua application screen's room (script loading, the host API under api/, the
// extension modules under modules/). Stands on lua, lua_utf8, screen, fonts, textures, batcher,
// platform and util; knows no other screen and not src/app.
//
// Script loading and module registration: Lua files and texts become chunks, folders become
// package.path entries, and the built-in modules go into package.loaded of a Lua state.
#pragma once
#include <filesystem>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx {

// Source bytes or LuaJIT bytecode (detected by its ESC "LJ" signature) and the chunk name;
// compiled only when it is turned into a function.
struct Chunk {
  std::string bytes;
  std::string name;
};

// Reads the file; a first line starting "#@" (after an optional byte-order mark) becomes a
// comment. Named "@" + path.
Result<Chunk> load_lua_file(const std::filesystem::path& path);
// A first line starting "#@" (after an optional byte-order mark) becomes a comment ("--").
void comment_out_hash_at_line(std::string& bytes);
// Named after the calling source location.
Chunk load_chunk(std::string bytes, std::source_location where = std::source_location::current());
Chunk load_lua_chunk(std::string_view text,
                     std::source_location where = std::source_location::current());

// Compiles the chunk and pushes its function; on failure ("syntax error: ...") pushes nothing.
Result<> push_chunk(lua_State* L, const Chunk& chunk);
// Runs the chunk with the `nargs` values on top of the stack as its `...`; they are consumed.
// On success the chunk's results are left on the stack and counted; on failure nothing is left
// and the error is its display text.
Result<int> call_chunk(lua_State* L, const Chunk& chunk, int nargs);

// Appends "<folder>/?.lua" and "<folder>/?/init.lua" to package.path.
Result<> add_package_path_dir(lua_State* L, const std::filesystem::path& folder);
Result<> append_package_path(lua_State* L, std::string_view entry);

// Stores the table on top of the stack (popped) in the registry's _LOADED under `name`.
Result<> register_module(lua_State* L, const char* name);
// A module's opener: a lua_CFunction, run in protected mode, that pushes the module table.
struct ModuleOpener {
  const char* name;
  lua_CFunction open;
};
// Opens every built-in module in order (lua-utf8, socket, lcurl.safe, lzip) and registers it;
// the first failure stops the registration.
Result<> register_modules(lua_State* L);
// The same for the given openers.
Result<> register_modules(lua_State* L, std::span<const ModuleOpener> openers);

// A state as a sub-script gets it: standard libraries, `folder` on package.path, all modules.
Result<lua::State> new_module_state(const std::filesystem::path& folder);

}  // namespace ostrafel::kvx
