// The program itself under a private X server: a sub-script that never ends does not keep the
// program from ending when the application exits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/program.hpp"
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::kvx {
namespace {

using namespace std::chrono_literals;
using SubScriptX11 = ostrafel::testing::XvfbTest;

TEST_F(SubScriptX11, TheProgramEndsWithStatusZeroWhileASubScriptLoopsForEver) {
  testing::ProgramOptions options;
  options.args = {"vrx1"};
  options.copy_from = OSTRAFEL_EXAMPLE_APP;
  testing::Program program(options);
  testing::X11Client x;
  std::optional<::Window> window;
  bool launched = false;
  std::optional<int> status;
  if (x) window = x.wait_for_window("Kelvane 1", 15s);
  if (window) {
    x.focus(*window);
    std::this_thread::sleep_for(200ms);
    testing::Screen screen(*window);
    screen.key("l");
    launched = program.wait_for_output("KD:l:false", 15s);
    screen.key("Escape");
    status = program.wait_exit(20s);
  }
  ASSERT_TRUE(window) << "no window titled Kelvane 1 appeared";
  EXPECT_TRUE(launched) << program.stdout_text();
  ASSERT_TRUE(status) << "the program did not end after Escape\n" << program.stderr_text();
  EXPECT_EQ(*status, 0);
  std::string out = program.stdout_text();
  EXPECT_NE(out.find("KD:ESCAPE:false\nescape\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("exit\n")) << out;
}

}  // namespace
}  // namespace ostrafel::kvx
