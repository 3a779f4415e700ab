// Room src/platform: the few operating-system facts, behind this one header. Stands on util and
// args.
//
// The operating-system facilities the shell needs, in one place: the per-user install folder, the
// standard descriptors at start-up and the current directory. This is the Linux (XDG) layer; a
// layer for another system would stand beside it with the same functions.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "args/args.hpp"
#include "util/error.hpp"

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

// Writing to a peer that has gone must give an error to the writer, not end the process.
void ignore_broken_pipe_signal();

Result<std::filesystem::path> current_dir();

}  // namespace ostrafel::platform
