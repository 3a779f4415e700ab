// The real program on a desktop that does not play along: the session's end signals, a lost X
// connection, a window destroyed by another client, keymaps changed under a focused window, an
// absurd desktop scale and an input method named by the environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Last: the X headers define macros (None, Success, ...).
#include "support/program.hpp"
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrafel::testing::Program;
using ostrafel::testing::ProgramOptions;

// Prints "frame" at its first frame, each typed character, and "exit" from OnExit; refuses every
// close request it is asked about, saying so. `on_exit` runs after the print.
std::string application(const std::string& on_exit = "") {
  return R"(
local Main = {}
function Main:OnInit() end
function Main:OnFrame()
  if not self.told then self.told = true ConPrintf("frame") end
end
function Main:OnKeyDown(key) end
function Main:OnKeyUp(key) end
function Main:OnChar(c) ConPrintf("char %s", c) end
function Main:CanExit() ConPrintf("asked") return false end
function Main:OnExit()
  ConPrintf("exit")
  io.stdout:flush()
  )" + on_exit +
         R"(
end
SetMainObject(Main)
)";
}

ProgramOptions options_for(const std::string& launch) {
  ProgramOptions o;
  o.args = {"vrx1"};
  o.prepare = [launch](const fs::path& folder) { std::ofstream(folder / "Launch.lua") << launch; };
  return o;
}

class DesktopX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(ostrafel::testing::kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  }
  // The program's window once its first frame ran.
  static std::optional<Window> first_frame(const Program& program) {
    ostrafel::testing::X11Client x;
    if (!x) return std::nullopt;
    auto w = x.wait_for_window("Kelvane 1", 20s);
    if (w && !program.wait_for_output("frame\n", 20s)) return std::nullopt;
    return w;
  }
};

// A logout (SIGTERM, SIGHUP) or Control+C in the terminal ends the program through its ordinary
// end: OnExit runs and the status is 0; CanExit is not asked, a logout cannot be refused.
TEST_F(DesktopX11Test, EndSignalsRunOnExit) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    Program program(options_for(application()));
    ASSERT_TRUE(first_frame(program)) << program.stderr_text();
    kill(program.pid(), signal);
    auto status = program.wait_exit(20s);
    ASSERT_TRUE(status) << "the program did not end by itself\n" << program.stderr_text();
    EXPECT_EQ(*status, 0) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), "frame\nexit\n");
    EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
  }
}

// A second signal while the end runs (here an OnExit that never returns) ends the process at once.
TEST_F(DesktopX11Test, SecondSignalEndsAtOnce) {
  Program program(options_for(application("while true do end")));
  ASSERT_TRUE(first_frame(program)) << program.stderr_text();
  kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_for_output("exit\n", 20s)) << program.stderr_text();
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_signalled(20s), SIGTERM);
}

// The X server going away ends the program with one clear line, its logs flushed.
TEST_F(DesktopX11Test, LostXConnectionIsSaidPlainly) {
  std::string shared = std::getenv("DISPLAY");
  std::optional<Program> program;
  {
    ostrafel::testing::Xvfb own;  // points DISPLAY at itself until it goes
    ASSERT_TRUE(own.display());
    program.emplace(options_for(application()));
    ASSERT_TRUE(first_frame(*program)) << program->stderr_text();
  }
  setenv("DISPLAY", shared.c_str(), 1);
  auto status = program->wait_exit(20s);
  ASSERT_TRUE(status) << program->stderr_text();
  EXPECT_EQ(*status, 1);
  std::string err = program->stderr_text();
  auto line = err.find("Lost the connection to the X server\n");
  EXPECT_NE(line, std::string::npos) << err;
  EXPECT_EQ(line, err.rfind("Lost the connection to the X server\n")) << err;
  EXPECT_TRUE(ostrafel::testing::clean(err)) << err;
}

// A window destroyed by another client ends the program as a window closing for good does: the
// screen's Exit (OnExit), status 0, without asking CanExit; the chooser ends too.
TEST_F(DesktopX11Test, WindowDestroyedByAnotherClientEndsTheProgram) {
  struct Case {
    const char* what;
    std::optional<std::string> launch;
    const char* title;
    const char* output;
  };
  for (const Case& c : {Case{"application", application(), "Kelvane 1", "frame\nexit\n"},
                        Case{"chooser", std::nullopt, "Ostrafel", ""}}) {
    SCOPED_TRACE(c.what);
    Program program(c.launch ? options_for(*c.launch) : ProgramOptions{});
    ostrafel::testing::X11Client x;
    ASSERT_TRUE(x);
    auto window = x.wait_for_window(c.title, 20s);
    ASSERT_TRUE(window) << program.stderr_text();
    if (c.launch) {
      ASSERT_TRUE(program.wait_for_output("frame\n", 20s)) << program.stderr_text();
    } else {
      ostrafel::testing::Screen screen(*window);
      ASSERT_TRUE(screen.wait_for(
          [&] {
            return screen.differing(0, 0, screen.width(), screen.height(), {0, 0, 0}) > 0;
          },
          20s))
          << "the chooser drew nothing\n"
          << program.stderr_text();
    }
    x.destroy(*window);
    auto status = program.wait_exit(20s);
    ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
    EXPECT_EQ(*status, 0) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), c.output);
    EXPECT_EQ(program.stderr_text().find("ERROR"), std::string::npos) << program.stderr_text();
    EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
  }
}

// The desktop's Xft.dpi as the window library reads it at start (the root window's resources).
class DesktopScale {
 public:
  explicit DesktopScale(const std::string& dpi) : display_(XOpenDisplay(nullptr)) {
    std::string resources = "Xft.dpi:\t" + dpi + "\n";
    XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(display_, False);
  }
  ~DesktopScale() {
    XDeleteProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER);
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
};

// A desktop scale that is not positive or absurd (Xft.dpi 0 made a 0 x 0 window, 9600 one of
// 14,400 pixels) counts as 1: the window opens at its usual size and the first frame runs. A
// usable one still scales the window.
TEST_F(DesktopX11Test, AbsurdDesktopScaleCountsAsOne) {
  struct Case {
    const char* dpi;
    int width, height;
  };
  for (const Case& c : {Case{"0", 800, 600}, Case{"1e-40", 800, 600}, Case{"-96", 800, 600},
                        Case{"9600", 800, 600}, Case{"144", 1200, 900}}) {
    SCOPED_TRACE(c.dpi);
    DesktopScale scale(c.dpi);
    Program program(options_for(application()));
    auto window = first_frame(program);
    ASSERT_TRUE(window) << program.stderr_text();
    ostrafel::testing::Screen screen(*window);
    EXPECT_EQ(screen.width(), c.width);
    EXPECT_EQ(screen.height(), c.height);
    EXPECT_EQ(program.stderr_text().find("ERROR"), std::string::npos) << program.stderr_text();
  }
}

// Without any Vulkan driver the error says so, not only the loader's code.
TEST_F(DesktopX11Test, NoVulkanDriverIsSaidPlainly) {
  ProgramOptions options = options_for(application());
  options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"},
                 {"VK_DRIVER_FILES", "/nonexistent.json"}};
  Program program(options);
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << program.stderr_text();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(program.stderr_text().find("no Vulkan driver was found"), std::string::npos)
      << program.stderr_text();
}

// With an input method named by the desktop (here Xlib's own, "@im=local", which passes plain
// keys) the program still types each key once, from its own translation.
TEST_F(DesktopX11Test, KeysTypeOnceUnderAnInputMethod) {
  ProgramOptions options = options_for(application());
  options.env = {{"XMODIFIERS", "@im=local"}, {"LC_ALL", "C.UTF-8"}};
  Program program(options);
  auto window = first_frame(program);
  ASSERT_TRUE(window) << program.stderr_text();
  ostrafel::testing::X11Client x;
  x.focus(*window);
  std::this_thread::sleep_for(200ms);
  ostrafel::testing::Screen(*window).key("a b");
  EXPECT_TRUE(program.wait_for_output("frame\nchar a\nchar b\n", 20s)) << program.stdout_text();
  kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.wait_exit(20s), 0) << program.stderr_text();
  EXPECT_EQ(program.stdout_text(), "frame\nchar a\nchar b\nexit\n");
}

}  // namespace
