// Room src/platform: the few operating-system facts, behind this one header. Stands on util and
// args.
//
// The operating-system facilities the host needs, in one place: the process's set-up at start, the
// per-user install folder, the standard descriptors at start-up, the current directory, the
// executable's folder and the URL opener. This is the Linux (XDG) layer; a layer for another system
// would stand beside it with the same functions.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "args/args.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::platform {

// What the folder lookup reads from the process, gathered so tests can pass their own.
struct UserEnvironment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  // The account's home folder from the user database, for when HOME is unset.
  std::optional<std::string> account_home;

  static UserEnvironment from_process();
};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (HOME, or the account's
// home folder); an error when no folder can be named.
Result<std::filesystem::path> user_data_folder(const UserEnvironment& env);
// The folder an edition is installed into: the user data folder joined with "Ostrafel1" or
// "Ostrafel2".
Result<std::filesystem::path> install_folder(args::GameEdition edition, const UserEnvironment& env);
Result<std::filesystem::path> install_folder(args::GameEdition edition);

// A process inherits its terminal on Linux, so there is no console to attach to. What remains is
// that a standard descriptor (0-2) closed by the parent is reopened on /dev/null, so that no file
// opened later lands on it and receives stray log records or output.
void reopen_closed_std_descriptors();

// Writing to a peer that has gone must give an error to the writer, not end the process. SIGPIPE
// is caught by a handler that does nothing rather than ignored: exec puts a caught signal back to
// its default, so a child (io.popen, os.execute, the URL opener's) starts with SIGPIPE as it
// would from a shell, where an ignored one would stay ignored in every child.
void catch_broken_pipe_signal();

// The process as each of our programs sets it up first thing, before any other thread runs: the
// heap kept from frame to frame (keep_freed_heap), closed standard descriptors reopened, SIGPIPE
// caught, logging configured from the environment, the end signals watched (end_signals()). The
// program and the headless runner both start with it, so a Lua application finds the same
// process under either.
void set_up_process();

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, Control+C) ask the program to end
// through its ordinary end. The handler only notes the signal and writes a byte to a pipe, whose
// reading end an event loop watches; it also puts the default actions back, so a second signal
// while the end runs ends the process at once. One instance per process; the default actions
// come back when it goes.
class EndSignals {
 public:
  static Result<std::unique_ptr<EndSignals>> install();
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // Readable once a signal came.
  int fd() const;
  // The first signal that came, without a system call; 0 while none did.
  int received() const;

 private:
  EndSignals() = default;
  UniqueFd read_, write_;
};

// The end signals as set_up_process watches them for the whole process; null before it ran or
// when they could not be watched (which it logged).
const EndSignals* end_signals();

Result<std::filesystem::path> current_dir();

// libcurl and libarchive are opened when first needed, by the targets ostrafel_curl and
// ostrafel_archive, which define these. A caller asks before its first call into the library:
// the loader's text when it cannot be opened now (out of descriptors, say); the next ask tries
// again.
Result<void> open_curl();
Result<void> open_archive();

// The canonical folder of the running executable (every link and relative part resolved); empty
// when it cannot be found.
std::filesystem::path executable_folder();

// Hands a URL or document name to the desktop's handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Success means the handler was started, not that it managed to open anything.
  virtual Result<> open(std::string_view url) = 0;
};

// Starts `program` (looked up in PATH) with the URL as its one argument, never through a shell;
// the child is reaped on a thread of its own, so the caller never waits for it.
class SpawnUrlOpener final : public UrlOpener {
 public:
  explicit SpawnUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Result<> open(std::string_view url) override;

 private:
  std::string program_;
};

}  // namespace ostrafel::platform
