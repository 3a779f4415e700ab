// The protected-call and module-loading functions of the host API, and the small shapes the API
// functions share (an error of the working folder, a path as Lua text).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx::api {

// PCall(f, ...): nil and every result of f, or one string, the error's display text ("call
// nesting too deep" past lua::kMaxNestedCalls open calls, without calling f).
lua::Ret<lua::Top> PCall(lua::Context& cx, lua::Function f, lua::Rest args);

// The file a module name stands for: `folder` joined with the name (an absolute name replaces
// the folder), with ".lua" added when the last component has no extension.
std::filesystem::path module_path(const std::filesystem::path& folder,
                                  const std::filesystem::path& name);

// The bodies of LoadModule (raising) and PLoadModule (nil and the results, or one string). They
// load `name` from `script_folder` and run it with the working folder set to the script folder,
// restoring the previous one afterwards; `args` become the chunk's `...`. A name holding a zero
// byte, or a load nested past lua::kMaxNestedCalls open calls ("module nesting too deep"), fails
// like an unreadable file, before anything is touched.
lua::Ret<lua::Top> load_module(lua::Context& cx, const std::filesystem::path& script_folder,
                               std::string_view name, lua::Rest args);
lua::Ret<lua::Top> pload_module(lua::Context& cx, const std::filesystem::path& script_folder,
                                std::string_view name, lua::Rest args);

// LoadModule(name, ...) and PLoadModule(name, ...): the bodies above on the HostState's script
// folder, copied before anything runs.
lua::Ret<lua::Top> LoadModule(lua::Context& cx, std::string_view name, lua::Rest args);
lua::Ret<lua::Top> PLoadModule(lua::Context& cx, std::string_view name, lua::Rest args);

// "Failed to change working directory <path>: <os error>".
Error workdir_change_error(const std::filesystem::path& path, const Error& os_error);
// The display text of a path (its bytes; invalid UTF-8 becomes U+FFFD).
std::string path_into_lua_string(const std::filesystem::path& path);

}  // namespace ostrafel::kvx::api
