/*
 * Lua-facing protected calls and module loading. PCall runs a function under a traceback handler
 * and returns either nil followed by its results, or a single error string. LoadModule and
 * PLoadModule resolve a module under the host's script folder and make that folder the process's
 * working folder while the chunk runs, restoring it afterwards. load_module raises load and run
 * errors, while pload_module returns them as a string in PCall's shape. A failure to change or
 * restore the working folder is raised by both.
 */
#include "kvx/api/calls.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "kvx/host_state.hpp"
#include "kvx/script.hpp"

namespace ostrafel::kvx::api {

namespace {

Result<std::filesystem::path> current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return fail(Error::os(ec.value()));
  return p;
}

Result<> change_folder(const std::filesystem::path& p) {
  if (::chdir(p.c_str()) != 0) return fail(workdir_change_error(p, Error::last_os()));
  return {};
}

// Loads and runs the module; on success its results are on the stack above `base`.
// outer: a failure of the working folder (always raised); inner: the load or run error text.
struct LoadOutcome {
  std::optional<Error> outer;
  std::optional<std::string> inner;
};

// The name conversion and the nesting check come before the folder change, so their errors leave
// the working folder untouched. Once the folder has changed, every path back through here restores
// it. The nesting guard is held until return, covering the chunk's run.
LoadOutcome run_module(lua_State* L, const std::filesystem::path& folder, std::string_view name,
                       lua::Rest args, int base) {
  auto named = lua::to_path(name);
  if (!named) return {std::nullopt, named.error().message()};
  auto nested = lua::NestedCall::enter(L);
  if (!nested) return {std::nullopt, std::string(lua::kModuleNestingTooDeep)};
  auto path = module_path(folder, *named);
  auto saved = current_folder();
  if (!saved) return {saved.error(), std::nullopt};
  if (auto r = change_folder(folder); !r) return {r.error(), std::nullopt};
  std::optional<std::string> inner;
  // This reserves room for the copied arguments plus a few slots for the chunk.
  if (!lua_checkstack(L, args.count + 4)) {
    inner = std::string(lua::kStackError);
  } else if (auto chunk = load_lua_file(path); !chunk) {
    inner = chunk.error().message();
  } else {
    // The "@" prefix makes Lua's messages show the chunk as a file name.
    chunk->name = "@" + path_into_lua_string(path);
    for (int i = 0; i < args.count; ++i) lua_pushvalue(L, args.first + i);
    if (auto ran = call_chunk(L, *chunk, args.count); !ran) inner = ran.error().message();
  }
  if (auto r = change_folder(*saved); !r) {
    // The restore failed and is raised, so the chunk's results are dropped with it.
    lua_settop(L, base);
    return {r.error(), std::nullopt};
  }
  return {std::nullopt, std::move(inner)};
}

}  // namespace

// Stack layout: the handler sits at base+1, the function at base+2, and the arguments follow. With
// two results the top ends at base+3, so three values (nil, r1, r2) are returned. A nesting
// refusal is reported as a returned string, not raised.
lua::Ret<lua::Top> PCall(lua::Context& cx, lua::Function f, lua::Rest args) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, args.count + 4))
    return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  int base = lua_gettop(L);
  auto nested = lua::NestedCall::enter(L);
  if (!nested) {
    lua_pushlstring(L, lua::kCallNestingTooDeep.data(), lua::kCallNestingTooDeep.size());
    return lua::Top{1};
  }
  lua_pushcfunction(L, lua::traceback_handler);
  lua_pushvalue(L, f.index);
  for (int i = 0; i < args.count; ++i) lua_pushvalue(L, args.first + i);
  int status = lua_pcall(L, args.count, LUA_MULTRET, base + 1);
  if (status != 0) {
    std::string text = lua::error_text(L, status);
    // On error the stack is cut back to base and only the traceback text is left.
    lua_settop(L, base);
    lua_pushlstring(L, text.data(), text.size());
    return lua::Top{1};
  }
  // The handler's slot becomes the leading nil.
  lua_pushnil(L);
  lua_replace(L, base + 1);
  return lua::Top{lua_gettop(L) - base};
}

// For example, "util" becomes folder/util.lua, while "data.txt" keeps its extension.
std::filesystem::path module_path(const std::filesystem::path& folder,
                                  const std::filesystem::path& name) {
  std::filesystem::path p = folder / name;
  if (!p.has_extension()) p += ".lua";
  return p;
}

lua::Ret<lua::Top> load_module(lua::Context& cx, const std::filesystem::path& script_folder,
                               std::string_view name, lua::Rest args) {
  lua_State* L = cx.state();
  int base = lua_gettop(L);
  auto outcome = run_module(L, script_folder, name, args, base);
  if (outcome.outer) return std::unexpected(lua::Failure(*outcome.outer));
  if (outcome.inner) return std::unexpected(lua::Failure(*outcome.inner));
  return lua::Top{lua_gettop(L) - base};
}

lua::Ret<lua::Top> pload_module(lua::Context& cx, const std::filesystem::path& script_folder,
                                std::string_view name, lua::Rest args) {
  lua_State* L = cx.state();
  int base = lua_gettop(L);
  auto outcome = run_module(L, script_folder, name, args, base);
  if (outcome.outer) return std::unexpected(lua::Failure(*outcome.outer));
  // This reserves a slot for the pushed error text or the leading nil.
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  if (outcome.inner) {
    lua_pushlstring(L, outcome.inner->data(), outcome.inner->size());
    return lua::Top{1};
  }
  lua_pushnil(L);
  // The nil goes below the results, so success gives nil and then the results, and failure gives
  // the text alone.
  lua_insert(L, base + 1);
  return lua::Top{lua_gettop(L) - base};
}

namespace {
lua::Ret<std::filesystem::path> script_folder(lua::Context& cx) {
  auto host = host_state(cx);
  if (!host) return std::unexpected(host.error());
  return (*host)->script_folder;
}
}  // namespace

lua::Ret<lua::Top> LoadModule(lua::Context& cx, std::string_view name, lua::Rest args) {
  auto folder = script_folder(cx);
  if (!folder) return std::unexpected(folder.error());
  return load_module(cx, *folder, name, args);
}

lua::Ret<lua::Top> PLoadModule(lua::Context& cx, std::string_view name, lua::Rest args) {
  auto folder = script_folder(cx);
  if (!folder) return std::unexpected(folder.error());
  return pload_module(cx, *folder, name, args);
}

Error workdir_change_error(const std::filesystem::path& path, const Error& os_error) {
  return Error(fmt::format("Failed to change working directory {}: {}", path_into_lua_string(path),
                           os_error.message()));
}

// Chunk names and working-folder messages both use this, so a path reads the same in each.
std::string path_into_lua_string(const std::filesystem::path& path) {
  return lua::utf8_lossy(path.string());
}

}  // namespace ostrafel::kvx::api
