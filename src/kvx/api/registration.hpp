// The host API: the fifty-five global functions of the main Lua state, in their fixed order, each
// plain (a lua::function<&body> trampoline) or raw (a lua_CFunction on the Lua C API). A row
// whose body is not built yet has no function and is skipped.
#pragma once
#include <span>

#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx::api {

enum class ApiKind { Plain, Raw };

struct ApiRow {
  const char* name;
  ApiKind kind;
  lua_CFunction fn;
  // Runs first, in protected mode, when set (NewImageHandle builds its metatable there).
  lua_CFunction prepare = nullptr;
};

// The table in registration order.
std::span<const ApiRow> host_api_rows();

// Sets every built row's function in the globals of the main state, in order (plain functions
// unnamed, so their argument errors read "bad argument #N: ..."). The first failure stops it.
Result<> register_host_api(lua_State* L);

}  // namespace ostrafel::kvx::api
