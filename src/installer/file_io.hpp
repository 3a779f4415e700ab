// The installer's file operations, with the operating system's error texts, and the install
// folder it writes into.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::installer {

using Fd = UniqueFd;

Result<> write_all(int fd, std::string_view bytes);
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Called before each change an installation makes on the disk (a folder or file made, a piece
// written, a rename); tests stop the process there to see what a crash at that point leaves.
using WriteCheckpoint = std::function<void()>;

// The install folder, held open. Everything the installer reads or writes in it is reached from
// this descriptor one path component at a time with links refused, so that a link planted inside
// never leads a write (or a read) out of it; the folder itself may be a link the user made.
class InstallFolder {
 public:
  // Makes the folder and its missing ancestors, and opens it.
  static Result<InstallFolder> open(const std::filesystem::path& dir,
                                    WriteCheckpoint checkpoint = {});

  const std::filesystem::path& path() const { return path_; }

  // The lock that keeps installers of this folder one at a time, taken without waiting: false
  // while another holds it. It is the folder's own (flock), so nothing is left beside it and a
  // killed holder's lock goes with its process; it holds until this object goes.
  Result<bool> try_lock() const;

  // Whether the entry exists; a link counts, whatever it points to.
  bool exists(std::string_view name) const;
  // `relative` is '/'-separated below the folder; "." and empty components are skipped, ".."
  // is refused.
  Result<std::string> read(std::string_view relative) const;
  // Creates or truncates the file, making its missing folders.
  Result<Fd> create(std::string_view relative) const;
  Result<> write(std::string_view relative, std::string_view bytes) const;
  // Replaces the file of this folder whole or not at all: written under another name beside it,
  // flushed, and renamed over it.
  Result<> replace(std::string_view name, std::string_view bytes) const;
  // Flushes the folder's file system, so that what was written here is on the disk.
  Result<> flush() const;

  void checkpoint() const {
    if (checkpoint_) checkpoint_();
  }

 private:
  InstallFolder(Fd fd, std::filesystem::path path, WriteCheckpoint checkpoint)
      : fd_(std::move(fd)), path_(std::move(path)), checkpoint_(std::move(checkpoint)) {}
  // The folder holding the last component of `relative` (made when `make`), and that component.
  Result<std::pair<Fd, std::string>> parent_of(std::string_view relative, bool make) const;

  Fd fd_;
  std::filesystem::path path_;
  WriteCheckpoint checkpoint_;
};

}  // namespace ostrafel::installer
