// The path and folder functions of the host API: the script, user, runtime and working folders,
// and creating and removing folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx::api {

// What MakeDir and RemoveDir answer: true, or nil and the error's text.
using SoftResult = std::variant<bool, std::tuple<lua::Nil, std::string>>;
SoftResult soft_result(const Result<>& result);

// The script folder joined with "userdata"; just "userdata" for an empty folder.
std::filesystem::path user_path(const std::filesystem::path& script_folder);

// Creates the folder and every missing one above it; an existing folder and "" succeed.
Result<> make_dir(const std::filesystem::path& path);
// Removes an empty folder, or with `recursive` the folder and everything in it. Links inside
// are removed, never followed; a path that is not a folder itself (a file, a link to a folder)
// fails with "Not a directory (os error 20)" and is left alone.
Result<> remove_dir(const std::filesystem::path& path, bool recursive);
// Changes the process's current folder; on failure nothing changes.
bool change_dir(const std::filesystem::path& path);

lua::Ret<std::string> GetUserPath(const HostState& host);
lua::Ret<std::string> GetScriptPath(const HostState& host);
lua::Ret<std::string> GetRuntimePath();
lua::Ret<std::string> GetWorkDir(const HostState& host);
// Hides its failures: a folder that cannot be entered changes nothing.
lua::Ret<> SetWorkDir(HostState& host, std::string_view path);
lua::Ret<SoftResult> MakeDir(std::string_view path);
lua::Ret<SoftResult> RemoveDir(std::string_view path, std::optional<bool> recursive);

}  // namespace ostrafel::kvx::api
