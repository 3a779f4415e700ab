// The files, console, window and clipboard functions in a running Lua application: registered in
// the table, working on the screen's host state, and kept across a restart.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "kvx/api/registration.hpp"
#include "kvx/host_state.hpp"
#include "support/fake_url_opener.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

namespace fs = std::filesystem;
using testing::HarnessOptions;
using testing::KvxHarness;

// A minimal application with no-op callbacks, so each test drives the API only through run().
void write_app(KvxHarness& h) {
  h.write("Launch.lua",
          "Main = { OnInit = function() end, OnFrame = function() end }\nSetMainObject(Main)\n");
}

// Each name is looked up as a global and must be a function.
TEST(KvxFilesAndWindow, EveryRowIsAFunction) {
  KvxHarness h;
  write_app(h);
  ASSERT_TRUE(h.start());
  const char* names[] = {"GetUserPath",
                         "GetScriptPath",
                         "GetRuntimePath",
                         "GetWorkDir",
                         "SetWorkDir",
                         "MakeDir",
                         "RemoveDir",
                         "ConExecute",
                         "ConClear",
                         "ConPrintTable",
                         "GetTime",
                         "OpenURL",
                         "RenderInit",
                         "TakeScreenshot",
                         "NewFileSearch",
                         "Copy",
                         "Paste",
                         "SetCursorPos",
                         "ShowCursor",
                         "GetScreenSize",
                         "GetScreenScale",
                         "SetWindowTitle",
                         "SetForeground",
                         "SetDPIScaleOverridePercent",
                         "GetDPIScaleOverridePercent"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.run(std::string("return type(") + name + ")"), "ok: function");
  }
}

// GetWorkDir starts empty and echoes the argument as given, not a resolved path ('..'). A folder
// that does not exist is ignored silently. A relative path resolves against the process's current
// folder, which really changes: 'inner' works only because the process is already in sub. After
// Restart the process is back in the script folder, yet GetWorkDir still answers '..'.
TEST(KvxFilesAndWindow, WorkingFolderAndPaths) {
  KvxHarness h;
  write_app(h);
  fs::create_directories(h.folder() / "sub/inner");
  ASSERT_TRUE(h.start());
  auto folder = h.folder().string();
  EXPECT_EQ(h.run("return GetScriptPath()"), "ok: " + folder);
  EXPECT_EQ(h.run("return GetUserPath()"), "ok: " + folder + "/userdata");
  EXPECT_EQ(h.run("return GetWorkDir()"), "ok: ");
  EXPECT_EQ(h.run("SetWorkDir('missing') return GetWorkDir()"), "ok: ");
  EXPECT_EQ(h.run("SetWorkDir('sub') return GetWorkDir()"), "ok: sub");
  EXPECT_EQ(fs::current_path(), fs::canonical(h.folder() / "sub"));
  EXPECT_EQ(h.run("SetWorkDir('no/such') return GetWorkDir()"), "ok: sub");
  EXPECT_EQ(h.run("SetWorkDir('inner') return GetWorkDir()"), "ok: inner");
  EXPECT_EQ(h.run("SetWorkDir('..') return GetWorkDir()"), "ok: ..");
  EXPECT_EQ(h.run("Restart()"), "ok:");
  ASSERT_TRUE(h.poll());
  EXPECT_EQ(fs::current_path(), fs::canonical(h.folder()));
  EXPECT_EQ(h.run("return GetWorkDir()"), "ok: ..");
  // RemoveDir's second argument 0 is true in Lua, so 'made' goes with its child 'deep'.
  EXPECT_EQ(h.run("return type(MakeDir), MakeDir('made/deep'), RemoveDir('made', 0)"),
            "ok: function true true");
}

// The system would see each name only up to the zero byte, which is another, shorter path.
TEST(KvxFilesAndWindow, APathWithAZeroByteIsRefusedAndTouchesNothing) {
  KvxHarness h;
  write_app(h);
  h.write("victim/keep.txt", "x");
  h.write("mod.lua", "return 'the shorter name'");
  h.write("shown.png", "not an image either");
  fs::create_directories(h.folder() / "made");
  ASSERT_TRUE(h.start());
  struct Case {
    const char* code;
    const char* expected;  // the start of the answer
  };
  // Each function refuses in its own way: a nil-and-message answer, a message alone, a raised
  // error, or silence (SetWorkDir, and NewFileSearch's lone nil).
  const Case cases[] = {
      {"return RemoveDir('victim\\0-not-this', true)", "ok: nil file name contains a NUL byte"},
      {"return RemoveDir('made\\0')", "ok: nil file name contains a NUL byte"},
      {"return MakeDir('fresh\\0-suffix')", "ok: nil file name contains a NUL byte"},
      {"SetWorkDir('made\\0/elsewhere') return GetWorkDir()", "ok: "},
      {"return NewFileSearch('mod.lua\\0.txt')", "ok: nil"},
      {"return PLoadModule('mod.lua\\0.txt')", "ok: file name contains a NUL byte"},
      {"return LoadModule('mod.lua\\0.txt')",
       "err: file name contains a NUL byte\nstack traceback:"},
      {"return require('lzip').open('mod.lua\\0.zip')",
       "err: file name contains a NUL byte\nstack traceback:"},
      {"local h = NewImageHandle() return pcall(h.Load, h, 'shown.png\\0.dds')",
       "ok: false file name contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string answer = h.run(c.code);
    EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
    // The answers that are only a prefix must match in full, so nothing else may follow them.
    if (std::string_view(c.expected) == "ok: " || std::string_view(c.expected) == "ok: nil") {
      EXPECT_EQ(answer, c.expected);
    }
  }
  // Nothing on disk or in the process changed, and no error was logged.
  EXPECT_TRUE(fs::exists(h.folder() / "victim/keep.txt"));
  EXPECT_TRUE(fs::is_directory(h.folder() / "made"));
  EXPECT_FALSE(fs::exists(h.folder() / "fresh"));
  EXPECT_EQ(fs::current_path(), fs::canonical(h.folder()));
  EXPECT_THAT(h.errors(), ::testing::IsEmpty());
}

// Lua would get the name with U+FFFD in place of the byte E9, which names another folder: the
// user data would go to a new tree beside the real one.
TEST(KvxFilesAndWindow, AScriptFolderThatIsNotUtf8IsRefused) {
  // The outer harness only supplies a parent folder; the inner one runs in a child whose name
  // holds the Latin-1 byte.
  KvxHarness outer;
  const fs::path latin1 = outer.folder() / "caf\xe9";
  KvxHarness h(latin1);
  h.write("Launch.lua", "MakeDir(GetUserPath()) MakeDir(GetScriptPath() .. '/made')\n");
  auto started = h.start();
  ASSERT_FALSE(started);
  // The message shows the bad byte escaped as \xE9.
  EXPECT_EQ(started.error().message(),
            "Script folder " + outer.folder().string() + "/caf\\xE9 is not valid UTF-8");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outer.folder())) names.push_back(e.path().filename());
  // Only the child folder exists afterwards, and it has no userdata, so Launch.lua never ran.
  EXPECT_EQ(names, std::vector<std::string>{"caf\xe9"});
  EXPECT_FALSE(fs::exists(latin1 / "userdata"));
}

// With a 200% override, GetScreenSize counts logical units (400 x 300) unless RenderInit received
// 'DPI_AWARE', matched case-sensitively, in which case it counts pixels (800 x 600). A call that
// raises keeps the flag, and a call without the flag clears it.
TEST(KvxFilesAndWindow, RenderInitDecidesWhatTheScreenSizeCounts) {
  KvxHarness h;
  write_app(h);
  ASSERT_TRUE(h.start());
  h.run("SetDPIScaleOverridePercent(200)");
  EXPECT_EQ(h.run("return GetScreenSize()"), "ok: 400 300");
  EXPECT_EQ(h.run("RenderInit('DPI_AWARE', 'x') return GetScreenSize()"), "ok: 800 600");
  EXPECT_EQ(h.run("return GetScreenScale()"), "ok: 2");
  EXPECT_THAT(
      h.run("RenderInit('a', nil)"),
      ::testing::StartsWith("err: error converting Lua nil to String (expected string or number)"));
  EXPECT_EQ(h.run("return GetScreenSize()"), "ok: 800 600");
  EXPECT_EQ(h.run("RenderInit('dpi_aware') return GetScreenSize()"), "ok: 400 300");
  EXPECT_EQ(h.run("RenderInit('DPI_AWARE') RenderInit() return GetScreenSize()"), "ok: 400 300");
  // The override and the flag belong to the host record, which a restart keeps.
  h.run("RenderInit('DPI_AWARE') Restart()");
  ASSERT_TRUE(h.poll());
  EXPECT_EQ(h.run("return GetScreenSize()"), "ok: 800 600");
  EXPECT_EQ(h.run("return GetDPIScaleOverridePercent()"), "ok: 200");
}

TEST(KvxFilesAndWindow, OpenUrlAnswersOnlyOnFailure) {
  KvxHarness h;
  write_app(h);
  ASSERT_TRUE(h.start());
  auto opener = std::make_shared<ostrafel::testing::FakeUrlOpener>();
  borrow_mut<HostState>(h.L())->url_opener = opener;
  // Success returns no values at all, as select('#') shows.
  EXPECT_EQ(h.run("return select('#', OpenURL('kvx://kvxbin/1'))"), "ok: 0");
  opener->fails = true;
  // A number argument reaches the opener converted to the string "5".
  EXPECT_EQ(h.run("return OpenURL(5)"), "ok: Unable to open url!");
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"kvx://kvxbin/1", "5"}));
  EXPECT_THAT(h.run("OpenURL()"), ::testing::StartsWith("err: bad argument #1"));
}

TEST(KvxFilesAndWindow, OpenUrlWithoutAnyHandlerOnThePath) {
  KvxHarness h;
  write_app(h);
  ASSERT_TRUE(h.start());
  // The system's opener, which the harness otherwise replaces with its fake.
  borrow_mut<HostState>(h.L())->url_opener = std::make_shared<ostrafel::platform::SpawnUrlOpener>();
  // PATH is restored before the assertion, so a failure cannot leave later tests with a broken
  // PATH.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (h.folder() / "nothing here").c_str(), 1);
  auto answer = h.run("return OpenURL('https://example.invalid/')");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(answer, "ok: Unable to open url!");
}

// Before a window is attached, the size is 0 0, the scale is 1 and the clipboard drops copies.
// Title and cursor calls are remembered and replayed once the window attaches, the title only in
// its last value. The early SetForeground is not replayed, so the count stays at the one later
// call.
TEST(KvxFilesAndWindow, BeforeTheWindowComes) {
  KvxHarness h;
  write_app(h);
  HarnessOptions options;
  options.attach_window = false;
  ASSERT_TRUE(h.start(options));
  EXPECT_EQ(h.run("return GetScreenSize()"), "ok: 0 0");
  EXPECT_EQ(h.run("return GetScreenScale()"), "ok: 1");
  EXPECT_EQ(h.run("Copy('dropped') return Paste()"), "ok: nil");
  EXPECT_EQ(
      h.run("SetWindowTitle('early') SetWindowTitle('later') ShowCursor(false) SetForeground()"),
      "ok:");
  h.screen->attach_window(h.window);
  EXPECT_EQ(h.window->titles, std::vector<std::string>{"later"});
  EXPECT_EQ(h.window->cursor_visibility, std::vector<bool>{false});
  EXPECT_EQ(h.run("return GetScreenSize()"), "ok: 800 600");
  EXPECT_EQ(h.run("return Paste()"), "ok: nil");
  EXPECT_EQ(h.run("Copy('kept') return Paste()"), "ok: kept");
  EXPECT_EQ(h.run("SetWindowTitle('now') SetForeground()"), "ok:");
  EXPECT_EQ(h.window->titles, (std::vector<std::string>{"later", "now"}));
  EXPECT_EQ(h.window->foreground_calls, 1);
}

// SetCursorPos takes logical units and moves the window in pixels: (100, 50) at 150% becomes (150,
// 75). GetCursorPos answers the set position at once, and malformed calls are ignored without
// moving the cursor.
TEST(KvxFilesAndWindow, SetCursorPosAnswersGetCursorPosAtOnce) {
  KvxHarness h;
  write_app(h);
  ASSERT_TRUE(h.start());
  h.run("SetDPIScaleOverridePercent(150)");
  EXPECT_EQ(h.run("SetCursorPos(100, 50) return GetCursorPos()"), "ok: 100 50");
  EXPECT_EQ(h.window->cursor_moves, (std::vector<std::pair<double, double>>{{150.0, 75.0}}));
  EXPECT_EQ(h.run("SetCursorPos('x', 1) SetCursorPos() return GetCursorPos()"), "ok: 100 50");
  EXPECT_EQ(h.window->cursor_moves.size(), 1u);
}

}  // namespace
}  // namespace ostrafel::kvx
