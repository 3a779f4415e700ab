// The program itself under a private X server: a sub-script that never ends does not keep the
// program from ending when the application exits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/kvx_harness.hpp"

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::kvx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SubScriptX11 = ostrafel::testing::XvfbTest;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SubScriptX11, TheProgramEndsWithStatusZeroWhileASubScriptLoopsForEver) {
  testing::TempFolder folder;
  fs::copy(OSTRAFEL_EXAMPLE_APP, folder.path(), fs::copy_options::recursive);
  const fs::path output = folder.path() / "output";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As for the program's own window test: the Vulkan driver's allocations at exit belong to
    // no module a suppression could name.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    if (chdir(folder.path().c_str()) != 0 || !freopen(output.c_str(), "w", stdout)) _exit(126);
    execl(OSTRAFEL_PROGRAM, OSTRAFEL_PROGRAM, "vrx1", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto wait_output = [&](std::string_view part) {
    for (int i = 0; i < 300; ++i) {
      if (read_file(output).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  testing::X11Client x;
  std::optional<::Window> window;
  bool launched = false;
  bool ended = false;
  int status = -1;
  if (x) window = x.wait_for_window("Kelvane 1", 15s);
  if (window) {
    x.focus(*window);
    std::this_thread::sleep_for(200ms);
    std::system("xdotool key l");
    launched = wait_output("KD:l:false");
    std::system("xdotool key Escape");
    for (int i = 0; i < 400 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(window) << "no window titled Kelvane 1 appeared";
  EXPECT_TRUE(launched) << read_file(output);
  ASSERT_TRUE(ended) << "the program did not end after Escape";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = read_file(output);
  EXPECT_NE(out.find("KD:ESCAPE:false\nescape\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("exit\n")) << out;
}

}  // namespace
}  // namespace ostrafel::kvx
