/*
 * Bodies of the path and folder functions. The getters turn the host record's folders into Lua
 * text. SetWorkDir changes the process's working folder and records it only when the change
 * succeeds. MakeDir and RemoveDir convert their text to a path and report failures through
 * soft_result as nil plus a message instead of raising. Recursive removal walks the tree through
 * descriptors, each opened relative to its parent.
 */
#include "kvx/api/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "kvx/api/calls.hpp"
#include "kvx/host_state.hpp"
#include "platform/platform.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::kvx::api {

SoftResult soft_result(const Result<>& result) {
  if (result) return true;
  // Success is true; a failure becomes nil and the error's message, so the Lua caller receives
  // nil, message rather than an error.
  return std::tuple<lua::Nil, std::string>{lua::Nil{}, result.error().message()};
}

std::filesystem::path user_path(const std::filesystem::path& script_folder) {
  // With no script folder the path stays relative, so it is taken against the working folder when
  // used.
  if (script_folder.empty()) return "userdata";
  return script_folder / "userdata";
}

Result<> make_dir(const std::filesystem::path& path) {
  // An empty path succeeds without creating anything.
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  // create_directories accepts an existing file at the very end; a folder is what was asked for.
  if (!std::filesystem::is_directory(path, ec)) return fail(Error::os(ENOTDIR));
  return {};
}

namespace {

Result<UniqueFd> open_folder(int at, const char* name) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the walk never
  // descends through a link.
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  return fd;
}

// The names in the folder, "." and ".." left out; the folder is read whole before anything in
// it is removed.
Result<std::vector<std::string>> folder_names(int fd) {
  // The directory stream takes ownership of the descriptor it is given and closes it. It therefore
  // gets a duplicate, and the caller's descriptor stays open for unlinkat.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return fail(Error::last_os());
  DIR* dir = ::fdopendir(dup.get());
  // On this failure the duplicate is still owned here and is closed on return.
  if (!dir) return fail(Error::last_os());
  dup.release();  // the stream owns it now
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Depth-first without recursion, so a deep tree cannot exhaust the stack; every folder is opened
// relative to its parent without following links, so nothing outside the tree is reached.
Result<> remove_tree(const std::filesystem::path& path) {
  // One open folder on the walk: its descriptor, its names read up front, and the position of the
  // next name to try.
  struct Level {
    UniqueFd fd;
    std::vector<std::string> names;
    std::size_t pos = 0;
  };
  auto top = open_folder(AT_FDCWD, path.c_str());
  if (!top) return fail(top.error());
  std::vector<Level> levels;
  {
    auto names = folder_names(top->get());
    if (!names) return fail(names.error());
    levels.push_back({std::move(*top), std::move(*names)});
  }
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pos == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      Level& parent = levels.back();
      // pos was advanced past this child's name before the child was entered, so pos - 1 names the
      // folder just emptied.
      const std::string& name = parent.names[parent.pos - 1];
      if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
        return fail(Error::last_os());
      continue;
    }
    const std::string& name = level.names[level.pos++];
    // Each name is first unlinked as a file. Only EISDIR means it is a folder to enter; any other
    // error stops the whole removal.
    if (::unlinkat(level.fd.get(), name.c_str(), 0) == 0) continue;
    if (errno != EISDIR) return fail(Error::last_os());
    auto child = open_folder(level.fd.get(), name.c_str());
    if (!child) return fail(child.error());
    auto names = folder_names(child->get());
    if (!names) return fail(names.error());
    levels.push_back({std::move(*child), std::move(*names)});
  }
  // The top folder was opened by path, so it is removed by path once its contents are gone.
  if (::rmdir(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<> remove_dir(const std::filesystem::path& path, bool recursive) {
  if (!recursive) {
    if (::rmdir(path.c_str()) != 0) return fail(Error::last_os());
    return {};
  }
  // lstat does not follow a final link, so a symbolic link to a folder is refused with ENOTDIR
  // rather than having its target emptied.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR));
  return remove_tree(path);
}

bool change_dir(const std::filesystem::path& path) { return ::chdir(path.c_str()) == 0; }

lua::Ret<std::string> GetUserPath(const HostState& host) {
  return path_into_lua_string(user_path(host.script_folder));
}

lua::Ret<std::string> GetScriptPath(const HostState& host) {
  return path_into_lua_string(host.script_folder);
}

lua::Ret<std::string> GetWorkDir(const HostState& host) {
  return path_into_lua_string(host.work_dir);
}

lua::Ret<> SetWorkDir(HostState& host, std::string_view path) {
  auto p = lua::to_path(path);
  // A failed conversion or a refused chdir leaves both the process and work_dir unchanged, and the
  // call still returns nothing.
  if (p && change_dir(*p)) host.work_dir = std::move(*p);
  return {};
}

lua::Ret<std::string> GetRuntimePath() {
  return path_into_lua_string(platform::executable_folder());
}

lua::Ret<SoftResult> MakeDir(std::string_view path) {
  auto p = lua::to_path(path);
  if (!p) return soft_result(fail(p.error()));
  return soft_result(make_dir(*p));
}

lua::Ret<SoftResult> RemoveDir(std::string_view path, std::optional<bool> recursive) {
  auto p = lua::to_path(path);
  if (!p) return soft_result(fail(p.error()));
  // Recursive removal is off unless the second argument is true.
  return soft_result(remove_dir(*p, recursive.value_or(false)));
}

}  // namespace ostrafel::kvx::api
