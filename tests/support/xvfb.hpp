// A private X server for one test program: Xvfb started on a free display, DISPLAY pointed at it,
// and the server stopped again at the end. Tests skip when Xvfb is missing.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_limit.hpp"

namespace ostrafel::testing {

class Xvfb {
 public:
  // `launcher` goes before the server's command (e.g. {"unshare", "--ipc"}), `options` after
  // its own (e.g. {"-extension", "MIT-SHM"} for a server without it).
  explicit Xvfb(std::vector<std::string> launcher = {}, std::vector<std::string> options = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> command = std::move(launcher);
    for (std::string a :
         {"Xvfb", "-displayfd", "@", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"})
      command.push_back(a == "@" ? std::to_string(fds[1]) : a);
    for (auto& o : options) command.push_back(std::move(o));
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(test::kHangFloor);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 200) > 0) {
        char buf[32];
        auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", display_->c_str(), 1);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::optional<std::string>& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

// One server for the whole suite; each case is skipped when it could not be started.
class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->display()) GTEST_SKIP() << "Xvfb could not be started";
  }
  inline static Xvfb* xvfb_ = nullptr;
};

}  // namespace ostrafel::testing
