// The program started as `ostrafel vrx1` in a copy of the example application, under a private X
// server and drawn by lavapipe: its window, keys typed with XTEST reaching the application in
// order, a close request refused once, Escape, a failing frame, and pastes from clipboard owners
// that fail; and in copies of the runner's applications that look at the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/program.hpp"
#include "support/selection_owner.hpp"
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrafel::testing::Program;
using ostrafel::testing::ProgramOptions;

class KvxX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(ostrafel::testing::kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  }
  static ProgramOptions example(std::function<void(const fs::path&)> prepare = {}) {
    ProgramOptions o;
    o.args = {"vrx1"};
    o.copy_from = OSTRAFEL_EXAMPLE_APP;
    o.prepare = std::move(prepare);
    return o;
  }
  // The program's window once it has appeared, and the first frame drawn.
  static std::optional<Window> window_of(const Program& program) {
    ostrafel::testing::X11Client x;
    if (!x) return std::nullopt;
    auto w = x.wait_for_window("Kelvane 1", 15s);
    if (w && !program.wait_for_output("init example\n", 10s)) return std::nullopt;
    return w;
  }
};

TEST_F(KvxX11Test, KeysReachTheApplicationAndCloseIsRefusedOnce) {
  Program program(example());
  auto window = window_of(program);
  ASSERT_TRUE(window) << "no window titled Kelvane 1\n" << program.stderr_text();
  {
    ostrafel::testing::Screen screen(*window);
    screen.key("a");
    screen.key("Return");
    screen.key("shift+b");
  }
  const std::string keys =
      "KD:a:false\nCH:a\nKU:a\nKD:RETURN:false\nCH:\r\nKU:RETURN\nKD:SHIFT:false\nKD:B:false\nCH:"
      "B\n";
  EXPECT_TRUE(program.wait_for_output(keys, 10s)) << program.stdout_text();

  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  x.send_delete(*window);
  EXPECT_TRUE(program.wait_for_output("close 1\n", 10s)) << program.stdout_text();
  EXPECT_TRUE(program.runs_for(300ms)) << "the first close request ended the program";
  x.send_delete(*window);
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "the second close request did not end the program\n"
                      << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  std::string out = program.stdout_text();
  EXPECT_NE(out.find("close 1\nclose 2\nexit\n"), std::string::npos) << out;
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

TEST_F(KvxX11Test, EscapeExitsWithStatusZero) {
  Program program(example());
  auto window = window_of(program);
  ASSERT_TRUE(window) << program.stderr_text();
  ostrafel::testing::Screen(*window).key("Escape");
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "Escape did not end the program\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_NE(program.stdout_text().find("KD:ESCAPE:false\nescape\n"), std::string::npos)
      << program.stdout_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

TEST_F(KvxX11Test, ARaisingFrameEndsWithStatusOne) {
  Program program(example([](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua", std::ios::app)
        << "function Main:OnFrame() error('the frame broke') end\n";
  }));
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << program.stderr_text();
  EXPECT_EQ(*status, 1);
  std::string err = program.stderr_text();
  EXPECT_NE(err.find("the frame broke"), std::string::npos) << err;
  // The Lua error's own "runtime error" once; a sanitizer report would add another.
  EXPECT_EQ(err.find("runtime error"), err.rfind("runtime error")) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// A one-frame application that draws ends with status 0 with the leak checker on in the
// sanitizer build: what the Vulkan driver keeps until it is unloaded is not a leak of ours.
TEST_F(KvxX11Test, AOneFrameApplicationEndsWithStatusZeroUnderTheLeakChecker) {
  ProgramOptions options;
  options.args = {"vrx1"};
  options.prepare = [](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua")
        << "local Main = {}\n"
           "function Main:OnInit() end\n"
           "function Main:OnFrame() DrawImage(nil, 10, 10, 64, 64) ConPrintf('frame') Exit() end\n"
           "function Main:OnExit() ConPrintf('exit') end\n"
           "SetMainObject(Main)\n";
  };
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  options.env = {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=1"}};
  Program program(options);
  auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_EQ(program.stdout_text(), "frame\nexit\n") << program.stderr_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

// The runner's applications of the process's set-up end in the program as there: a write to a
// pipe without a reader fails with EPIPE and children start with SIGPIPE at its default; an end
// signal the application sends itself runs OnExit, and the status is 0.
TEST_F(KvxX11Test, ProcessApplicationsEndAsInTheRunner) {
  struct Case {
    const char* app;
    const char* output;
  };
  for (const Case& c : {Case{"broken_pipe",
                             "write to a pipe without a reader: -1, errno 32\n"
                             "children start with SIGPIPE at its default\n"},
                        Case{"ends_on_a_signal", "sending SIGTERM\nexit after 2 frames\n"}}) {
    SCOPED_TRACE(c.app);
    ProgramOptions options;
    options.args = {"vrx1"};
    options.copy_from = fs::path(OSTRAFEL_TEST_APPS) / c.app;
    Program program(options);
    auto status = program.wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
    EXPECT_EQ(*status, 0) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), c.output) << program.stderr_text();
    EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
  }
}

// Seventeen megabytes of title and of clipboard text are more than the X server takes in one
// request. The title is cut to what a window can carry; the copy is refused and the clipboard keeps
// the text before it, which another client reads; the program runs on and ends normally.
TEST_F(KvxX11Test, HugeTitleAndClipboardTextLeaveTheProgramRunning) {
  ProgramOptions options;
  options.args = {"vrx1"};
  options.prepare = [](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua") << R"(
local Main = { frames = 0 }
function Main:OnInit() end
function Main:OnFrame()
  self.frames = self.frames + 1
  if self.frames == 1 then
    Copy("kept")
    Copy(string.rep("C", 17e6))
    SetWindowTitle(string.rep("T", 17e6))
    ConPrintf("set")
  end
end
function Main:OnKeyDown(key)
  if key == "ESCAPE" then Exit() end
end
function Main:OnExit() ConPrintf("exit") end
SetMainObject(Main)
)";
  };
  Program program(options);
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window(std::string(64 * 1024, 'T'), 20s);
  ASSERT_TRUE(window) << "no window with the cut title\n" << program.stderr_text();
  ASSERT_TRUE(program.wait_for_output("set\n", 10s)) << program.stderr_text();
  EXPECT_EQ(ostrafel::testing::read_while("timeout 60 xclip -o -selection clipboard",
                                          [] { std::this_thread::sleep_for(20ms); }),
            "kept");
  EXPECT_TRUE(program.runs_for(300ms)) << "the program ended\n" << program.stderr_text();
  x.focus(*window);
  std::this_thread::sleep_for(200ms);
  ostrafel::testing::Screen(*window).key("Escape");
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << "Escape did not end the program\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_TRUE(program.stdout_text().ends_with("set\nexit\n")) << program.stdout_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

// Paste from owners that never answer, disconnect, or stall in the middle of a transfer: each
// gives nil within the read's patience and the next frame runs; a Latin-1 text arrives as UTF-8.
TEST_F(KvxX11Test, PasteFromFailingOwnersLetsTheNextFrameRun) {
  using ostrafel::testing::OwnerScript;
  ProgramOptions options;
  options.args = {"vrx1"};
  options.prepare = [](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua") << R"(
local Main = { pastes = 0 }
function Main:OnInit() ConPrintf("init") end
function Main:OnFrame()
  if self.pasted then ConPrintf("next frame") self.pasted = nil end
end
function Main:OnKeyDown(key)
  if key == "p" then
    self.pastes = self.pastes + 1
    ConPrintf("paste " .. self.pastes .. ":" .. tostring(Paste()))
    self.pasted = true
  elseif key == "ESCAPE" then Exit() end
end
function Main:OnExit() ConPrintf("exit") end
SetMainObject(Main)
)";
  };
  struct Case {
    OwnerScript owner;
    std::string pasted;
  };
  const Case cases[] = {
      {{.answer = OwnerScript::Answer::Silent}, "nil"},
      {{.answer = OwnerScript::Answer::DisconnectOnRequest}, "nil"},
      {{.text = "stalled", .piece = 2, .then = OwnerScript::Then::Stall, .pieces = 1}, "nil"},
      {{.type = "STRING", .text = "caf\xE9 \xA9 ok"}, "caf\xC3\xA9 \xC2\xA9 ok"},
  };
  Program program(options);
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window("Kelvane 1", 20s);
  ASSERT_TRUE(window) << "no window titled Kelvane 1\n" << program.stderr_text();
  ASSERT_TRUE(program.wait_for_output("init\n", 10s)) << program.stderr_text();
  x.focus(*window);
  std::this_thread::sleep_for(200ms);
  ostrafel::testing::Screen screen(*window);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    ostrafel::testing::SelectionOwner owner(c.owner);
    ASSERT_TRUE(owner.ready());
    screen.key("p");
    std::string want = "paste " + std::to_string(++n) + ":" + c.pasted + "\nnext frame\n";
    ASSERT_TRUE(program.wait_for_output(want, 20s)) << program.stdout_text() << "\n"
                                                    << program.stderr_text();
  }
  screen.key("Escape");
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << "Escape did not end the program\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_TRUE(program.stdout_text().ends_with("next frame\nexit\n")) << program.stdout_text();
  EXPECT_TRUE(ostrafel::testing::clean(program.stderr_text())) << program.stderr_text();
}

// Steady frames on lavapipe, a busy frame under a moving semi-transparent panel of text in a
// window of 1000 x 700, fault in no fresh pages on any thread of the program: what the device's
// queue thread frees each frame (megabytes) stays with the process for the next. With glibc's own
// thresholds it went back at every free, and the next frame faulted some 2,000 pages in again.
TEST_F(KvxX11Test, SteadyFramesFaultInNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
#endif
  ProgramOptions options;
  options.args = {"vrx1"};
  options.prepare = [](const fs::path& folder) {
    std::ofstream(folder / "Launch.lua") << R"lua(
-- Keeps frames coming while no window has the focus: a live coroutine in coroutine._list.
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local WARMUP, COUNTED = 30, 30
local frame, faults = 0, nil
-- The process's minor page faults so far, every thread's: the tenth field of /proc/self/stat.
local function minor_faults()
  local f = io.open("/proc/self/stat")
  local text = f:read("*a")
  f:close()
  local k = 0
  for word in text:match(".*%)(.*)"):gmatch("%S+") do
    k = k + 1
    if k == 8 then return tonumber(word) end
  end
end
local Main = {}
function Main:OnInit() SetWindowTitle("Steady frames") end
function Main:OnFrame()
  local w, h = GetScreenSize()
  if frame == 0 and (w ~= 1000 or h ~= 700) then return end
  frame = frame + 1
  for i = 0, 2999 do
    SetDrawColor(i % 3 / 2, i % 5 / 4, i % 7 / 6)
    DrawImage(nil, i % 60 * 16, math.floor(i / 60) * 14, 14, 12)
  end
  SetDrawColor(1, 1, 1)
  for i = 0, 599 do
    DrawString(i % 12 * 82, math.floor(i / 12) * 14, "LEFT", 12, "VAR",
               "^xFFFFFFNode " .. i .. " ^x40FF80" .. i % 97 .. "/s")
  end
  local x, y = frame % 30 * 10, frame % 20 * 10
  SetDrawColor(0.1, 0.1, 0.2, 0.8)
  DrawImage(nil, x, y, 600, 400)
  SetDrawColor(1, 1, 1)
  for i = 0, 39 do
    DrawString(x + math.floor(i / 20) * 300 + 10, y + i % 20 * 19 + 8, "LEFT", 14, "VAR",
               "Recipe " .. i .. ": " .. i * 13 % 97 .. " items/min")
  end
  if frame == WARMUP then faults = minor_faults() end
  if frame == WARMUP + COUNTED then
    ConPrintf("faults per frame %d", math.floor((minor_faults() - faults) / COUNTED))
    Exit()
  end
end
function Main:OnExit() end
SetMainObject(Main)
)lua";
  };
  Program program(options);
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window("Steady frames", 20s);
  ASSERT_TRUE(window) << "no window\n" << program.stderr_text();
  ASSERT_EQ(std::system(("xdotool windowsize " + std::to_string(*window) + " 1000 700").c_str()),
            0);
  auto status = program.wait_exit(120s);
  ASSERT_TRUE(status) << "the program did not end\n" << program.stderr_text();
  ASSERT_EQ(*status, 0) << program.stderr_text();
  const std::string out = program.stdout_text();
  const auto at = out.find("faults per frame ");
  ASSERT_NE(at, std::string::npos) << out << program.stderr_text();
  EXPECT_LT(std::stol(out.substr(at + 17)), 50) << out;
}
}  // namespace
