/*
 * Sets the process up at start and answers the few questions the host asks of Linux: the per-user
 * data and install folders, the current directory, the executable's folder, and starting a URL
 * handler. set_up_process runs its steps in a fixed order before other threads exist. The
 * end-signal handler and EndSignals share two globals, the first signal seen and the pipe's
 * writing end, and only one EndSignals may exist at a time. The process-wide instance is kept here
 * and exposed through end_signals().
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/pixel_bytes.hpp"

extern char** environ;

namespace ostrafel::platform {
namespace {

// Unset and empty count alike, so an empty HOME falls through to the user database.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it names no limit; only a positive size under 1 MiB is used, anything
  // else gets 16384 bytes.
  std::vector<char> buffer(size > 0 && size < (1 << 20) ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // No entry for the user is a 0 return with found left null, so both checks are needed.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// Unset, empty and relative values are all false.
bool absolute(const std::optional<std::string>& p) { return p && !p->empty() && (*p)[0] == '/'; }

}  // namespace

UserEnvironment UserEnvironment::from_process() {
  return {env("XDG_DATA_HOME"), env("HOME"), home_from_user_database()};
}

Result<std::filesystem::path> user_data_folder(const UserEnvironment& e) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (absolute(e.xdg_data_home)) return std::filesystem::path(*e.xdg_data_home);
  // With XDG_DATA_HOME "data" (relative) and HOME "/home/u", this gives /home/u/.local/share.
  if (absolute(e.home)) return std::filesystem::path(*e.home) / ".local" / "share";
  if (absolute(e.account_home)) return std::filesystem::path(*e.account_home) / ".local" / "share";
  return fail(
      "No per-user data folder found: neither XDG_DATA_HOME nor HOME names an absolute folder, "
      "and the user database has no home folder for this user");
}

Result<std::filesystem::path> install_folder(args::GameEdition edition,
                                             const UserEnvironment& env) {
  auto base = user_data_folder(env);
  if (!base) return fail(base.error().context("Cannot choose the install folder"));
  // Vrx1 maps to Ostrafel1, and any other edition to Ostrafel2.
  return *base / (edition == args::GameEdition::Vrx1 ? "Ostrafel1" : "Ostrafel2");
}

Result<std::filesystem::path> install_folder(args::GameEdition edition) {
  return install_folder(edition, UserEnvironment::from_process());
}

void reopen_closed_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // errno is read only after fcntl has failed; only EBADF marks a closed descriptor, so open
    // descriptors and other errors are left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open can return a lower number only when an earlier descriptor's reopening failed; dup2 then
    // moves it onto this one.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

namespace {

void on_broken_pipe(int) {}

void watch_end_signals();

}  // namespace

void catch_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  // A SIGPIPE sent from outside must not cut another thread's wait short.
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void set_up_process() {
  // Logging is configured before the end signals are watched, because a failed install is logged.
  keep_freed_heap();
  reopen_closed_std_descriptors();
  catch_broken_pipe_signal();
  log::init_from_env();
  watch_end_signals();
}

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};
// Written by the handler, so plain values of a lock-free kind.
volatile std::sig_atomic_t g_end_signal = 0;
// -1 while no EndSignals exists; install refuses a second instance while it is set.
int g_end_write = -1;

void set_end_handlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Blocking all three signals during the handler makes a second signal wait until the handler
  // returns, when the default actions are already back.
  for (int s : kEndSignals) sigaddset(&action.sa_mask, s);
  for (int s : kEndSignals) sigaction(s, &action, nullptr);
}

void on_end_signal(int signal) {
  int saved = errno;
  // Only the first signal is kept.
  if (g_end_signal == 0) g_end_signal = signal;
  set_end_handlers(SIG_DFL);
  char byte = 1;
  // A full pipe already wakes its reader.
  [[maybe_unused]] auto n = write(g_end_write, &byte, 1);
  // The interrupted code sees its own errno again.
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<EndSignals>> EndSignals::install() {
  if (g_end_write >= 0) return fail("The end signals are already watched");
  int ends[2];
  // Non-blocking, so the handler never blocks on a full pipe; close-on-exec, so children do not
  // inherit either end.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(Error::os(errno).context("Cannot watch the end signals"));
  std::unique_ptr<EndSignals> signals(new EndSignals());
  signals->read_.reset(ends[0]);
  signals->write_.reset(ends[1]);
  // Set before the handlers are installed, so the handler never writes to -1.
  g_end_write = ends[1];
  g_end_signal = 0;
  set_end_handlers(on_end_signal);
  return signals;
}

EndSignals::~EndSignals() {
  // The defaults come back before the descriptor is forgotten, and the pipe ends close only after
  // this body returns.
  set_end_handlers(SIG_DFL);
  g_end_write = -1;
}

namespace {

std::unique_ptr<EndSignals> g_process_end_signals;

void watch_end_signals() {
  auto installed = EndSignals::install();
  // On failure, end_signals() stays null.
  if (installed)
    g_process_end_signals = std::move(*installed);
  else
    log::error(log::target::app, "{}", installed.error().message());
}

}  // namespace

const EndSignals* end_signals() { return g_process_end_signals.get(); }

int EndSignals::fd() const { return read_.get(); }
int EndSignals::received() const { return g_end_signal; }

Result<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return fail(Error::os(ec.value()).context("Cannot read the current directory"));
  return p;
}

std::filesystem::path executable_folder() {
  std::error_code ec;
  // An empty result stands for any failure: no link, no parent, or a folder that cannot be
  // resolved.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return {};
  auto folder = std::filesystem::canonical(exe.parent_path(), ec);
  if (ec) return {};
  return folder;
}

Result<> SpawnUrlOpener::open(std::string_view url) {
  std::string argument(url);
  char* argv[] = {program_.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawnp reports a failed exec as the spawn's own error.
  int rc = posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(Error::os(rc).context("Cannot start " + program_));
  // The detached thread reaps the child so it leaves no zombie, retrying waitpid when a signal
  // interrupts it.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ostrafel::platform
