// The real program on a desktop that does not play along: the session's end signals, a lost X
// connection, a window destroyed by another client, keymaps changed under a focused window, an
// absurd desktop scale, a window manager that ended, a window sized beyond the device, an input
// method named by the environment, one that ends (a close after it, the keys it held), falls
// silent, starts late or answers late, a window manager that holds the window's map request or
// loses it while it starts; and frames through shared memory held to the display's refresh, and
// put again when the window is exposed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

// Last: the X headers define macros (None, Success, ...).
#include "support/program.hpp"
#include "support/x11_client.hpp"
#include "support/xim_server.hpp"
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
  // The program's window once it is shown.
  static std::optional<Window> first_window() {
    ostrafel::testing::X11Client x;
    if (!x) return std::nullopt;
    return x.wait_for_window("Kelvane 1", 20s);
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

// Red on the left half, blue on the right, whatever the size; prints each new size at the frame
// that draws it; Escape ends it.
const char* kHalves = R"(
local Main = {}
function Main:OnInit() end
function Main:OnFrame()
  local w, h = GetScreenSize()
  if w ~= self.w or h ~= self.h then
    self.w, self.h = w, h
    ConPrintf("size %dx%d", w, h)
  end
  SetDrawColor(1, 0, 0) DrawImage(nil, 0, 0, w / 2, h)
  SetDrawColor(0, 0, 1) DrawImage(nil, w / 2, 0, w - w / 2, h)
end
function Main:OnKeyDown(key) if key == "ESCAPE" then Exit() end end
function Main:OnKeyUp(key) end
function Main:OnChar(c) end
function Main:OnExit() ConPrintf("exit") end
SetMainObject(Main)
)";

// Waits until the window shows the halves at its present size.
bool shows_halves(Window window) {
  ostrafel::testing::Screen screen(window);
  const int w = screen.width(), h = screen.height();
  return screen.wait_for(
      [&] {
        return screen.differing(0, 0, w / 2, h, {255, 0, 0}) == 0 &&
               screen.differing(w / 2 + 1, 0, w, h, {0, 0, 255}) == 0;
      },
      20s);
}

// Escape ends the program normally: OnExit, status 0.
void ends_on_escape(Program& program, Window window) {
  ostrafel::testing::X11Client x;
  x.focus(window);
  std::this_thread::sleep_for(200ms);
  ostrafel::testing::Screen(window).key("Escape");
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << "Escape did not end the program\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_TRUE(program.stdout_text().ends_with("exit\n")) << program.stdout_text();
  EXPECT_EQ(program.stderr_text().find(" error]"), std::string::npos) << program.stderr_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

// What a window manager that ended leaves on the root window: its _NET_SUPPORTING_WM_CHECK
// names a window that marks itself no more, being gone or some other client's.
class StaleWindowManagerMark {
 public:
  explicit StaleWindowManagerMark(bool gone) : display_(XOpenDisplay(nullptr)) {
    const Window root = DefaultRootWindow(display_);
    mark_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display_, root, mark_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window_), 1);
    if (gone) {
      XChangeProperty(display_, window_, mark_, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&window_), 1);
      XDestroyWindow(display_, window_);
    }
    XSync(display_, False);
  }
  ~StaleWindowManagerMark() {
    XDeleteProperty(display_, DefaultRootWindow(display_), mark_);
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
  Atom mark_;
  Window window_;
};

// A stale window-manager mark (a manager that ended) is a desktop without a window manager: the
// program starts, draws and ends normally (the window library's check of it aborted the start).
TEST_F(DesktopX11Test, StaleWindowManagerMarkStartsAsWithoutOne) {
  for (bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "the marked window is gone" : "the marked window does not mark itself");
    StaleWindowManagerMark mark(gone);
    ProgramOptions options = options_for(kHalves);
    Program program(options);
    auto window = first_window();
    ASSERT_TRUE(window) << program.stderr_text();
    EXPECT_TRUE(shows_halves(*window)) << program.stderr_text();
    ends_on_escape(program, *window);
  }
}

// A window manager that holds every map request and grants none, as one stopped (SIGSTOP) does,
// until it ends without having answered, as one killed then does: it redirects the root's
// children, so their map requests come to it instead of being carried out.
class MapHoldingWindowManager {
 public:
  MapHoldingWindowManager() : display_(XOpenDisplay(nullptr)) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
    XSync(display_, False);
  }
  ~MapHoldingWindowManager() { end(); }
  MapHoldingWindowManager(const MapHoldingWindowManager&) = delete;
  MapHoldingWindowManager& operator=(const MapHoldingWindowManager&) = delete;

  // The window whose map request it holds, waiting up to the timeout (test::hang_limit).
  std::optional<Window> held(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(timeout);
    do {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapRequest) return event.xmaprequest.window;
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, 50);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // What it held is then never mapped, unless some other client does it.
  void end() {
    if (granting_.joinable()) {
      stop_ = true;
      granting_.join();
    }
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }
  // As a manager that was still starting up when the map request came, and lost it: it takes the
  // screen (its WM_S0 selection), says so on the root window as ICCCM asks or, `silent`, does not,
  // and from then on, on a thread of its own, maps each window it is asked to.
  void take_screen(bool silent) {
    const Window root = DefaultRootWindow(display_);
    const Window own = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom screen = XInternAtom(display_, "WM_S0", False);
    XSetSelectionOwner(display_, screen, own, CurrentTime);
    if (!silent) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = root;
      e.xclient.message_type = XInternAtom(display_, "MANAGER", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = static_cast<long>(screen);
      e.xclient.data.l[2] = static_cast<long>(own);
      XSendEvent(display_, root, False, StructureNotifyMask, &e);
    }
    XSync(display_, False);
    granting_ = std::thread([this] {
      while (!stop_) {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == MapRequest) XMapWindow(display_, event.xmaprequest.window);
        }
        XFlush(display_);
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 50);
      }
    });
  }

 private:
  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread granting_;
};

// A window manager that holds the window's map request holds nothing else up (the window
// library's show waited for the map for good, a core spinning, deaf to SIGTERM): frames begin for
// the window it never maps, an end signal and the manager's close end the program through its
// ordinary end (OnExit, status 0), and once the manager has ended, a map by another client shows
// the frames.
TEST_F(DesktopX11Test, WindowManagerHoldingTheMapHoldsNothingUp) {
  enum class Then { end_signal, close, manager_ends };
  struct Case {
    const char* what;
    Then then;
  };
  // The halves, closing when asked.
  std::string halves = kHalves;
  halves.insert(halves.find("SetMainObject"),
                "function Main:CanExit() ConPrintf(\"asked\") return true end\n");
  for (const Case& c : {Case{"held, then SIGTERM", Then::end_signal},
                        Case{"held, then the manager's close", Then::close},
                        Case{"held, then the manager ends", Then::manager_ends}}) {
    SCOPED_TRACE(c.what);
    std::string shared = std::getenv("DISPLAY");
    ostrafel::testing::Xvfb own;  // points DISPLAY at itself until it goes
    ASSERT_TRUE(own.display());
    MapHoldingWindowManager manager;
    Program program(options_for(halves));
    auto window = manager.held(20s);
    ASSERT_TRUE(window) << program.stderr_text();
    ASSERT_TRUE(program.wait_for_output("size 800x600\n", 20s))
        << "no frame for the window whose map is held\n"
        << program.stderr_text();
    ostrafel::testing::X11Client x;
    ASSERT_TRUE(x);
    if (c.then == Then::manager_ends) {
      manager.end();
      x.map(*window);
      EXPECT_TRUE(shows_halves(*window)) << program.stderr_text();
      ends_on_escape(program, *window);
    } else {
      if (c.then == Then::end_signal) {
        kill(program.pid(), SIGTERM);
      } else {
        x.send_delete(*window);
      }
      auto status = program.wait_exit(20s);
      ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
      EXPECT_EQ(*status, 0) << program.stderr_text();
      EXPECT_EQ(program.stdout_text(),
                c.then == Then::close ? "size 800x600\nasked\nexit\n" : "size 800x600\nexit\n");
      EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
    }
    setenv("DISPLAY", shared.c_str(), 1);
  }
}

// A window manager started at the same moment as the program can lose the window's map request
// while it starts up: the window is asked for again once the manager announces that it has taken
// the screen, or after a while from a manager that does not say so; it then shows, takes the
// focus and gets the keys (it stayed unmapped for good, keys going elsewhere).
TEST_F(DesktopX11Test, WindowManagerThatLosesTheMapRequestStillShowsTheWindow) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "the manager says nothing" : "the manager announces itself");
    // DISPLAY back at the suite's server on every way out, once the test's own has gone.
    struct SharedDisplay {
      std::string display = std::getenv("DISPLAY");
      ~SharedDisplay() { setenv("DISPLAY", display.c_str(), 1); }
    } shared;
    ostrafel::testing::Xvfb own;  // points DISPLAY at itself until it goes
    ASSERT_TRUE(own.display());
    MapHoldingWindowManager manager;
    Program program(options_for(application()));
    ASSERT_TRUE(manager.held(20s)) << program.stderr_text();
    manager.take_screen(silent);
    auto window = first_frame(program);
    ASSERT_TRUE(window) << "the window was not mapped\n" << program.stderr_text();
    ostrafel::testing::X11Client x;
    ASSERT_TRUE(x.wait_for_focus(*window, 20s)) << program.stderr_text();
    ostrafel::testing::Screen(*window).key("a");
    EXPECT_TRUE(program.wait_for_output("frame\nchar a\n", 20s)) << program.stdout_text();
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(20s), 0) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), "frame\nchar a\nexit\n");
    EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
  }
}

// While a window manager holds the window's map request the program waits for the manager as it
// waits for anything: without spinning. The chooser, which draws only after events, then idles.
TEST_F(DesktopX11Test, WaitingOnAWindowManagerSpinsNothing) {
  std::string shared = std::getenv("DISPLAY");
  ostrafel::testing::Xvfb own;  // points DISPLAY at itself until it goes
  ASSERT_TRUE(own.display());
  MapHoldingWindowManager manager;
  Program program;
  ASSERT_TRUE(manager.held(20s)) << program.stderr_text();
  // Past the start-up, which has little left once the window is asked for.
  std::this_thread::sleep_for(1s);
  const long before = program.cpu_ticks();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const long used = program.cpu_ticks() - before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(static_cast<double>(used) / sysconf(_SC_CLK_TCK), wall / 2)
      << used << " CPU ticks in " << wall << " s of waiting on the window manager";
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.stderr_text();
  setenv("DISPLAY", shared.c_str(), 1);
}

// Another client paints over the window, as an overlapping window leaves it, and exposes it: the
// picture comes back, though unchanged frames through shared memory are not put again.
TEST_F(DesktopX11Test, AnExposedWindowShowsItsPictureAgain) {
  Program program(options_for(kHalves));
  auto window = first_window();
  ASSERT_TRUE(window) << program.stderr_text();
  ASSERT_TRUE(shows_halves(*window)) << program.stderr_text();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  GC gc = XCreateGC(other, *window, 0, nullptr);
  XSetForeground(other, gc, 0x00ff00);
  XFillRectangle(other, *window, gc, 0, 0, 4000, 4000);
  XFreeGC(other, gc);
  XClearArea(other, *window, 0, 0, 0, 0, True);
  XSync(other, False);
  XCloseDisplay(other);
  EXPECT_TRUE(shows_halves(*window)) << program.stderr_text();
  ends_on_escape(program, *window);
}

// Another client sizes the window beyond the largest texture the device takes (16384 a side on
// lavapipe): the picture is cut to what the device holds, with a warning for each such size,
// frames go on, and the next ordinary size is drawn in full; on either way of presenting.
TEST_F(DesktopX11Test, WindowLargerThanTheDeviceIsDrawnCut) {
  struct Server {
    const char* what;
    std::vector<std::string> options;
  };
  for (const Server& s :
       {Server{"shared memory", {}}, Server{"swapchain", {"-extension", "MIT-SHM"}}}) {
    SCOPED_TRACE(s.what);
    std::string shared = std::getenv("DISPLAY");
    ostrafel::testing::Xvfb own({}, s.options);  // points DISPLAY at itself until it goes
    ASSERT_TRUE(own.display());
    ProgramOptions options = options_for(kHalves);
    options.env = {{"OSTRAFEL_LOG", "ostrafel::gfx=warn,ostrafel::renderer=warn"}};
    Program program(options);
    auto window = first_window();
    ASSERT_TRUE(window) << program.stderr_text();
    ostrafel::testing::X11Client x;
    ASSERT_TRUE(x);
    const std::pair<int, int> sizes[] = {{32000, 2}, {17000, 100}, {100, 16385}, {300, 200}};
    for (auto [w, h] : sizes) {
      x.resize(*window, w, h);
      const std::string size = "size " + std::to_string(w) + "x" + std::to_string(h) + "\n";
      ASSERT_TRUE(program.wait_for_output(size, 20s)) << size << program.stderr_text();
    }
    EXPECT_TRUE(shows_halves(*window)) << program.stderr_text();
    ends_on_escape(program, *window);
    const std::string err = program.stderr_text();
    int warnings = 0;
    for (auto at = err.find("more than the device"); at != std::string::npos;
         at = err.find("more than the device", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 3) << err;  // one for each size
    setenv("DISPLAY", shared.c_str(), 1);
  }
}

// Frames a second of an application that draws every frame, counted over two seconds of its own
// clock: either the same 50 lines of text (a frame unchanged from the one before) or a square
// that moves. The count starts once a file "go" is in its folder.
std::string frame_counter(bool moving) {
  return std::string(R"(
-- Keeps frames coming while no window has the focus: a live coroutine in coroutine._list.
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local MOVING = )") +
         (moving ? "true" : "false") + R"(
local WARMUP = 30
local frame, start = 0, nil
local Main = {}
local function go()
  local f = io.open("go")
  if f then f:close() end
  return f ~= nil
end
function Main:OnInit() end
function Main:OnFrame()
  if frame > 0 or go() then frame = frame + 1 end
  SetDrawColor(1, 1, 1)
  if MOVING then
    DrawImage(nil, frame % 600, 200, 40, 40)
  else
    for i = 0, 49 do
      DrawString(10, i * 11, "LEFT", 10, "VAR", "Line " .. i .. ": the same text in every frame")
    end
  end
  local now = GetTime()
  if frame == WARMUP then
    start = now
  elseif start and now - start >= 2000 then
    ConPrintf("rate %d", math.floor((frame - WARMUP) * 1000 / (now - start)))
    Exit()
  end
end
function Main:OnExit() end
SetMainObject(Main)
)";
}

// Through shared memory a frame waits for the display, as a FIFO swapchain's does: for the
// vertical blank the server reports (Xvfb's beat of its own) or, on a server without Present or
// once the server has dropped the reports' connection, the refresh rate (60 Hz where RandR tells
// none); Mesa's switch MESA_VK_WSI_PRESENT_MODE=immediate lets frames run free. Only what a busy
// machine cannot move is asked: no more frames than the display's blanks in the span, with a
// margin, and with the switch more than that.
TEST_F(DesktopX11Test, FramesThroughSharedMemoryWaitForTheDisplay) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    bool moving;
    bool immediate;
    bool drop_reports;  // the server closes the reports' connection before the count
    int hertz;          // the display's blanks a second
  };
  const std::vector<std::string> slow = {"-fakescreenfps", "20"};
  // Immediate frames need only outrun a display this slow, which a busy machine's do many times.
  const std::vector<std::string> slowest = {"-fakescreenfps", "5"};
  const Case cases[] = {
      {"unchanged text, blanks reported", {}, false, false, false, 60},
      {"moving square, blanks reported", {}, true, false, false, 60},
      {"unchanged text, blanks of a 20 Hz display", slow, false, false, false, 20},
      {"unchanged text, refresh rate", {"-extension", "Present"}, false, false, false, 60},
      {"unchanged text, reports' connection dropped", {}, false, false, true, 60},
      {"moving square, reports' connection dropped", {}, true, false, true, 60},
      {"unchanged text, immediate, 5 Hz display", slowest, false, true, false, 5},
  };
  constexpr std::string_view kDropped = "closed the connection of the vertical blank reports";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shared = std::getenv("DISPLAY");
    ostrafel::testing::Xvfb own({}, c.server);  // points DISPLAY at itself until it goes
    ASSERT_TRUE(own.display());
    ProgramOptions options = options_for(frame_counter(c.moving));
    options.env = {{"OSTRAFEL_LOG", "ostrafel::gfx=debug"}};
    if (c.immediate) options.env.emplace_back("MESA_VK_WSI_PRESENT_MODE", "immediate");
    Program program(options);
    if (c.drop_reports) {
      constexpr std::string_view kOn = "vertical blank (on its connection 0x";
      ASSERT_TRUE(program.wait_for_error_output(std::string(kOn), 60s)) << program.stderr_text();
      const std::string err = program.stderr_text();
      const unsigned long base = std::stoul(err.substr(err.find(kOn) + kOn.size()), nullptr, 16);
      ostrafel::testing::X11Client x;
      ASSERT_TRUE(x);
      x.kill_client(base);
    }
    std::ofstream(program.folder() / "go") << "";
    auto status = program.wait_exit(120s);
    setenv("DISPLAY", shared.c_str(), 1);
    ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
    ASSERT_EQ(*status, 0) << program.stderr_text();
    const std::string err = program.stderr_text();
    ASSERT_NE(err.find("through memory shared with the X server"), std::string::npos) << err;
    int dropped = 0;
    for (auto at = err.find(kDropped); at != std::string::npos; at = err.find(kDropped, at + 1))
      ++dropped;
    EXPECT_EQ(dropped, c.drop_reports ? 1 : 0) << err;
    const std::string out = program.stdout_text();
    const auto at = out.find("rate ");
    ASSERT_NE(at, std::string::npos) << out << err;
    const long rate = std::stol(out.substr(at + 5));
    // The span's frames are at most its blanks and two more (the first of them may have begun
    // before it): within one a second over two seconds, and one more for rounding.
    const long most = c.hertz + 2;
    if (c.immediate) {
      EXPECT_GT(rate, most) << out;
    } else {
      EXPECT_LE(rate, most) << out;
    }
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

namespace {

// The program with the test server's method named; the app's records shown from info on, or
// with `quiet` only what is shown by default; the leak checker on in the sanitizer build where
// asked.
ProgramOptions input_method_options(bool quiet = false, bool leak_check = false) {
  ProgramOptions options = options_for(application());
  options.env = {{"XMODIFIERS", "@im=ostrafel"}, {"LC_ALL", "C.UTF-8"}};
  if (!quiet) options.env.emplace_back("OSTRAFEL_LOG", "ostrafel::app=info");
  if (leak_check) {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    options.env.emplace_back("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=1");
  }
  return options;
}

// Under the test's own input-method server, which can be stopped before the program starts, and
// answers each key at once or `later`, or keeps it (`composing`).
struct UnderInputMethod {
  ostrafel::testing::XimServer server;
  std::optional<Program> program;
  std::optional<Window> window;

  explicit UnderInputMethod(bool silent_from_start = false,
                            const ProgramOptions& options = input_method_options(),
                            std::chrono::milliseconds later = {}, bool composing = false)
      : server("ostrafel", later, composing) {
    if (!server.wait_for("ready", 1, 20s)) return;
    if (silent_from_start) kill(server.pid(), SIGSTOP);
    program.emplace(options);
  }
  // The first frame ran, the window has the focus and, unless the server was stopped first, its
  // input context was made.
  bool started(bool silent_from_start = false) {
    if (!program) return false;
    ostrafel::testing::X11Client x;
    window = x.wait_for_window("Kelvane 1", 20s);
    if (!window || !program->wait_for_output("frame\n", 20s)) return false;
    if (!silent_from_start && !server.wait_for("ic", 1, 20s)) return false;
    x.focus(*window);
    std::this_thread::sleep_for(200ms);
    return true;
  }
  void type(const std::string& keys) { ostrafel::testing::Screen(*window).key(keys); }
};

// Keys go through the method while it lives; once its server has ended (killed between keys, or
// crashed while a key waits on its answer) they are typed without it: no crash, each key once,
// the waiting one at once; and a server started again serves the window as the first did. What
// libX11 keeps of the ended method is no leak the sanitizer build reports.
TEST_F(DesktopX11Test, InputMethodThatEndsLeavesTypingAsWithoutOne) {
  for (bool at_key : {false, true}) {
    SCOPED_TRACE(at_key ? "crashed at a key" : "killed between keys");
    UnderInputMethod im(false, input_method_options(false, true));
    ASSERT_TRUE(im.started()) << (im.program ? im.program->stderr_text() : "no server");
    im.type("a");
    ASSERT_TRUE(im.program->wait_for_output("char a\n", 20s)) << im.program->stderr_text();
    EXPECT_EQ(im.server.times("key"), 1);
    if (at_key) {
      im.server.end_at_next_key();
      ASSERT_TRUE(im.server.wait_for("ending", 1, 20s));
    } else {
      im.server.end();
      // A key sent before the program has seen the server's window go waits on the server
      // until it does (the other case).
      ASSERT_TRUE(im.program->wait_for_error_output("the input method ended", 20s))
          << im.program->stderr_text();
    }
    im.type("b c");
    ASSERT_TRUE(im.program->wait_for_output("char b\nchar c\n", 20s))
        << im.program->stdout_text() << im.program->stderr_text();
    // Away and back: the focus goes to the ended method's context no more.
    ostrafel::testing::X11Client x;
    x.focus(std::nullopt);
    x.focus(*im.window);
    std::this_thread::sleep_for(200ms);
    ostrafel::testing::XimServer again("ostrafel");
    ASSERT_TRUE(again.wait_for("ic", 1, 20s)) << im.program->stderr_text();
    im.type("d");
    ASSERT_TRUE(im.program->wait_for_output("char d\n", 20s)) << im.program->stderr_text();
    EXPECT_EQ(again.times("key"), 1);
    kill(im.program->pid(), SIGTERM);
    ASSERT_EQ(im.program->wait_exit(20s), 0) << im.program->stderr_text();
    EXPECT_EQ(im.program->stdout_text(), "frame\nchar a\nchar b\nchar c\nchar d\nexit\n");
    EXPECT_NE(im.program->stderr_text().find("the input method ended"), std::string::npos)
        << im.program->stderr_text();
    EXPECT_NE(im.program->stderr_text().find("an input method is back"), std::string::npos)
        << im.program->stderr_text();
    EXPECT_EQ(im.program->stderr_text().find("did not answer"), std::string::npos)
        << im.program->stderr_text();
    EXPECT_TRUE(ostrafel::testing::clean(im.program->stderr_text())) << im.program->stderr_text();
  }
}

// A close that comes after the method's server was killed, with the method off (each key handed
// back) or a composition open (the keys kept), reaches the application: CanExit, then OnExit and
// status 0. The keys after the kill and the close follow it at once, before the program may have
// seen the server go, and the end races them; so each case runs several times.
TEST_F(DesktopX11Test, CloseAfterTheInputMethodDiedArrives) {
  ProgramOptions options = input_method_options();
  std::string launch = application();
  const std::string refusal = "return false";
  launch.replace(launch.find(refusal), refusal.size(), "return true");
  options.prepare = [launch](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua") << launch;
  };
  for (bool composing : {false, true}) {
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE(std::string(composing ? "a composition open" : "the method off") + ", run " +
                   std::to_string(run));
      UnderInputMethod im(false, options, {}, composing);
      ASSERT_TRUE(im.started()) << (im.program ? im.program->stderr_text() : "no server");
      im.type("a b");
      ASSERT_TRUE(im.server.wait_for("key", 2, 20s)) << im.program->stderr_text();
      if (!composing) {
        ASSERT_TRUE(im.program->wait_for_output("char a\nchar b\n", 20s))
            << im.program->stderr_text();
      }
      im.server.end();
      im.type("c d e");
      ostrafel::testing::X11Client().send_delete(*im.window);
      auto status = im.program->wait_exit(20s);
      ASSERT_TRUE(status) << "the close was lost\n"
                          << im.program->stdout_text() << im.program->stderr_text();
      EXPECT_EQ(*status, 0) << im.program->stderr_text();
      const std::string out = im.program->stdout_text();
      EXPECT_TRUE(out.ends_with("char c\nchar d\nchar e\nasked\nexit\n")) << out;
      EXPECT_TRUE(ostrafel::testing::clean(im.program->stderr_text())) << im.program->stderr_text();
    }
  }
}

// A server named by the desktop that starts only after the program is opened when it appears
// and serves the window; keys before it are typed without one.
TEST_F(DesktopX11Test, InputMethodThatStartsAfterTheProgramServesIt) {
  Program program(input_method_options(false, true));
  auto window = first_frame(program);
  ASSERT_TRUE(window) << program.stderr_text();
  ostrafel::testing::X11Client x;
  x.focus(*window);
  std::this_thread::sleep_for(200ms);
  ostrafel::testing::Screen(*window).key("a");
  ASSERT_TRUE(program.wait_for_output("char a\n", 20s)) << program.stderr_text();
  ostrafel::testing::XimServer server("ostrafel");
  ASSERT_TRUE(server.wait_for("ic", 1, 20s)) << program.stderr_text();
  ostrafel::testing::Screen(*window).key("b");
  ASSERT_TRUE(program.wait_for_output("char b\n", 20s)) << program.stderr_text();
  EXPECT_EQ(server.times("key"), 1);
  kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.wait_exit(20s), 0) << program.stderr_text();
  EXPECT_EQ(program.stdout_text(), "frame\nchar a\nchar b\nexit\n");
  EXPECT_NE(program.stderr_text().find("the input method has started"), std::string::npos)
      << program.stderr_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

// A server that stops answering (stopped by SIGSTOP, or hung in its work) holds the program up
// for about a second at most: at start, or while a key waits for it, which is then typed
// without it; frames and the window's close requests go on, an end signal runs OnExit, even one
// that comes during the wait; the method is not used again, not even once the server is gone for
// good, and the user is told so by default.
TEST_F(DesktopX11Test, InputMethodThatFallsSilentHoldsNothingUp) {
  enum class When { from_start, key, key_then_killed, key_then_end_signal };
  struct Case {
    const char* what;
    When when;
  };
  for (const Case& c : {Case{"from the start", When::from_start}, Case{"at a key", When::key},
                        Case{"at a key, then killed", When::key_then_killed},
                        Case{"at a key, then an end signal", When::key_then_end_signal}}) {
    SCOPED_TRACE(c.what);
    const bool from_start = c.when == When::from_start;
    UnderInputMethod im(from_start, input_method_options(true));
    ASSERT_TRUE(im.started(from_start)) << (im.program ? im.program->stderr_text() : "no server");
    im.type("a");
    ASSERT_TRUE(im.program->wait_for_output("char a\n", 20s)) << im.program->stderr_text();
    if (c.when == When::key) {
      kill(im.server.pid(), SIGSTOP);
      im.type("b");
    } else if (!from_start) {
      // Hung in its work, it still reports the key the program now waits on.
      im.server.fall_silent();
      ASSERT_TRUE(im.server.wait_for("silent", 1, 20s));
      im.type("b");
      ASSERT_TRUE(im.server.wait_for("key", 2, 20s));
      if (c.when == When::key_then_end_signal) {
        kill(im.program->pid(), SIGTERM);
        ASSERT_EQ(im.program->wait_exit(20s), 0) << im.program->stderr_text();
        EXPECT_EQ(im.program->stdout_text(), "frame\nchar a\nchar b\nexit\n");
        continue;
      }
    }
    if (!from_start) {
      ASSERT_TRUE(im.program->wait_for_output("char b\n", 20s))
          << "the program waits for the silent method\n"
          << im.program->stderr_text();
    }
    if (c.when == When::key_then_killed) im.server.end();
    im.type("c");
    ASSERT_TRUE(im.program->wait_for_output("char c\n", 20s)) << im.program->stderr_text();
    ostrafel::testing::X11Client().send_delete(*im.window);
    ASSERT_TRUE(im.program->wait_for_output("asked\n", 20s)) << im.program->stderr_text();
    kill(im.program->pid(), SIGTERM);
    auto status = im.program->wait_exit(20s);
    ASSERT_TRUE(status) << "the program did not end\n" << im.program->stderr_text();
    EXPECT_EQ(*status, 0) << im.program->stderr_text();
    EXPECT_EQ(im.program->stdout_text(), from_start
                                             ? "frame\nchar a\nchar c\nasked\nexit\n"
                                             : "frame\nchar a\nchar b\nchar c\nasked\nexit\n");
    EXPECT_NE(im.program->stderr_text().find("did not answer within a second; typing goes on "
                                             "without it until the program restarts"),
              std::string::npos)
        << im.program->stderr_text();
    EXPECT_TRUE(ostrafel::testing::clean(im.program->stderr_text())) << im.program->stderr_text();
  }
}

// A method that answers later, as ibus does, has many keys at a time, several presses of one key
// among them, and may pause for a while: each key it hands back types its character once, in
// the order typed, whether the keys come fast or the server stops mid-way; and a modifier down
// again when its last release comes back still applies to the next key.
TEST_F(DesktopX11Test, InputMethodThatAnswersLaterTypesEachKeyOnceInOrder) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "aabbccddeeff ";
  text += ".";
  enum class How { fast, pause, shift_again };
  struct Case {
    const char* what;
    How how;
  };
  for (const Case& c : {Case{"fast", How::fast}, Case{"with a pause", How::pause},
                        Case{"shift down again", How::shift_again}}) {
    SCOPED_TRACE(c.what);
    const bool pause = c.how == How::pause;
    const std::string keys = c.how == How::shift_again ? "W!" : text;
    std::string typed = "frame\n";
    for (char k : keys) typed += std::string("char ") + k + "\n";
    UnderInputMethod im(false, input_method_options(), 150ms);
    ASSERT_TRUE(im.started()) << (im.program ? im.program->stderr_text() : "no server");
    std::thread typist([&] {
      ostrafel::testing::Screen screen(*im.window);
      if (c.how == How::shift_again) {
        // Shift's release comes back while it is down for the "!".
        screen.key("shift+w sleep 0.05 keydown shift sleep 0.4 key 1 keyup shift");
      } else {
        screen.type(text, 2ms);
      }
    });
    if (pause) {
      // A second stopped, with keys waiting and more coming.
      EXPECT_TRUE(im.server.wait_for("key", 100, 20s));
      kill(im.server.pid(), SIGSTOP);
      std::this_thread::sleep_for(1s);
      kill(im.server.pid(), SIGCONT);
    }
    typist.join();
    EXPECT_TRUE(im.program->wait_for_output(typed, 20s))
        << im.program->stdout_text() << im.program->stderr_text();
    kill(im.program->pid(), SIGTERM);
    ASSERT_EQ(im.program->wait_exit(20s), 0) << im.program->stderr_text();
    EXPECT_EQ(im.program->stdout_text(), typed + "exit\n");
    EXPECT_GE(im.server.times("back"), int(keys.size()));  // through the method
    EXPECT_EQ(im.program->stderr_text().find("did not answer"), std::string::npos)
        << im.program->stderr_text();
    EXPECT_TRUE(ostrafel::testing::clean(im.program->stderr_text())) << im.program->stderr_text();
  }
}

// Keys a method that answers later still holds when it ends, stopped meanwhile or not, type
// their characters once each, in the order typed, as without a method; none of them comes out
// again later, through a server started again.
TEST_F(DesktopX11Test, KeysAnEndedInputMethodHeldTypeOnceInOrder) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped, then killed" : "killed while keys wait");
    UnderInputMethod im(false, input_method_options(), 150ms);
    ASSERT_TRUE(im.started()) << (im.program ? im.program->stderr_text() : "no server");
    im.type("a b");
    ASSERT_TRUE(im.program->wait_for_output("char a\nchar b\n", 20s)) << im.program->stderr_text();
    if (stopped) kill(im.server.pid(), SIGSTOP);
    im.type("c d e f");
    im.server.end();
    ASSERT_TRUE(im.program->wait_for_output("char c\nchar d\nchar e\nchar f\n", 20s))
        << im.program->stdout_text() << im.program->stderr_text();
    ostrafel::testing::XimServer again("ostrafel", 150ms);
    ASSERT_TRUE(again.wait_for("ic", 1, 20s)) << im.program->stderr_text();
    im.type("g h");
    ASSERT_TRUE(im.program->wait_for_output("char g\nchar h\n", 20s)) << im.program->stderr_text();
    kill(im.program->pid(), SIGTERM);
    ASSERT_EQ(im.program->wait_exit(20s), 0) << im.program->stderr_text();
    EXPECT_EQ(im.program->stdout_text(),
              "frame\nchar a\nchar b\nchar c\nchar d\nchar e\nchar f\nchar g\nchar h\nexit\n");
    EXPECT_GE(again.times("back"), 2);  // through the method
    EXPECT_TRUE(ostrafel::testing::clean(im.program->stderr_text())) << im.program->stderr_text();
  }
}

}  // namespace
