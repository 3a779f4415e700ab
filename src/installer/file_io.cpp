/*
 * Gives the installer its file operations on raw POSIX calls: whole-buffer reads and writes that
 * retry interrupted calls, and an install folder held as an open descriptor. Every path inside
 * that folder goes through parent_of, which starts from a duplicate of the descriptor and opens
 * one component per openat with O_NOFOLLOW, so a link met on the way is refused; read, create and
 * write all go through it. The checkpoint is called before each change on the disk. replace writes
 * a sibling temporary file, syncs it and renames it over the target, and flush syncs the whole
 * file system before a caller's final step.
 */
#include "installer/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrafel::installer {

namespace {

// What opening `name` in `dir` failed on, for errno; `shown` is its path below the install
// folder. A link opened as a folder without following it fails as no folder.
Error component_error(int dir, const std::string& name, std::string_view shown) {
  // errno is saved first because the fstatat below can overwrite it. A link opened with O_NOFOLLOW
  // fails with ELOOP, but opened as a folder it can fail with ENOTDIR, so that case is told apart
  // by looking at the entry itself.
  const int code = errno;
  struct stat st;
  if (code == ELOOP ||
      (code == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISLNK(st.st_mode)))
    return Error(fmt::format(
        "{} in the install folder is a symbolic link, which the installer does not follow", shown));
  return Error(fmt::format("{}: {}", shown, Error::os(code).message()));
}

Fd open_below(int dir, const std::string& name, int flags, mode_t mode = 0) {
  // O_NOFOLLOW refuses a link as the opened component itself; O_CLOEXEC keeps the descriptor out
  // of child processes.
  return Fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

Result<std::string> read_fd_bytes(int fd) {
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other failure ends the read with the system's error, and
    // the bytes read so far are dropped.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // A read of 0 is the end of the file, so an empty file yields an empty string.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop drops what was written and sends the rest,
    // retrying EINTR, until nothing is left.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  return read_fd_bytes(fd.get());
}

Result<InstallFolder> InstallFolder::open(const std::filesystem::path& dir,
                                          WriteCheckpoint checkpoint) {
  std::error_code ec;
  // is_directory follows links, so a folder the user gave as a link is used as it is; only a
  // missing folder is made, with its ancestors, after the checkpoint.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (checkpoint) checkpoint();
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error::os(ec.value()));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os());
  return InstallFolder(std::move(fd), dir, std::move(checkpoint));
}

Result<bool> InstallFolder::try_lock() const {
  // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting while another holds the lock; an
  // interrupted call is tried again.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(Error::last_os());
  }
  return true;
}

bool InstallFolder::exists(std::string_view name) const {
  struct stat st;
  return ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::pair<Fd, std::string>> InstallFolder::parent_of(std::string_view relative,
                                                            bool make) const {
  // The walk works on a duplicate so that moving `dir` down the components never closes or moves
  // fd_ itself.
  Fd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(Error::last_os());
  std::string_view rest = relative;
  std::string part;
  while (true) {
    // Each round cuts one component off `rest`; the piece after the last '/' leaves the loop as
    // the file name. For "lua/a/b.lua" the loop opens "lua", then "a", and returns the descriptor
    // of "a" with "b.lua".
    std::size_t sep = rest.find('/');
    part = std::string(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("{}: a path that leaves its folder", relative));
    // The path up to this component, for error texts: at "a" in "lua/a/b.lua", rest is "b.lua" and
    // shown is "lua/a".
    const std::string_view shown = relative.substr(0, relative.size() - rest.size() - 1);
    Fd next = open_below(dir.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next && errno == ENOENT && make) {
      checkpoint();
      // EEXIST is accepted because the folder may have appeared since the open failed; the open
      // after it decides whether it is a usable folder.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(component_error(dir.get(), part, shown));
      next = open_below(dir.get(), part, O_RDONLY | O_DIRECTORY);
    }
    if (!next) return fail(component_error(dir.get(), part, shown));
    dir = std::move(next);
  }
  // A path ending in '/' or whose last component is "." or ".." has no file name to return.
  if (part.empty() || part == "." || part == "..")
    return fail(fmt::format("{}: not a file name", relative));
  return std::pair{std::move(dir), std::move(part)};
}

Result<std::string> InstallFolder::read(std::string_view relative) const {
  // make is false, so a missing folder on the way fails the read instead of being created.
  auto at = parent_of(relative, false);
  if (!at) return std::unexpected(at.error());
  Fd fd = open_below(at->first.get(), at->second, O_RDONLY);
  if (!fd) return fail(component_error(at->first.get(), at->second, relative));
  return read_fd_bytes(fd.get());
}

Result<Fd> InstallFolder::create(std::string_view relative) const {
  auto at = parent_of(relative, true);
  if (!at) return std::unexpected(at.error());
  checkpoint();
  // O_TRUNC empties an existing file; O_NOFOLLOW refuses a link standing in the file's place
  // rather than writing through it.
  Fd fd = open_below(at->first.get(), at->second, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(component_error(at->first.get(), at->second, relative));
  return fd;
}

Result<> InstallFolder::write(std::string_view relative, std::string_view bytes) const {
  auto fd = create(relative);
  if (!fd) return std::unexpected(fd.error());
  checkpoint();
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  // The close result is returned, so a failure the system reports only at close still fails the
  // write.
  return fd->close();
}

Result<> InstallFolder::replace(std::string_view name, std::string_view bytes) const {
  const std::string target(name);
  // A fixed name: the installer's lock keeps writers one at a time, and a copy a killed run left
  // is taken over by the next.
  const std::string temp = "." + target + ".new";
  checkpoint();
  // A leftover temporary copy is removed so that the O_EXCL open below can create it fresh; none
  // there is fine.
  if (::unlinkat(fd_.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
    return fail(component_error(fd_.get(), temp, temp));
  // O_EXCL with O_NOFOLLOW fails on anything that appears under the temporary name, a link
  // included, instead of writing into it.
  Fd fd = open_below(fd_.get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return fail(component_error(fd_.get(), temp, temp));
  auto written = [&]() -> Result<> {
    checkpoint();
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    // The bytes are synced before the rename, so the target name never points at a file whose
    // contents are not yet on the disk.
    if (::fsync(fd.get()) != 0) return fail(Error::last_os());
    if (auto c = fd.close(); !c) return c;
    checkpoint();
    if (::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str()) != 0)
      return fail(Error::last_os());
    return {};
  }();
  // On any failure the descriptor is closed and the temporary copy removed, and the old target
  // stays as it was.
  if (!written) {
    fd.reset();
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return written;
  }
  // The rename itself is on the disk once the folder is.
  if (::fsync(fd_.get()) != 0) return fail(Error::last_os());
  return {};
}

Result<> InstallFolder::flush() const {
  // syncfs syncs the whole file system holding the folder, not only the files written here.
  if (::syncfs(fd_.get()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace ostrafel::installer
