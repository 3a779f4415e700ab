// The program as a process: exit statuses and texts of the command line and of start-up errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/time_limit.hpp"

namespace {

namespace fs = std::filesystem;

// A status of -1 means the child did not exit normally, for example when it was killed at the
// deadline.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with exactly this environment and working directory, at most 20 s.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path& cwd = fs::temp_directory_path()) {
  // Both pipes are read in turn through poll, so a child that fills one pipe cannot block while
  // the other is being read.
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // A working directory that cannot be entered gives status 126, and a failed execve gives 127.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(OSTRAFEL_PROGRAM)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets only this environment, so it sees no display and no variables from the test
    // runner.
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(OSTRAFEL_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so that read returns 0 once the child has closed its own
  // copies; otherwise the loop would wait until the deadline.
  close(out[1]);
  close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  auto deadline =
      std::chrono::steady_clock::now() + ostrafel::test::hang_limit(std::chrono::seconds(20));
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms poll timeout lets the deadline be checked again even when no output arrives.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so the end of a stream is read as 0 bytes and that descriptor is
      // retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      auto n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // A stream still open at the deadline means the child is stuck; it is killed, and waitpid then
  // reaps it.
  if (open_fds > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_fragment, err_fragment;  // empty: that stream stays empty
};

TEST(ProgramTest, ExitStatusesAndTexts) {
  // A plain-HTTP host makes an installer thread stop before any request.
  const std::vector<std::string> env{"XDG_DATA_HOME=/nonexistent/data",
                                     "OSTRAFEL_REPO_RAW_BASE=http://127.0.0.1:1",
                                     "OSTRAFEL_REPO_ARCHIVE_BASE=http://127.0.0.1:1"};
  const ProgramCase cases[] = {
      {"version", {"--version"}, 0, "ostrafel 0.3.7\n", ""},
      {"long_help",
       {"--help"},
       0,
       "Needs to use custom protocol schema, e.g. `kvx://kvxbin/<id>`",
       ""},
      {"upper_case_edition", {"VRX1"}, 2, "", "vrx1 (Vorlund 1), vrx2 (Vorlund 2)"},
      {"url_alone", {"kvx://kvxbin/abc"}, 2, "", "invalid value 'kvx://kvxbin/abc'"},
      {"three_positionals",
       {"vrx1", "kvx://kvxbin/abc", "more"},
       2,
       "",
       "unexpected argument 'more'"},
      // Start-up errors go through the "Error: " wrapper. An edition starts the installer
      // screen before any window exists, so what fails here is the window.
      {"edition_starts_the_installer", {"vrx2"}, 1, "", "Error: Cannot open the window system: "},
      {"no_display", {}, 1, "", "Error: Cannot open the window system: "},
  };
  // Each case starts a fresh process.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_program(c.args, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    // An empty fragment means the stream must be exactly empty; otherwise the fragment only has to
    // appear somewhere in it.
    if (c.out_fragment.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_NE(o.out.find(c.out_fragment), std::string::npos) << o.out;
    }
    if (c.err_fragment.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.err_fragment), std::string::npos) << o.err;
    }
  }
}

TEST(ProgramTest, DeveloperModeIsLoggedOnceAndSkipsTheInstaller) {
  // The directory name includes the process id, so separate test processes do not collide.
  auto dir = fs::temp_directory_path() / ("ostrafel-dev-" + std::to_string(getpid()));
  fs::create_directories(dir / "src");
  std::ofstream(dir / "src" / "Launch.lua") << "-- launch\n";
  auto o = run_program({"vrx1"}, {"OSTRAFEL_LOG=info"}, dir);
  // The tree is removed before the checks, so a failing check does not leave it behind.
  fs::remove_all(dir);
  EXPECT_EQ(o.status, 1);
  // The expected path is built from the canonical temporary directory, because the logged folder
  // is the resolved one.
  auto canonical = fs::canonical(fs::temp_directory_path()) / dir.filename() / "src";
  auto line = "ostrafel::app: developer mode: running the local scripts in " + canonical.string();
  auto first = o.err.find(line);
  EXPECT_NE(first, std::string::npos) << o.err;
  // Searching again from first + 1 checks that the line appears only once.
  EXPECT_EQ(o.err.find(line, first + 1), std::string::npos);
  // The Lua application ran the script, which set no main object.
  EXPECT_NE(o.err.find("Error: error converting Lua nil to table"), std::string::npos) << o.err;
}

}  // namespace
