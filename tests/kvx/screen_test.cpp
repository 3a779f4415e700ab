// The Lua application screen headless: launch failures, frames, the coroutine scan, restart and
// exit, the callbacks' lookup, the close question and the host state's availability.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "kvx/api/registration.hpp"
#include "kvx/callbacks.hpp"
#include "kvx/script.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

using testing::HarnessOptions;
using testing::KvxHarness;

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Collapses a start into one string, "started" or the failure's message, so a case can compare
// either.
std::string start_error(KvxHarness& h) {
  auto r = h.start();
  return r ? std::string("started") : r.error().message();
}

// A harness whose Launch.lua sets a main object with empty OnInit and OnFrame, then runs `more`.
void write_app(KvxHarness& h, const std::string& more) {
  // Because `more` runs after SetMainObject, methods it later defines on Main are still called, as
  // the frame tests rely on.
  h.write("Launch.lua",
          "Main = { OnInit = function() end, OnFrame = function() end }\n"
          "SetMainObject(Main)\n" +
              more);
}

// TestQuad(r): pushes one quad of colour r into the frame's draw list, for frames that draw
// without the drawing API.
int test_quad(lua_State* L) {
  auto color = static_cast<std::uint32_t>(luaL_checkinteger(L, 1));
  {
    // try_borrow_mut comes back empty when the host state is missing or already borrowed, and the
    // function then raises a Lua error rather than touching it.
    auto host = try_borrow_mut<HostState>(L);
    if (!host) return luaL_error(L, "no host");
    (*host)->draw_list.color = color;
    (*host)->draw_list.push_quad(batcher::ClipRect{0, 0, 10, 10}, std::nullopt, std::nullopt, 0);
  }
  // The inner block has released the borrow by now, and TestQuad returns no values to Lua.
  return 0;
}

HarnessOptions with_test_quad(HarnessOptions o = {}) {
  // before_api runs before the host API is registered, so TestQuad exists as a global in each
  // state the harness builds. An empty Result means success.
  o.before_api = [](lua_State* L) -> Result<> {
    lua_register(L, "TestQuad", test_quad);
    return {};
  };
  return o;
}

TEST(KvxLaunch, FailuresLeaveNoScreen) {
  struct Case {
    const char* launch;              // nullptr: no Launch.lua at all
    std::vector<std::string> parts;  // "{folder}" stands for the application's folder
    bool exact;
  };
  // Without SetMainObject the main object is nil, hence the table conversion error. An OnInit that
  // raises fails the start with the runtime error and its traceback.
  const Case cases[] = {
      {nullptr, {"Cannot read {folder}/Launch.lua: No such file or directory (os error 2)"}, true},
      {"x = 1\n", {"error converting Lua nil to table"}, true},
      {"SetMainObject({})\n", {"Callback 'OnInit' not found"}, true},
      {"local a = 1\nlocal b = 2\nlocal c = = 3\n", {"syntax error: ", "Launch.lua:3:"}, false},
      {"SetMainObject({ OnInit = function() error('x') end })\n",
       {"runtime error: ", ": x\n", "stack traceback:"},
       false},
  };
  for (const auto& c : cases) {
    KvxHarness h;
    if (c.launch) h.write("Launch.lua", c.launch);
    std::string e = start_error(h);
    std::vector<std::string> parts = c.parts;
    for (std::string& p : parts)
      if (auto at = p.find("{folder}"); at != std::string::npos)
        p.replace(at, 8, h.folder().string());
    // Exact cases match the whole message. The others must start with the first part and contain
    // every part.
    if (c.exact) EXPECT_EQ(e, parts[0]);
    for (const auto& p : parts) EXPECT_TRUE(contains(e, p)) << e;
    if (!c.exact) EXPECT_TRUE(e.starts_with(parts[0])) << e;
    // A failed start never leaves a screen behind.
    EXPECT_FALSE(h.screen);
  }
}

// The program's folder has no harness of its own (it is where the test program lies): its
// check is the script folder's, by name.
TEST(KvxLaunch, FolderNamesMustBeUtf8AndTheBadBytesAreShown) {
  struct Case {
    const char* folder;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"/opt/caf\xc3\xa9", nullptr},
      {"", nullptr},
      {"/opt/caf\xe9", "Program folder /opt/caf\\xE9 is not valid UTF-8"},
      {"/\xff\xfe/ok/\xc3", "Program folder /\\xFF\\xFE/ok/\\xC3 is not valid UTF-8"},
      {"/a\xe2\x82/b", "Program folder /a\\xE2\\x82/b is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Rejected bytes are shown as \x escapes in upper-case hex after the label, while the readable
    // parts of the path stay as they are.
    auto r = check_folder_name("Program folder", c.folder);
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(KvxLaunch, SetMainObjectTakesOnlyATable) {
  KvxHarness h;
  // The pcall catches the raised argument error and keeps its text in Message for reading after
  // the start.
  write_app(h,
            "local ok, e = pcall(SetMainObject, 5)\nMessage = tostring(e)\nSetMainObject(Main)\n");
  ASSERT_TRUE(h.start());
  std::string m = h.run("return Message");
  // The message continues past a newline, so only its start is compared.
  EXPECT_TRUE(m.starts_with("ok: bad argument #1: error converting Lua integer to table\n")) << m;
}

TEST(KvxLaunch, TheScriptFolderIsCurrentAndArgHoldsTheImportUrl) {
  KvxHarness h;
  write_app(h, "");
  HarnessOptions o;
  // The import URL becomes arg[1]. Without one, arg is an empty table, as the second harness
  // shows.
  o.import_url = "kvx://kvxbin/abc";
  ASSERT_TRUE(h.start(o));
  EXPECT_EQ(h.run("return #arg, arg[1]"), "ok: 1 kvx://kvxbin/abc");
  // The working directory is the canonical script folder, and package.path searches its lua
  // subfolder.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(h.folder()));
  EXPECT_TRUE(contains(h.run("return package.path"), (h.folder() / "lua/?.lua").string()));

  KvxHarness plain;
  write_app(plain, "");
  ASSERT_TRUE(plain.start());
  EXPECT_EQ(plain.run("return type(arg), #arg"), "ok: table 0");
}

TEST(KvxLaunch, DroppingTheScreenCollectsInProtectedMode) {
  KvxHarness h;
  write_app(
      h,
      "do local p = newproxy(true)\n"
      "  getmetatable(p).__gc = function() ConPrintf('finalised') error('in a finaliser') end\n"
      "end\n");
  ASSERT_TRUE(h.start());
  // Dropping the screen closes the state. The finaliser prints and then raises, and its error ends
  // up in the harness's error list.
  h.screen.reset();
  EXPECT_EQ(h.take_output(), "finalised\n");
  // Unprotected, the finaliser's error would have ended the program.
  auto errors = h.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(contains(errors[0], "in a finaliser")) << errors[0];
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(KvxFrame, ViewportAndScaleFollowTheDpiOverride) {
  KvxHarness h;
  write_app(h, "");
  ASSERT_TRUE(h.start());
  // With a 1.5 override, a 1920 by 1080 window gives a 1280 by 720 viewport, each side divided by
  // the scale.
  borrow_mut<HostState>(h.L())->window.dpi_override = 1.5f;
  ASSERT_TRUE(h.send(screen::ev::Resized{1920, 1080}));
  auto f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->scale, 1.5f);
  auto host = borrow<HostState>(h.L());
  EXPECT_EQ(host->draw_list.viewport.x0, 0.0f);
  EXPECT_EQ(host->draw_list.viewport.y0, 0.0f);
  EXPECT_EQ(host->draw_list.viewport.x1, 1280.0f);
  EXPECT_EQ(host->draw_list.viewport.y1, 720.0f);
}

TEST(KvxFrame, UnchangedComparesWithTheLastCompletedFrame) {
  KvxHarness h;
  write_app(
      h,
      "Color = 1\n"
      "function Main:OnFrame() TestQuad(Color) if Fail then error('drawn, then failed') end end\n");
  ASSERT_TRUE(h.start(with_test_quad()));
  auto first = h.frame();
  ASSERT_TRUE(first);
  // The screen keeps the hash of the last frame that completed. The first frame is compared with 0
  // and so counts as changed.
  EXPECT_EQ(h.screen->last_frame_hash, borrow<HostState>(h.L())->draw_list.frame_hash());
  EXPECT_FALSE(first->unchanged);  // compared with 0
  EXPECT_EQ(first->items.size(), 1u);
  auto second = h.frame();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->unchanged);

  std::uint64_t kept = h.screen->last_frame_hash;
  h.run("Color = 2 Fail = true");
  auto failed = h.frame();
  // This frame draws a quad of colour 2 before raising. Its hash is not kept, so the next frame
  // with colour 1 still matches the first.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(contains(failed.error().message(), "drawn, then failed"));
  EXPECT_EQ(h.screen->last_frame_hash, kept);
  h.run("Color = 1 Fail = false");
  auto again = h.frame();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  h.run("Color = 3");
  EXPECT_FALSE(h.frame()->unchanged);
}

TEST(KvxFrame, CoroutineScanKeepsFramesComingOnlyForALiveListedCoroutine) {
  struct Case {
    const char* setup;
    bool wants_redraw;
  };
  // Only a table returned by coroutine._list whose keys are coroutines still suspended counts, and
  // the value under the key does not matter. A finished or failed coroutine, a list with the
  // coroutine as a value, a table instead of a function, a raising or missing list, or a broken
  // coroutine global all give no redraw.
  const Case cases[] = {
      {"local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)\n"
       "coroutine._list = function() return { [co] = true } end",
       true},
      {"local co = coroutine.create(function() end)\n"
       "coroutine._list = function() return { [co] = false } end",
       true},
      {"local co = coroutine.create(function() end) coroutine.resume(co)\n"
       "coroutine._list = function() return { [co] = true } end",
       false},
      {"local co = coroutine.create(function() error('e') end) coroutine.resume(co)\n"
       "coroutine._list = function() return { [co] = true } end",
       false},
      {"local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)\n"
       "coroutine._list = function() return { co } end",
       false},
      {"local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)\n"
       "coroutine._list = { [co] = true }",
       false},
      {"coroutine._list = function() error('boom') end", false},
      {"coroutine._list = function() return nil end", false},
      {"coroutine = 5", false},
      {"coroutine = setmetatable({}, { __index = function() error('boom') end })", false},
      {"", false},
  };
  for (const auto& c : cases) {
    KvxHarness h;
    write_app(h, c.setup);
    HarnessOptions o;
    // Unfocused and with the cursor outside, only the coroutine scan can ask for another frame.
    o.focused = false;
    o.cursor_inside = false;
    ASSERT_TRUE(h.start(o)) << c.setup;
    auto f = h.frame();
    ASSERT_TRUE(f) << c.setup;
    EXPECT_EQ(f->wants_redraw, c.wants_redraw) << c.setup;
    // Errors raised during the scan are swallowed, not recorded.
    EXPECT_TRUE(h.errors().empty()) << c.setup;
  }
}

TEST(KvxFrame, FocusOrCursorInsideWantsMoreFrames) {
  for (bool focused : {false, true}) {
    for (bool inside : {false, true}) {
      KvxHarness h;
      write_app(h, "");
      HarnessOptions o;
      o.focused = focused;
      o.cursor_inside = inside;
      ASSERT_TRUE(h.start(o));
      // With no coroutine list, focus or the cursor inside the window is enough on its own.
      EXPECT_EQ(h.frame()->wants_redraw, focused || inside);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Restart and exit

TEST(KvxRestart, ExitAndRestartInOneFrameRelaunchThenExit) {
  KvxHarness h;
  write_app(h,
            "function Main:OnInit() ConPrintf('init %s', tostring(IsKeyDown('ctrl'))) end\n"
            "function Main:OnFrame() Exit() Restart() end\n"
            "function Main:OnKeyDown() end\n");
  HarnessOptions o;
  o.import_url = "kvx://kvxbin/x";
  ASSERT_TRUE(h.start(o));
  ASSERT_TRUE(h.send(screen::ev::KeyDown{screen::LogicalKey::named(screen::named_key::Control)}));
  h.run("Global = 1");
  auto none = h.poll();
  ASSERT_TRUE(none);
  // Exit and Restart are only requests: nothing happens until the frame that makes them and the
  // poll after it.
  EXPECT_EQ(*none, screen::transition::None);
  ASSERT_TRUE(h.frame());
  auto t = h.poll();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, screen::transition::Exit);
  // The poll relaunched first, running OnInit again with Control now down, and then answered Exit.
  EXPECT_EQ(h.take_output(), "init false\ninit true\n");
  // The new state lost the global set before but kept the import URL in arg.
  EXPECT_EQ(h.run("return Global, arg[1], #arg"), "ok: nil kvx://kvxbin/x 1");
  // The restart request is cleared once the relaunch is done.
  EXPECT_FALSE(borrow<HostState>(h.L())->restart_requested);
  // The exit request stays.
  EXPECT_EQ(*h.poll(), screen::transition::Exit);
}

TEST(KvxRestart, ABrokenLaunchFailsThePollAndTheScreenLivesOn) {
  KvxHarness h;
  write_app(h, "function Main:OnKeyDown() end\nfunction Main:OnFrame() Restart() end\n");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.frame());
  h.write("Launch.lua", "this is not lua\n");
  // The relaunch runs the broken Launch.lua, and the poll reports its syntax error.
  auto t = h.poll();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("syntax error: ")) << t.error().message();
  auto key = h.send(screen::ev::KeyDown{screen::LogicalKey::character("a")});
  ASSERT_FALSE(key);
  // Afterwards no main object is set, so a key event fails on the table conversion, while a cursor
  // move still succeeds.
  EXPECT_EQ(key.error().message(), "error converting Lua nil to table");
  EXPECT_TRUE(h.send(screen::ev::CursorMoved{3, 4}));
  h.screen.reset();
}

TEST(KvxRestart, AStateThatCannotBeBuiltLeavesTheOldOneItsHostState) {
  KvxHarness h;
  write_app(h,
            "function Main:OnKeyDown(k) ConPrintf('KD:%s:%s', k, tostring(IsKeyDown(k))) end\n"
            "function Main:OnFrame() Restart() end\n"
            "setmetatable({}, { __gc = function() end })\n");
  int builds = 0;
  HarnessOptions o;
  o.before_api = [&builds](lua_State*) -> Result<> {
    // The first build passes and every later one fails, so the restart cannot build its state.
    if (++builds > 1) return fail("no room for a new state");
    return {};
  };
  ASSERT_TRUE(h.start(o));
  ASSERT_TRUE(h.frame());
  auto t = h.poll();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "no room for a new state");
  ASSERT_TRUE(h.send(screen::ev::KeyDown{screen::LogicalKey::named(screen::named_key::Enter)}));
  // The old state still runs with its host state: Enter reaches OnKeyDown as "RETURN" and shows as
  // down.
  EXPECT_EQ(h.take_output(), "KD:RETURN:true\n");
  ASSERT_TRUE(h.frame());
  // After the next frame, which calls Restart again, the request is set.
  EXPECT_TRUE(borrow<HostState>(h.L())->restart_requested);
  h.screen.reset();
}

// ---------------------------------------------------------------------------------------------
// Callbacks

TEST(KvxCallbacks, LookupOfTheMainObjectAndSingleFunctions) {
  struct Case {
    const char* launch;  // after `Log = {}`; must define OnInit somewhere
    const char* frame_log;
  };
  const Case cases[] = {
      // A method found through the main object's metatable, called with the object as self.
      {"local M = setmetatable({ name = 'm' }, { __index = { OnInit = function() end,\n"
       "  OnFrame = function(self) Log[#Log + 1] = self.name end } })\n"
       "SetMainObject(M)",
       "m"},
      // A function stored by name hides the method and gets no self.
      {"SetMainObject({ OnInit = function() end, OnFrame = function() Log[#Log + 1] = 'm' end })\n"
       "SetCallback('OnFrame', function(...) Log[#Log + 1] = 'f' .. select('#', ...) end)",
       "f0"},
      // SetMainObject starts over: the stored function is gone.
      {"SetMainObject({})\nSetCallback('OnFrame', function() Log[#Log + 1] = 'f' end)\n"
       "SetMainObject({ OnInit = function() end, OnFrame = function() Log[#Log + 1] = 'm' end })",
       "m"},
      // A non-function stored by name does not hide the method.
      {"SetMainObject({ OnInit = function() end, OnFrame = function() Log[#Log + 1] = 'm' end })\n"
       "SetCallback(1, function() end)\n"
       "pcall(SetCallback, 'OnFrame', 5)",
       "m"},
  };
  for (const auto& c : cases) {
    KvxHarness h;
    // Each case's callbacks append to the global Log, which is read back after one frame.
    h.write("Launch.lua", std::string("Log = {}\n") + c.launch + "\n");
    ASSERT_TRUE(h.start()) << c.launch;
    ASSERT_TRUE(h.frame()) << c.launch;
    EXPECT_EQ(h.run("return table.concat(Log, ',')"), std::string("ok: ") + c.frame_log)
        << c.launch;
  }
}

TEST(KvxCallbacks, GetAndSetCallback) {
  KvxHarness h;
  h.write("Launch.lua",
          "local ok, e = pcall(GetCallback, 'OnFrame') NoTable = tostring(e)\n"
          "ok, e = pcall(SetCallback, 'OnFrame', print) NoTable2 = tostring(e)\n"
          "SetMainObject({ OnInit = function() end, OnFrame = function() end })\n");
  ASSERT_TRUE(h.start());
  // Before SetMainObject, both GetCallback and SetCallback raise, since there is no main table
  // yet.
  EXPECT_TRUE(h.run("return NoTable").starts_with("ok: error converting Lua nil to table\n"));
  EXPECT_TRUE(h.run("return NoTable2").starts_with("ok: error converting Lua nil to table\n"));
  // An unset name answers nil. A number name is stored as its string, so 7 and '7' are the same
  // callback.
  EXPECT_EQ(h.run("return GetCallback('OnFrame')"), "ok: nil");
  EXPECT_EQ(h.run("SetCallback(7, print) return GetCallback('7') == print"), "ok: true");
  std::string e = h.run("SetCallback('OnChar')");
  // Leaving out the function raises an argument error for the second argument.
  EXPECT_TRUE(e.starts_with("err: bad argument #2: error converting Lua nil to function\n")) << e;
}

TEST(KvxCallbacks, MissingCallbacksFailTheirEventOrFrame) {
  KvxHarness h;
  h.write("Launch.lua", "SetMainObject({ OnInit = function() end })\n");
  ASSERT_TRUE(h.start());
  auto ch = h.send(screen::ev::Char{'a'});
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "Callback 'OnChar' not found");
  // The failed event is also recorded once in the harness's error list.
  EXPECT_EQ(h.errors(), std::vector<std::string>{"Callback 'OnChar' not found"});
  auto f = h.frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "Callback 'OnFrame' not found");
}

// A callback that overflows its stack fails its event or frame at once: the traceback of the
// overflow froze the program for seconds. The limit only catches that.
TEST(KvxCallbacks, AStackOverflowFailsItsCallbackAtOnce) {
  KvxHarness h;
  h.write("Launch.lua",
          "local function overflow() return 1 + overflow() end\n"
          "SetMainObject({ OnInit = function() end, OnFrame = overflow, OnKeyDown = overflow,\n"
          "  OnChar = overflow })\n");
  ASSERT_TRUE(h.start());
  // Turns a result into its error message, or "no error" when it succeeded.
  auto message = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  struct Case {
    const char* what;
    std::function<std::string()> call;  // the failure's message
  };
  const Case cases[] = {
      {"OnKeyDown",
       [&] { return message(h.send(screen::ev::KeyDown{screen::LogicalKey::character("a")})); }},
      {"OnChar", [&] { return message(h.send(screen::ev::Char{'a'})); }},
      {"OnFrame", [&] { return message(h.frame()); }},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string m = c.call();
    // Each failure must come back within two seconds and name the stack overflow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    EXPECT_TRUE(contains(m, "stack overflow")) << c.what << ": " << m;
  }
}

TEST(KvxClose, CanExitDecidesAndNeverTrapsTheUser) {
  struct Case {
    const char* can_exit;  // nullptr: no CanExit at all
    std::vector<bool> answers;
    std::size_t records;
  };
  // nil, false or no value refuses the close. Any other value, 0 and '' included, accepts it, as
  // does a missing CanExit. A CanExit that raises refuses once and records the error, and the next
  // request closes without a new record, so four requests give two refusals and two records.
  const Case cases[] = {
      {"function() end", {false, false}, 0},
      {"function() return nil end", {false}, 0},
      {"function() return false end", {false}, 0},
      {"function() return 0 end", {true}, 0},
      {"function() return '' end", {true}, 0},
      {nullptr, {true}, 0},
      {"function() error('no') end", {false, true}, 1},
      {"function() error('no') end", {false, true, false, true}, 2},
  };
  for (const auto& c : cases) {
    KvxHarness h;
    std::string launch =
        "Exits = 0\nMain = { OnInit = function() end, OnFrame = function() end,\n"
        "  OnExit = function() Exits = Exits + 1 end }\n";
    if (c.can_exit) launch += std::string("Main.CanExit = ") + c.can_exit + "\n";
    h.write("Launch.lua", launch + "SetMainObject(Main)\n");
    ASSERT_TRUE(h.start());
    int closes = 0;
    for (bool expected : c.answers) {
      bool closed = h.close_request();
      EXPECT_EQ(closed, expected) << (c.can_exit ? c.can_exit : "missing");
      closes += closed;
    }
    // OnExit runs once for each accepted close.
    EXPECT_EQ(h.run("return Exits"), "ok: " + std::to_string(closes));
    EXPECT_EQ(h.errors().size(), c.records);
  }
}

// ---------------------------------------------------------------------------------------------
// Host state and registration

TEST(KvxHostState, MissingOrBorrowedHostStateRaisesInsteadOfEndingTheProgram) {
  KvxHarness h;
  write_app(h, "");
  ASSERT_TRUE(h.start());
  {
    // While the host state is borrowed mutably here, each host call from Lua raises "host state is
    // not available" instead of ending the program.
    auto held = borrow_mut<HostState>(h.L());
    for (const char* call : {"GetCursorPos()", "IsKeyDown('a')", "Exit()", "LoadModule('x')"}) {
      std::string r = h.run(std::string("local ok, e = pcall(function() return ") + call +
                            " end) return ok, e");
      EXPECT_TRUE(r.starts_with("ok: false host state is not available\n")) << call << r;
    }
  }
  {
    auto shared = borrow<HostState>(h.L());
    // A shared borrow still lets GetCursorPos read the state, but Restart, which changes it,
    // raises.
    EXPECT_EQ(h.run("return GetCursorPos()"), "ok: 0 0");
    EXPECT_TRUE(
        h.run("return pcall(Restart)").starts_with("ok: false host state is not available"));
  }
  // A finaliser that runs inside an allocation of a callback finds the host state free.
  h.run(
      "Seen = nil; local p = newproxy(true); getmetatable(p).__gc = function() Seen = "
      "GetCursorPos() end; p = nil");
  ASSERT_TRUE(h.frame());
  // collectgarbage makes sure the proxy's finaliser has run before Seen is read.
  h.run("collectgarbage()");
  EXPECT_EQ(h.run("return Seen"), "ok: 0");
}

TEST(KvxRegistration, TheBuiltRowsAreSetInOrderAndNothingElse) {
  auto state = lua::State::open();
  ASSERT_TRUE(state);
  lua_State* L = state->get();
  ASSERT_EQ(
      luaL_dostring(L,
                    "Seen = {}\n"
                    "setmetatable(_G, { __newindex = function(t, k, v)\n"
                    "  rawset(Seen, #Seen + 1, k .. ':' .. type(v)) rawset(t, k, v) end })\n"),
      0);
  ASSERT_TRUE(api::register_host_api(L));
  // The metatable is removed first, and the joined record is left on the stack for the comparison
  // below.
  ASSERT_EQ(luaL_dostring(L, "setmetatable(_G, nil) return table.concat(Seen, ' ')"), 0);
  std::string expected;
  std::size_t rows = 0;
  for (const auto& row : api::host_api_rows()) {
    ++rows;
    EXPECT_NE(row.fn, nullptr) << row.name;
    if (!expected.empty()) expected += ' ';
    expected += std::string(row.name) + ":function";
  }
  // Registration sets exactly the 55 rows, each a function, in the rows' order and nothing else.
  EXPECT_EQ(rows, 55u);
  EXPECT_EQ(lua_tostring(L, -1), expected);
  // Rows this screen builds.
  for (const char* name : {"SetMainObject", "SetCallback", "GetCallback", "ConPrintf", "Exit",
                           "Restart", "Inflate", "Deflate", "GetCursorPos", "IsKeyDown", "PCall",
                           "LoadModule", "PLoadModule", "StripEscapes"})
    EXPECT_TRUE(contains(expected, std::string(name) + ":function")) << name;

  // A state built for a module gets none of the host functions.
  auto sub = new_module_state(".");
  ASSERT_TRUE(sub);
  for (const auto& row : api::host_api_rows()) {
    lua_getglobal(sub->get(), row.name);
    EXPECT_TRUE(lua_isnil(sub->get(), -1)) << row.name;
    lua_pop(sub->get(), 1);
  }
}

TEST(KvxConsole, ConPrintfFormatsWithTheGlobalStringFormat) {
  KvxHarness h;
  write_app(h, "");
  ASSERT_TRUE(h.start());
  // An empty "ok:" means the chunk returned nothing, and each ConPrintf writes one line.
  EXPECT_EQ(h.run("ConPrintf('%d', 3)"), "ok:");
  EXPECT_EQ(h.take_output(), "3\n");
  EXPECT_EQ(h.run("ConPrintf(12)"), "ok:");
  EXPECT_EQ(h.take_output(), "12\n");
  std::string e = h.run("ConPrintf('%d', 'x')");
  EXPECT_TRUE(e.starts_with("err: runtime error: ")) << e;
  EXPECT_TRUE(contains(e, "stack traceback:")) << e;
  e = h.run("ConPrintf()");
  EXPECT_TRUE(e.starts_with(
      "err: bad argument #1: error converting Lua nil to String (expected string or number)\n"))
      << e;
  // ConPrintf calls whatever string.format holds at the time, so replacing it changes the output.
  EXPECT_EQ(h.run("string.format = function(f, a) return f .. '/' .. a end ConPrintf('a', 'b')"),
            "ok:");
  EXPECT_EQ(h.take_output(), "a/b\n");
  e = h.run("string = nil ConPrintf('a')");
  // Without the string table the call raises and prints nothing.
  EXPECT_TRUE(e.starts_with("err: error converting Lua nil to table\n")) << e;
  EXPECT_EQ(h.take_output(), "");
}

TEST(KvxConsole, ExitWritesItsMessageAndAsksAtTheNextPoll) {
  KvxHarness h;
  write_app(h, "");
  ASSERT_TRUE(h.start());
  // Exit with no message or nil writes nothing. Strings and numbers are written as lines, and a
  // table raises.
  EXPECT_EQ(h.run("Exit() Exit(nil) return 1"), "ok: 1");
  EXPECT_EQ(h.take_output(), "");
  EXPECT_EQ(h.run("Exit('bye') Exit(5) return 2"), "ok: 2");
  EXPECT_EQ(h.take_output(), "bye\n5\n");
  EXPECT_TRUE(
      h.run("Exit({})").starts_with("err: bad argument #1: error converting Lua table to String"));
  // The calls above only asked, and the next poll answers Exit.
  EXPECT_EQ(*h.poll(), screen::transition::Exit);
}

}  // namespace
}  // namespace ostrafel::kvx
