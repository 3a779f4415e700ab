/*
 * Drives the application object over fakes. A Rig builds the object with a FakeScreen as its start
 * screen, service lambdas that record what they build and can be told to fail, and a FakeLoop in
 * place of the event loop. Each test calls resumed, start_game, send_event, set_screen or
 * window_event. It then checks the shared journal of screen calls, the captured error log, the
 * loop's exit and redraw requests, and the window titles. Table tests build a fresh Rig for each
 * row, so no state carries between rows. The last tests use the real default services and the icon
 * decoder.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <cmath>

#include "app/fakes.hpp"
#include "app/icon.hpp"
#include "support/time_limit.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace {

namespace transition = screen::transition;
using screen::testing::FakeScreen;
using testing::FakeLoop;
namespace fs = std::filesystem;

// An application object over fakes: screens it builds are FakeScreens named after their kind,
// all writing to one journal.
struct Rig {
  // Every FakeScreen the rig makes appends its calls here. One vector therefore shows the order
  // across screens, such as "chooser dropped" before "installer attach".
  std::vector<std::string> journal;
  // The lambdas read these through this at call time, so a test may set or reset them after the
  // App is built; when one is set, its service fails with that message instead of building.
  std::optional<std::string> installer_error, kvx_error, renderer_error;
  std::vector<std::string> built;  // "installer vrx2 /data/Ostrafel2", "kvx /dev/src"
  FakeLoop loop;
  // The service lambdas capture this, so a Rig has to stay where it was built.
  std::unique_ptr<App> app;
  // The start screen's raw pointer, kept to compare with app->screen and to set flags on it after
  // the App owns it.
  FakeScreen* start = nullptr;

  // start_kind changes only the start screen's kind; the screen is still named "chooser" in the
  // journal, as LuaScreenMayRefuseToClose shows with Kvx.
  explicit Rig(std::optional<fs::path> local_folder = std::nullopt,
               screen::ScreenKind start_kind = screen::ScreenKind::Chooser) {
    AppServices s;
    // Vrx1 maps to /data/Ostrafel1 and any other edition to /data/Ostrafel2.
    s.install_folder = [](args::GameEdition e) -> Result<fs::path> {
      return fs::path("/data") / (e == args::GameEdition::Vrx1 ? "Ostrafel1" : "Ostrafel2");
    };
    s.installer = [this](args::GameEdition e, const fs::path& folder,
                         Shared<fonts::TextSystem>) -> Result<std::unique_ptr<screen::Screen>> {
      if (installer_error) return fail(*installer_error);
      // Records the edition's name and the folder, e.g. "installer vrx2 /data/Ostrafel2", before
      // building.
      built.push_back(std::string("installer ") + std::string(args::to_possible_value(e).name) +
                      " " + folder.string());
      return std::make_unique<FakeScreen>("installer", &journal, screen::ScreenKind::Installer);
    };
    s.kvx = [this](const fs::path& folder, Shared<fonts::TextSystem>,
                   Shared<textures::TextureManager>,
                   std::optional<std::string> url) -> Result<std::unique_ptr<screen::Screen>> {
      if (kvx_error) return fail(*kvx_error);
      built.push_back("kvx " + folder.string() + (url ? " " + *url : ""));
      return std::make_unique<FakeScreen>("kvx", &journal, screen::ScreenKind::Kvx);
    };
    s.renderer =
        [this](const screen::WindowHandle&) -> Result<std::shared_ptr<renderer::Renderer>> {
      // The entry is written before the failure check, so a failing renderer still shows in the
      // journal, as the gpu row of ResumeFailuresAreLoggedAndEndTheLoop expects.
      journal.push_back("renderer");
      if (renderer_error) return fail(*renderer_error);
      // An empty shared pointer counts as success here; ResumedOpensTheWindowThenSetsUpTheGpu
      // still sees graphics set after it.
      return std::shared_ptr<renderer::Renderer>();
    };
    // A 1 x 1 icon with its four RGBA bytes, so the window attributes carry an icon.
    s.icon = [] { return Icon{1, 1, {1, 2, 3, 4}}; };
    auto screen = std::make_unique<FakeScreen>("chooser", &journal, start_kind);
    start = screen.get();
    // Empty TextSystem and TextureManager handles are passed; the fake services ignore them.
    app = std::make_unique<App>(std::move(screen), std::move(local_folder), "kvx://kvxbin/abc",
                                Shared<fonts::TextSystem>(), Shared<textures::TextureManager>(),
                                std::move(s));
  }

  // The cast holds only while the App's screen is a FakeScreen, which every screen made by this
  // rig or its tests is.
  FakeScreen& current() { return static_cast<FakeScreen&>(*app->screen); }
  void open_window() {
    // Opens the window, then clears the journal, so a test sees only what follows the attach and
    // renderer entries.
    app->resumed(loop);
    journal.clear();
  }
  int redraws() const { return loop.window->redraw_requests; }
};

// Before resumed, all four window flags start true, graphics is false, and the title is the plain
// program name until an edition starts.
TEST(AppTest, StartValues) {
  Rig rig;
  EXPECT_TRUE(rig.app->resized);
  EXPECT_TRUE(rig.app->force_frame);
  EXPECT_TRUE(rig.app->focused);
  EXPECT_TRUE(rig.app->cursor_inside);
  EXPECT_EQ(rig.app->pending_transition, transition::None);
  EXPECT_FALSE(rig.app->graphics);
  EXPECT_EQ(rig.app->window_title(), "Ostrafel");
}

TEST(AppTest, StartGameBeforeTheWindowExists) {
  Rig rig;
  // Without a window, the start swaps the screen at once: the chooser is dropped, and the
  // installer gets Focus and CursorInside from the flags, with no attach.
  ASSERT_TRUE(rig.app->start_game(args::GameEdition::Vrx2));
  EXPECT_EQ(rig.built, std::vector<std::string>{"installer vrx2 /data/Ostrafel2"});
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"chooser dropped", "installer event:Focus(true)",
                                                   "installer event:CursorInside(true)"}));
  EXPECT_EQ(rig.app->started_game->script_folder, "/data/Ostrafel2");
  EXPECT_TRUE(rig.app->force_frame);
  EXPECT_EQ(rig.app->window_title(), "Kelvane 2");

  // The window's first title follows the started edition.
  rig.app->resumed(rig.loop);
  // The window opened afterwards takes the started edition's title, and opening it asks for no
  // redraw.
  ASSERT_EQ(rig.loop.attributes.size(), 1u);
  EXPECT_EQ(rig.loop.attributes[0].title, "Kelvane 2");
  EXPECT_EQ(rig.loop.window->redraw_requests, 0);

  // A second start fails for any edition, with its reason as the error message.
  auto again = rig.app->start_game(args::GameEdition::Vrx1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "A game has already been started");
}

TEST(AppTest, FailedStartChangesNothing) {
  // A local folder sends start_game to the kvx service instead of the installer.
  Rig rig(fs::path("/dev/src"));
  rig.kvx_error = "Launch.lua: syntax error";
  auto r = rig.app->start_game(args::GameEdition::Vrx1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Launch.lua: syntax error");
  // The failed start leaves started_game empty and the start screen in place, so the retry below
  // succeeds.
  EXPECT_FALSE(rig.app->started_game);
  EXPECT_EQ(rig.app->screen.get(), rig.start);

  rig.kvx_error.reset();
  ASSERT_TRUE(rig.app->start_game(args::GameEdition::Vrx1));
  // Only the successful attempt is recorded, with folder /dev/src and the App's URL.
  EXPECT_EQ(rig.built, std::vector<std::string>{"kvx /dev/src kvx://kvxbin/abc"});
}

TEST(AppTest, ResumedOpensTheWindowThenSetsUpTheGpu) {
  Rig rig;
  rig.app->resumed(rig.loop);
  // One window is opened, with its title and icon; the screen attaches before the renderer is
  // built.
  ASSERT_EQ(rig.loop.attributes.size(), 1u);
  EXPECT_EQ(rig.loop.attributes[0].title, "Ostrafel");
  ASSERT_TRUE(rig.loop.attributes[0].icon);
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"chooser attach", "renderer"}));
  ASSERT_TRUE(rig.app->graphics);
  EXPECT_FALSE(rig.app->failed());
}

TEST(AppTest, ResumeFailuresAreLoggedAndEndTheLoop) {
  const struct {
    const char* name;
    bool window_fails;
    std::vector<std::string> journal;
  } cases[] = {
      {"window", true, {}},
      {"gpu", false, {"chooser attach", "renderer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.window_fails)
      rig.loop.window_error = "no display";
    else
      rig.renderer_error = "no display";
    log::Capture capture;
    rig.app->resumed(rig.loop);
    EXPECT_EQ(rig.journal, c.journal);
    EXPECT_EQ(capture.messages(log::Level::Error, log::target::app),
              std::vector<std::string>{"no display"});
    EXPECT_TRUE(rig.loop.exit_requested);
    EXPECT_TRUE(rig.app->failed());
    EXPECT_FALSE(rig.app->graphics);
  }
}

// One redraw after a scripted set of answers: what the screens saw, what was logged, and whether
// the loop was asked to exit.
struct TransitionCase {
  const char* name;
  std::optional<fs::path> local_folder;
  bool started;  // an edition was started before (through the installer)
  std::vector<Result<screen::ScreenTransition>>
      event_answers;  // one event per answer before the redraw
  std::vector<Result<screen::ScreenTransition>> poll_answers;
  std::vector<std::string> journal;  // from the redraw on
  std::vector<std::string> errors;
  // Whether handling the redraw asked the loop to exit.
  bool exits;
  std::string title;  // last title set, "" for none
};

TEST(AppTest, TransitionTable) {
  // Polled None draws a frame. StartEdition2 without a local folder builds the installer, and
  // StartEdition1 with one builds kvx. A transition answered to an event is taken at the redraw
  // without polling, and the first such one wins. An event error is logged and its transition is
  // lost. A poll error, or StartLua with no started game, ends the loop. StartLua after an install
  // swaps the installer for kvx under title Kelvane 2. A second start fails, and code 200 is
  // passed to the screen as Exit.
  const TransitionCase cases[] = {
      {"nothing_draws_the_frame",
       {},
       false,
       {},
       {transition::None},
       {"chooser poll", "chooser frame"},
       {},
       false,
       ""},
      {"chooser_picks_edition_2",
       {},
       false,
       {},
       {transition::StartEdition2},
       {"chooser poll", "chooser dropped", "installer attach", "installer event:Focus(true)",
        "installer event:CursorInside(true)", "installer frame"},
       {},
       false,
       "Kelvane 2"},
      {"pick_in_developer_mode",
       fs::path("/dev/src"),
       false,
       {},
       {transition::StartEdition1},
       {"chooser poll", "chooser dropped", "kvx attach", "kvx event:Focus(true)",
        "kvx event:CursorInside(true)", "kvx frame"},
       {},
       false,
       "Kelvane 1"},
      {"pending_is_taken_without_polling",
       {},
       false,
       {transition::Exit},
       {transition::StartEdition1},
       {"chooser event:Exit"},
       {},
       true,
       ""},
      {"first_pending_wins",
       {},
       false,
       {transition::StartEdition2, transition::Exit},
       {},
       {"chooser dropped", "installer attach", "installer event:Focus(true)",
        "installer event:CursorInside(true)", "installer frame"},
       {},
       false,
       "Kelvane 2"},
      {"event_error_loses_its_transition",
       {},
       false,
       {fail("bad key"), transition::None},
       {},
       {"chooser poll", "chooser frame"},
       {"bad key"},
       false,
       ""},
      {"poll_error_ends_the_loop",
       {},
       false,
       {},
       {fail("installer thread died")},
       {"chooser poll"},
       {"installer thread died"},
       true,
       ""},
      {"lua_start_without_edition",
       {},
       false,
       {},
       {transition::StartLua},
       {"chooser poll"},
       {"No game selected for Lua startup"},
       true,
       ""},
      {"lua_start_after_install",
       {},
       true,
       {},
       {transition::StartLua},
       {"installer poll", "installer dropped", "kvx attach", "kvx event:Focus(true)",
        "kvx event:CursorInside(true)", "kvx frame"},
       {},
       false,
       "Kelvane 2"},
      {"second_start_fails",
       {},
       true,
       {},
       {transition::StartEdition1},
       {"installer poll"},
       {"A game has already been started"},
       true,
       ""},
      {"any_code_from_3_exits",
       {},
       false,
       {},
       {screen::ScreenTransition{200}},
       {"chooser poll", "chooser event:Exit"},
       {},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.local_folder);
    // Started rows go through start_game before the window opens, so the installer is the current
    // screen when the redraw comes.
    if (c.started) {
      ASSERT_TRUE(rig.app->start_game(args::GameEdition::Vrx2));
    }
    rig.open_window();
    // Drops the titles set while opening, so a row's title is only what the redraw sets.
    rig.loop.window->titles.clear();
    // Answers go to the screen current now, before any event; the events below may leave a
    // transition pending without switching screens.
    for (auto& a : c.poll_answers) rig.current().poll_answers.push_back(a);
    log::Capture capture;
    for (auto& a : c.event_answers) {
      rig.current().event_answers.push_back(a);
      // Each Wheel event takes one queued event answer; the journal of these events is cleared
      // below, so rows list only what the redraw does.
      rig.app->send_event(screen::ev::Wheel{1.0f});
    }
    rig.journal.clear();
    rig.app->window_event(rig.loop, wev::RedrawRequested{});
    EXPECT_EQ(rig.journal, c.journal);
    EXPECT_EQ(capture.messages(log::Level::Error, log::target::app), c.errors);
    EXPECT_EQ(rig.loop.exit_requested, c.exits);
    // failed() holds only for rows that both logged an error and ended the loop;
    // event_error_loses_its_transition logs but goes on.
    EXPECT_EQ(rig.app->failed(), !c.errors.empty() && c.exits);
    EXPECT_EQ(rig.loop.window->titles.empty() ? "" : rig.loop.window->titles.back(), c.title);
  }
}

TEST(AppTest, FailingLuaStartKeepsTheChooserUntilTheEnd) {
  // With a local folder the polled StartEdition1 goes to the failing kvx service.
  Rig rig(fs::path("/dev/src"));
  rig.kvx_error = "Launch.lua:3: attempt to call a nil value";
  rig.open_window();
  rig.current().poll_answers.push_back(transition::StartEdition1);
  log::Capture capture;
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  // The failed start keeps the chooser as the screen, logs the service's message, and marks the
  // App failed.
  EXPECT_EQ(rig.app->screen.get(), rig.start);
  EXPECT_EQ(capture.messages(log::Level::Error, log::target::app),
            std::vector<std::string>{"Launch.lua:3: attempt to call a nil value"});
  EXPECT_TRUE(rig.app->failed());
}

TEST(AppTest, NewScreenLearnsTheWindowFlags) {
  Rig rig;
  rig.open_window();
  // The flags change while the chooser is current; the screen started by the redraw below must
  // receive them.
  rig.app->window_event(rig.loop, wev::Focused{false});
  rig.app->window_event(rig.loop, wev::CursorLeft{});
  rig.current().poll_answers.push_back(transition::StartEdition1);
  rig.journal.clear();
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  // The new screen's first events carry the present flags, false here, not the true a fresh App
  // begins with.
  EXPECT_EQ(rig.current().events, (std::vector<screen::AppEvent>{screen::ev::Focus{false},
                                                                 screen::ev::CursorInside{false}}));
}

TEST(AppTest, FrameErrorEndsTheLoop) {
  Rig rig;
  rig.open_window();
  // A frame error is logged to the app target, asks the loop to exit and fails the App.
  rig.current().frame_answer = fail("OnFrame: boom");
  log::Capture capture;
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  EXPECT_EQ(capture.messages(log::Level::Error, log::target::app),
            std::vector<std::string>{"OnFrame: boom"});
  EXPECT_TRUE(rig.loop.exit_requested);
  EXPECT_TRUE(rig.app->failed());
}

TEST(AppTest, RedrawsComeFromEventsScreenChangesAndWantingFrames) {
  Rig rig;
  rig.open_window();
  rig.app->send_event(screen::ev::Focus{true});
  // A sent event requests exactly one redraw.
  EXPECT_EQ(rig.redraws(), 1);
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  // A frame that does not want a redraw requests none; one that wants it requests another, as
  // below.
  EXPECT_EQ(rig.redraws(), 1);  // the chooser wants no more
  screen::ScreenFrame wanting;
  wanting.wants_redraw = true;
  rig.current().frame_answer = wanting;
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  EXPECT_EQ(rig.redraws(), 2);
  // A drawn frame clears force_frame and resized.
  EXPECT_FALSE(rig.app->force_frame);
  EXPECT_FALSE(rig.app->resized);
}

TEST(AppTest, SetScreenWithoutWindowRequestsNoRedraw) {
  Rig rig;
  // Without a window, set_screen drops the old screen and gives the new one the flags, but neither
  // attaches it nor asks for a redraw.
  rig.app->set_screen(std::make_unique<FakeScreen>("other", &rig.journal));
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"chooser dropped", "other event:Focus(true)",
                                                   "other event:CursorInside(true)"}));
  EXPECT_EQ(rig.redraws(), 0);
}

// Each row: the window event, what the screen receives, and the flags afterwards.
struct WindowEventCase {
  const char* name;
  WindowEvent event;
  std::vector<std::string> journal;
  // Whether the event asked the loop to exit; false unless a row says otherwise.
  bool exits = false;
};

TEST(AppTest, WindowEventTable) {
  const WindowEventCase cases[] = {
      {"close_on_chooser", wev::CloseRequested{}, {"chooser close?", "chooser event:Exit"}, true},
      // A signal or a destroyed window: nothing is asked, nothing can refuse.
      {"end_forced", wev::EndForced{}, {"chooser event:Exit"}, true},
      {"focus_gained", wev::Focused{true}, {"chooser event:Focus(true)"}},
      {"focus_lost", wev::Focused{false}, {"chooser event:Focus(false)", "chooser focus_lost"}},
      {"resized", wev::Resized{640, 480}, {"chooser event:Resized(640x480)"}},
      {"scale", wev::ScaleFactorChanged{1.5}, {"chooser event:ScaleFactor(1.5)"}},
      {"scale_zero_dropped", wev::ScaleFactorChanged{0.0}, {}},
      {"scale_negative_dropped", wev::ScaleFactorChanged{-1.0}, {}},
      {"scale_nan_dropped", wev::ScaleFactorChanged{std::nan("")}, {}},
      {"scale_inf_dropped", wev::ScaleFactorChanged{INFINITY}, {}},
      {"key_press_with_text",
       wev::KeyboardInput{screen::LogicalKey::character("a"), true, false, "a\xC3\xA9"},
       {"chooser event:KeyDown(Character \"a\")", "chooser event:Char(U+0061)",
        "chooser event:Char(U+00E9)"}},
      {"key_repeat_types_again",
       wev::KeyboardInput{screen::LogicalKey::character("a"), true, true, "a"},
       {"chooser event:KeyDown(Character \"a\")", "chooser event:Char(U+0061)"}},
      {"key_press_without_text",
       wev::KeyboardInput{screen::LogicalKey::named(screen::named_key::Delete), true, false, ""},
       {"chooser event:KeyDown(Named 30)"}},
      {"key_release_never_types",
       wev::KeyboardInput{screen::LogicalKey::character("a"), false, false, "a"},
       {"chooser event:KeyUp(Character \"a\")"}},
      {"input_method_text",
       wev::Text{"a\xE4\xBD\xA0"},
       {"chooser event:Char(U+0061)", "chooser event:Char(U+4F60)"}},
      {"modifiers", wev::ModifiersChanged{0x24}, {"chooser event:Modifiers(0x24)"}},
      {"cursor_moved", wev::CursorMoved{10.5, 20.25}, {"chooser event:CursorMoved(10.5, 20.25)"}},
      {"cursor_entered", wev::CursorEntered{}, {"chooser event:CursorInside(true)"}},
      {"cursor_left", wev::CursorLeft{}, {"chooser event:CursorInside(false)"}},
      {"wheel_lines",
       wev::MouseWheel{wev::MouseWheel::Unit::Lines, 3.0, -1.0},
       {"chooser event:Wheel(-1)"}},
      {"wheel_pixels",
       wev::MouseWheel{wev::MouseWheel::Unit::Pixels, 0.0, 12.5},
       {"chooser event:Wheel(12.5)"}},
      {"mouse_down",
       wev::MouseInput{{screen::MouseButton::Right, 0}, true},
       {"chooser event:MouseDown(1/0)"}},
      {"mouse_up_other",
       wev::MouseInput{{screen::MouseButton::Other, 7}, false},
       {"chooser event:MouseUp(5/7)"}},
      {"ignored", wev::Ignored{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open_window();
    log::Capture capture;
    rig.app->window_event(rig.loop, c.event);
    EXPECT_EQ(rig.journal, c.journal);
    EXPECT_EQ(rig.loop.exit_requested, c.exits);
    // Every event that reaches the screen asks for a redraw.
    EXPECT_EQ(rig.redraws(),
              static_cast<int>(std::count_if(c.journal.begin(), c.journal.end(), [](auto& j) {
                // Only entries with "event:" count, so "close?" and "focus_lost" add no redraw.
                return j.find("event:") != std::string::npos;
              })));
  }
}

TEST(AppTest, WindowFlagsFollowTheWindow) {
  Rig rig;
  rig.open_window();
  // resized is cleared first, so the Resized event is seen to set it again.
  rig.app->resized = false;
  rig.app->window_event(rig.loop, wev::Resized{1, 2});
  EXPECT_TRUE(rig.app->resized);
  rig.app->window_event(rig.loop, wev::Focused{false});
  EXPECT_FALSE(rig.app->focused);
  rig.app->window_event(rig.loop, wev::CursorLeft{});
  EXPECT_FALSE(rig.app->cursor_inside);
  rig.app->window_event(rig.loop, wev::CursorEntered{});
  EXPECT_TRUE(rig.app->cursor_inside);
}

TEST(AppTest, LuaScreenMayRefuseToClose) {
  Rig rig(std::nullopt, screen::ScreenKind::Kvx);
  rig.open_window();
  // A Kvx-kind screen that refuses the close gets no Exit, and the loop keeps running; the journal
  // still says chooser, the name the rig gave it.
  rig.start->close_allowed = false;
  rig.app->window_event(rig.loop, wev::CloseRequested{});
  EXPECT_EQ(rig.journal, std::vector<std::string>{"chooser close?"});
  EXPECT_FALSE(rig.loop.exit_requested);
}

TEST(AppTest, RedrawAfterExitIsIgnored) {
  Rig rig;
  rig.open_window();
  rig.loop.exit_requested = true;
  rig.app->window_event(rig.loop, wev::RedrawRequested{});
  // With exit already requested, the redraw reaches the screen for neither poll nor frame.
  EXPECT_TRUE(rig.journal.empty());
  // Other events still reach the screen until the loop stops.
  rig.app->window_event(rig.loop, wev::Focused{true});
  EXPECT_EQ(rig.journal, std::vector<std::string>{"chooser event:Focus(true)"});
}

TEST(AppTest, DefaultServicesNameWhatIsMissing) {
  // The real services, not the rig's fakes.
  auto s = default_services();
  // The real installer screen, whose thread refuses a plain-HTTP host before any request.
  setenv("OSTRAFEL_REPO_RAW_BASE", "http://127.0.0.1:1", 1);
  // The installer screen is built even with the plain-HTTP address; its failure shows only later,
  // through poll_transition.
  auto installer = s.installer(args::GameEdition::Vrx2, "/data/Ostrafel2", {});
  ASSERT_TRUE(installer);
  EXPECT_EQ((*installer)->kind(), screen::ScreenKind::Installer);
  Result<screen::ScreenTransition> polled = transition::None;
  const auto deadline =
      std::chrono::steady_clock::now() + test::hang_limit(std::chrono::seconds(5));
  // Polls every 10 ms until the poll gives an error or something other than None, or the deadline
  // passes.
  while (polled && *polled == transition::None && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    polled = (*installer)->poll_transition();
  }
  // Unset before the assertions, since a failing ASSERT returns and would leave the variable set
  // for later tests.
  unsetenv("OSTRAFEL_REPO_RAW_BASE");
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(),
            "Installation failed: OSTRAFEL_REPO_RAW_BASE must be an https:// address, not "
            "\"http://127.0.0.1:1\"");
  // The kvx service fails at changing into the folder, which does not exist here, and its message
  // carries the OS error text.
  auto lua = s.kvx("/dev/src", {}, {}, std::nullopt);
  ASSERT_FALSE(lua);
  EXPECT_EQ(lua.error().message(),
            "Failed to change working directory /dev/src: No such file or directory (os error 2)");
  auto icon = s.icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  // The built-in icon decodes to 256 x 256 RGBA, four bytes a pixel.
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
}

TEST(IconTest, UndecodableIconGivesNone) {
  // Begins like a PNG signature but stops short; both it and empty input give no icon.
  const std::vector<std::uint8_t> garbage = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_icon(garbage));
  EXPECT_FALSE(decode_icon({}));
}

}  // namespace
}  // namespace ostrafel::app
