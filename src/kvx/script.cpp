#include "kvx/script.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kvx/modules/luacurl/lcurl.hpp"
#include "kvx/modules/luasocket/luasocket.hpp"
#include "kvx/modules/luazip/lzip.hpp"
#include "lua_utf8/lib.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::kvx {

namespace {

// The openers of the built-in modules, in registration order; each pushes its module table. A
// module's line here (with its header) goes with its library in OSTRAFEL_LUA_MODULE_TARGETS in
// kvx.cmake.
const std::initializer_list<ModuleOpener> kModuleOpeners = {
    {"lua-utf8", lua_utf8::utf8_module_open},
    {"socket", luasocket::socket_module_open},
    {"lcurl.safe", luacurl::lcurl_module_open},
    {"lzip", lzip::lzip_module_open},
};

struct PathEdit {
  std::string_view entry;
  std::string error;
};

int append_path_impl(lua_State* L) {
  auto* edit = static_cast<PathEdit*>(lua_touserdata(L, 1));
  lua_getglobal(L, "package");
  if (lua_type(L, -1) != LUA_TTABLE) {
    edit->error = lua::conversion_cause(lua::type_name(L, -1), "table", "");
    return 0;
  }
  lua_getfield(L, -1, "path");
  int t = lua_type(L, -1);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    edit->error =
        lua::conversion_cause(lua::type_name(L, -1), "String", "expected string or number");
    return 0;
  }
  std::size_t n = 0;
  const char* old = lua_tolstring(L, -1, &n);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addlstring(&b, old, n);
  if (n) luaL_addchar(&b, ';');
  luaL_addlstring(&b, edit->entry.data(), edit->entry.size());
  luaL_pushresult(&b);
  lua_setfield(L, -3, "path");
  return 0;
}

struct Registration {
  const char* name;
  lua_CFunction open;
};

// Runs the opener and stores its table; in protected mode, with nothing of C++ alive.
int register_impl(lua_State* L) {
  auto* r = static_cast<Registration*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (r->open) {
    lua_pushcfunction(L, r->open);
    lua_call(L, 0, 1);
  } else {
    lua_pushvalue(L, lua_upvalueindex(1));
  }
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");
  }
  lua_pushstring(L, r->name);
  lua_pushvalue(L, 1);
  lua_rawset(L, -3);
  return 0;
}

Result<> run_registration(lua_State* L, const char* name, lua_CFunction open) {
  Registration r{name, open};
  return lua::protect(L, register_impl, &r);
}

int register_given_impl(lua_State* L) {
  // Upvalue 1 is the table; the generic path handles the rest.
  return register_impl(L);
}

}  // namespace

Result<Chunk> load_lua_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());  // a folder reads as EISDIR here
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  comment_out_hash_at_line(bytes);
  return Chunk{std::move(bytes), "@" + path.string()};
}

void comment_out_hash_at_line(std::string& bytes) {
  std::size_t at = (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
  if (bytes.size() >= at + 2 && bytes[at] == '#' && bytes[at + 1] == '@') {
    bytes[at] = '-';
    bytes[at + 1] = '-';
  }
}

Chunk load_chunk(std::string bytes, std::source_location where) {
  // The build maps the repository folder away; a compiler handed a path relative to the build
  // folder (ccache with a base folder does that, and may hand out an object compiled so before)
  // still names the file from there.
  std::string_view file = where.file_name();
  while (file.starts_with("../")) file.remove_prefix(3);
  return Chunk{std::move(bytes), fmt::format("@{}:{}", file, where.line())};
}

Chunk load_lua_chunk(std::string_view text, std::source_location where) {
  return load_chunk(std::string(text), where);
}

Result<> push_chunk(lua_State* L, const Chunk& chunk) {
  if (!lua_checkstack(L, 2)) return fail(std::string(lua::kStackError));
  int status = luaL_loadbuffer(L, chunk.bytes.data(), chunk.bytes.size(), chunk.name.c_str());
  if (status == 0) return {};
  std::string text = lua::error_text(L, status);
  lua_pop(L, 1);
  return fail(std::move(text));
}

Result<int> call_chunk(lua_State* L, const Chunk& chunk, int nargs) {
  int base = lua_gettop(L) - nargs;
  if (auto r = push_chunk(L, chunk); !r) {
    lua_settop(L, base);
    return std::unexpected(r.error());
  }
  lua_insert(L, base + 1);
  lua_pushcfunction(L, lua::traceback_handler);
  lua_insert(L, base + 1);
  int status = lua_pcall(L, nargs, LUA_MULTRET, base + 1);
  if (status != 0) {
    std::string text = lua::error_text(L, status);
    lua_settop(L, base);
    return fail(std::move(text));
  }
  lua_remove(L, base + 1);
  return lua_gettop(L) - base;
}

Result<> append_package_path(lua_State* L, std::string_view entry) {
  PathEdit edit{entry, {}};
  if (auto r = lua::protect(L, append_path_impl, &edit); !r) return r;
  if (!edit.error.empty()) return fail(std::move(edit.error));
  return {};
}

Result<> add_package_path_dir(lua_State* L, const std::filesystem::path& folder) {
  // Linux paths are bytes; those that are not UTF-8 keep their bytes, which Lua accepts.
  std::string text = folder.string();
  if (auto r = append_package_path(L, text + "/?.lua"); !r) return r;
  return append_package_path(L, text + "/?/init.lua");
}

Result<> register_module(lua_State* L, const char* name) {
  lua_pushcclosure(L, register_given_impl, 1);  // takes the table as upvalue 1
  Registration r{name, nullptr};
  lua_pushcfunction(L, lua::traceback_handler);
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &r);
  int status = lua_pcall(L, 1, 0, -3);
  if (status != 0) {
    std::string text = lua::error_text(L, status);
    lua_pop(L, 2);
    return fail(std::move(text));
  }
  lua_pop(L, 1);
  return {};
}

Result<> register_modules(lua_State* L) { return register_modules(L, kModuleOpeners); }

Result<> register_modules(lua_State* L, std::span<const ModuleOpener> openers) {
  for (const auto& m : openers)
    if (auto r = run_registration(L, m.name, m.open); !r) return r;
  return {};
}

Result<lua::State> new_module_state(const std::filesystem::path& folder) {
  auto state = lua::State::open();
  if (!state) return state;
  if (auto r = add_package_path_dir(state->get(), folder); !r) return std::unexpected(r.error());
  if (auto r = register_modules(state->get()); !r) return std::unexpected(r.error());
  return state;
}

}  // namespace ostrafel::kvx
