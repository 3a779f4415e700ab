// The real window under a private X server: title, icon, input sent with XTEST, a window-manager
// close request, and the clipboard as other X clients see it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <functional>
#include <mutex>

#include "app/app.hpp"
#include "app/fakes.hpp"
#include "app/glfw_loop.hpp"
#include "app/icon.hpp"
#include "app/x11_events.hpp"
#include "resources/resources.hpp"
#include "support/time_limit.hpp"
#include "util/log.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::app {
namespace {

using namespace std::chrono_literals;
using ostrafel::testing::X11Client;

using X11Test = ostrafel::testing::XvfbTest;

int run_command(const std::string& command) { return std::system(command.c_str()); }

// Runs the loop while `drive` plays the other clients on a thread of its own; should the loop not
// end once `drive` is done, it is woken and stopped, so the test goes on.
Result<void> run_driven(GlfwEventLoop& loop, App& app, const std::function<void()>& drive) {
  std::atomic<bool> loop_ended{false}, timed_out{false};
  std::thread driver([&] {
    drive();
    const auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(10s);
    while (!loop_ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      glfwPostEmptyEvent();
    }
    if (!loop_ended) {
      timed_out = true;
      glfwPostEmptyEvent();
    }
  });
  loop.after_batch = [&] {
    if (timed_out) loop.exit();
  };
  auto ran = loop.run(app);
  loop_ended = true;
  driver.join();
  loop.after_batch = nullptr;
  return ran;
}

// The window library's call to XOpenIM finds the program's own definition before libX11's; keys
// and text still arrive without an input method (InputReachesTheScreen).
TEST(X11InputMethod, WindowLibraryFindsTheProgramsOwn) {
  Dl_info found{}, program{};
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "XOpenIM"), &found), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&run_command), &program), 0);
  EXPECT_EQ(found.dli_fbase, program.dli_fbase) << "XOpenIM comes from " << found.dli_fname;
}

// The real input method is opened only where the desktop names one: "@im=local" (Xlib's own) is
// opened, so a server named there would be reached; with none named nothing is opened, and the
// start does not pay for Xlib's method.
TEST_F(X11Test, InputMethodOpensOnlyWhereTheDesktopNamesOne) {
  struct Case {
    const char* modifiers;  // nullptr: unset
    bool opened;
  };
  const char* before = std::getenv("XMODIFIERS");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"@im=none", false},
                        Case{"@im=", false}, Case{"@im=local", true}}) {
    SCOPED_TRACE(c.modifiers ? c.modifiers : "unset");
    if (c.modifiers) {
      setenv("XMODIFIERS", c.modifiers, 1);
    } else {
      unsetenv("XMODIFIERS");
    }
    EXPECT_EQ(input_method_named(std::getenv("XMODIFIERS")), c.opened);
    ASSERT_TRUE(XSetLocaleModifiers(""));
    XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
    EXPECT_EQ(im != nullptr, c.opened);
    if (im) XCloseIM(im);
  }
  XCloseDisplay(display);
  if (saved) {
    setenv("XMODIFIERS", saved->c_str(), 1);
  } else {
    unsetenv("XMODIFIERS");
  }
  std::setlocale(LC_CTYPE, "C");
}

// The program itself: the chooser's window with its title and icon; a close request from the
// window manager ends it with status 0.
TEST_F(X11Test, ProgramWindowClosesWithStatusZero) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Under the sanitizers: the Vulkan driver is unloaded at exit and leaves allocations that
    // no longer belong to any module, so no suppression can name them. Our own code is checked
    // for leaks by the in-process cases.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    execl(OSTRAFEL_PROGRAM, OSTRAFEL_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  X11Client x;
  std::optional<::Window> window;
  std::vector<unsigned long> icon;
  int status = -1;
  bool ended = false;
  if (x) window = x.wait_for_window("Ostrafel", 15s);
  if (window) {
    icon = x.icon(*window);
    x.send_delete(*window);
    const auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(10s);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(window) << "no window titled Ostrafel appeared";
  ASSERT_GE(icon.size(), 2u);
  EXPECT_EQ(icon[0], 256u);
  EXPECT_EQ(icon[1], 256u);
  EXPECT_EQ(icon.size(), 2u + 256u * 256u);
  ASSERT_TRUE(ended) << "the program did not end after the close request";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An application object on the real loop with a recording screen: an edition started before the
// window gives its first title; keys and clicks sent with XTEST arrive as application events; the
// close request reaches the screen as Exit and ends the loop.
TEST_F(X11Test, InputReachesTheScreen) {
  auto loop = GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  std::vector<std::string> journal;
  AppServices services;
  services.install_folder = [](args::GameEdition) -> Result<std::filesystem::path> {
    return "/tmp/x";
  };
  services.installer = [&](args::GameEdition, const std::filesystem::path&,
                           Shared<fonts::TextSystem>) -> Result<std::unique_ptr<screen::Screen>> {
    return std::make_unique<screen::testing::FakeScreen>("installer", &journal,
                                                         screen::ScreenKind::Installer);
  };
  services.icon = [] { return decode_icon(resources::icon_png()); };
  auto app = std::make_unique<App>(
      std::make_unique<screen::testing::FakeScreen>("chooser", &journal), std::nullopt,
      std::nullopt, Shared<fonts::TextSystem>(), Shared<textures::TextureManager>(), services);
  ASSERT_TRUE(app->start_game(args::GameEdition::Vrx2));

  std::atomic<bool> window_seen{false};
  auto ran = run_driven(**loop, *app, [&] {
    X11Client x;
    auto window = x.wait_for_window("Kelvane 2", 15s);
    window_seen = window.has_value();
    if (window) {
      auto [cx, cy] = x.centre(*window);
      run_command("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy));
      std::this_thread::sleep_for(200ms);
      run_command("xdotool key a click 1");
      std::this_thread::sleep_for(300ms);
      // Shift goes down, the focus leaves, Shift comes up elsewhere: back in the window, a
      // letter must not come out shifted.
      run_command("xdotool keydown shift");
      std::this_thread::sleep_for(200ms);
      x.focus(std::nullopt);
      std::this_thread::sleep_for(200ms);
      run_command("xdotool keyup shift");
      x.focus(*window);
      std::this_thread::sleep_for(300ms);
      run_command("xdotool key b");
      std::this_thread::sleep_for(300ms);
      x.send_delete(*window);
    }
  });
  app.reset();
  loop->reset();

  ASSERT_TRUE(ran);
  EXPECT_TRUE(window_seen) << "no window titled Kelvane 2 appeared";
  auto has = [&](const std::string& entry) {
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
  };
  EXPECT_TRUE(has("installer attach"));
  EXPECT_TRUE(has("installer event:KeyDown(Character \"a\")"));
  EXPECT_TRUE(has("installer event:Char(U+0061)"));
  EXPECT_TRUE(has("installer event:KeyUp(Character \"a\")"));
  EXPECT_TRUE(has("installer event:MouseDown(0/0)"));
  EXPECT_TRUE(has("installer event:MouseUp(0/0)"));
  auto at = [&](const std::string& entry, std::size_t from = 0) {
    return std::find(journal.begin() + static_cast<std::ptrdiff_t>(from), journal.end(), entry) -
           journal.begin();
  };
  auto shift_down = at("installer event:KeyDown(Named 8)");
  auto focus_lost = at("installer event:Focus(false)", shift_down);
  EXPECT_LT(focus_lost, journal.size());
  EXPECT_LT(at("installer event:KeyUp(Named 8)", shift_down), journal.size());
  EXPECT_LT(at("installer event:Modifiers(0x0)", shift_down), journal.size());
  EXPECT_TRUE(has("installer event:Char(U+0062)"));
  EXPECT_FALSE(has("installer event:Char(U+0042)"));
  EXPECT_TRUE(has("installer close?"));
  EXPECT_TRUE(has("installer event:Exit"));
}

// A request the server refuses is logged and the process goes on, also after the window library
// has made a window (around which it puts a handler of its own in place).
TEST_F(X11Test, ProtocolErrorsAreLoggedAndTheProgramGoesOn) {
  auto loop = GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  Display* display = glfwGetX11Display();
  log::Capture capture;
  // No such atom: the server answers BadAtom.
  auto refuse = [&](::Window xid) {
    XChangeProperty(display, xid, static_cast<Atom>(0x7ffffff0), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(display, False);
    std::size_t n = 0;
    for (const auto& m : capture.messages(log::Level::Error, log::target::app))
      if (m.starts_with("the X server refused a request: BadAtom")) ++n;
    return n;
  };
  EXPECT_EQ(refuse(DefaultRootWindow(display)), 1u);
  auto first = (*loop)->create_window({"errors", std::nullopt});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(refuse(glfwGetX11Window((*first)->glfw_window())), 2u);
  auto second = (*loop)->create_window({"more errors", std::nullopt});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(refuse(glfwGetX11Window((*second)->glfw_window())), 3u);
  second->reset();
  first->reset();
  loop->reset();
}

std::string read_while_pumping(const std::string& command) {
  return ostrafel::testing::read_while(command, [] { glfwWaitEventsTimeout(0.02); });
}

TEST_F(X11Test, ClipboardIsSharedWithOtherClients) {
  auto loop = GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  auto window = (*loop)->create_window({"clipboard", std::nullopt});
  ASSERT_TRUE(window) << window.error().message();
  auto clipboard = (*window)->make_clipboard();

  // Invalid UTF-8 from the application is mended before it leaves.
  clipboard->set_text("caf\xC3\xA9 \xE2\x9C\x93 \xFF");
  EXPECT_EQ(read_while_pumping("timeout 60 xclip -o -selection clipboard"),
            "caf\xC3\xA9 \xE2\x9C\x93 \xEF\xBF\xBD");

  ASSERT_EQ(run_command("printf 'from xclip \\342\\234\\223' | timeout 60 xclip -i -selection "
                        "clipboard -loops 1"),
            0);
  // xclip takes the selection from its background child, a moment after the command returns.
  std::optional<std::string> text;
  for (const auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(5s);
       std::chrono::steady_clock::now() < deadline;) {
    text = clipboard->get_text();
    if (text == "from xclip \xE2\x9C\x93") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text, "from xclip \xE2\x9C\x93");

  clipboard.reset();
  window->reset();
  loop->reset();
}

// The keymap comes from the server as it is, not from the layout names it advertises: a German
// keymap loaded with xkbcomp (the names still say "us") gives "z" on the US layout's "y" key.
TEST_F(X11Test, KeyboardFollowsTheServerKeymap) {
  ASSERT_EQ(run_command("setxkbmap -layout de -print | xkbcomp -w 0 - \"$DISPLAY\" 2>/dev/null"),
            0);
  auto loop = GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  ASSERT_TRUE((*loop)->keyboard());
  std::vector<WindowEvent> out;
  (*loop)->keyboard()->key(29, KeyAction::Press, out);
  (*loop)->keyboard()->key(29, KeyAction::Release, out);
  loop->reset();
  run_command("setxkbmap -layout us");
  ASSERT_FALSE(out.empty());
  auto* press = std::get_if<wev::KeyboardInput>(&out[0]);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->key, screen::LogicalKey::character("z"));
  EXPECT_EQ(press->text, "z");
}

// A key read after a keymap change comes out with the modifiers its own earlier key events made,
// not with those the server holds by the time it is read: under load, the typist's next Shift is
// already down at the server when the program reads a queued "a" (the change itself comes, for
// one, when xdotool's virtual keyboard takes over from another).
TEST_F(X11Test, KeyAfterAKeymapChangeKeepsTheModifiersOfItsOwnEvents) {
  ASSERT_EQ(run_command("setxkbmap -layout us"), 0);
  struct Case {
    bool shift_seen;       // a Shift press reached the program before the change
    bool shift_at_server;  // Shift is down at the server when the key is read
    const char* text;
  };
  for (const Case c : {Case{false, true, "a"}, Case{true, false, "A"}, Case{false, false, "a"}}) {
    SCOPED_TRACE(::testing::Message() << c.shift_seen << c.shift_at_server);
    auto loop = GlfwEventLoop::create();
    ASSERT_TRUE(loop) << loop.error().message();
    ASSERT_TRUE((*loop)->keyboard());
    std::vector<WindowEvent> out;
    constexpr std::uint32_t kShiftL = 50, kA = 38;
    if (c.shift_seen) (*loop)->keyboard()->key(kShiftL, KeyAction::Press, out);
    if (c.shift_at_server) ASSERT_EQ(run_command("xdotool keydown shift"), 0);
    (*loop)->keyboard()->keymap_changed();
    out.clear();
    (*loop)->keyboard()->key(kA, KeyAction::Press, out);
    if (c.shift_at_server) ASSERT_EQ(run_command("xdotool keyup shift"), 0);
    loop->reset();
    const wev::KeyboardInput* press = nullptr;
    for (const auto& e : out)
      if (auto* k = std::get_if<wev::KeyboardInput>(&e)) press = k;
    ASSERT_TRUE(press);
    EXPECT_EQ(press->text, c.text);
  }
}

// Keymap changes reach the next key while the window keeps the focus: a new layout (setxkbmap), a
// switch of layout group, and the spare keycode that auto-typing (xdotool type, password managers)
// remaps for each character the layout lacks. The server keeps only the keymap of now, so the
// typist pauses between characters: a remapping it makes before the program has read the one
// before (under a slow build, say) would be read in its place, as by any X client.
TEST_F(X11Test, KeyboardFollowsKeymapChangesWhileFocused) {
  ASSERT_EQ(run_command("setxkbmap -layout us"), 0);
  auto loop = GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  std::vector<std::string> journal;
  auto app = std::make_unique<App>(
      std::make_unique<screen::testing::FakeScreen>("chooser", &journal), std::nullopt,
      std::nullopt, Shared<fonts::TextSystem>(), Shared<textures::TextureManager>(), AppServices{});
  std::atomic<bool> window_seen{false};
  auto ran = run_driven(**loop, *app, [&] {
    X11Client x;
    auto window = x.wait_for_window("Ostrafel", 15s);
    window_seen = window.has_value();
    if (window) {
      auto [cx, cy] = x.centre(*window);
      run_command("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy));
      x.focus(*window);
      std::this_thread::sleep_for(300ms);
      auto lock_group = [](int group) {
        Display* d = XOpenDisplay(nullptr);
        XkbLockGroup(d, XkbUseCoreKbd, group);
        XCloseDisplay(d);
        std::this_thread::sleep_for(300ms);
      };
      auto settle = [] { std::this_thread::sleep_for(300ms); };
      run_command("xdotool key 29");  // the US layout's y
      settle();
      run_command("setxkbmap -layout de");
      settle();
      run_command("xdotool key 29");  // the German layout's z
      settle();
      run_command("setxkbmap -layout us,de");
      settle();
      lock_group(1);
      run_command("xdotool key 29");
      settle();
      lock_group(0);
      run_command("xdotool key 29");
      settle();
      run_command("setxkbmap -layout us");
      settle();
      run_command("xdotool type --delay 500 'a\u20ac\u00f1\U0001F600b'");
      settle();
      x.send_delete(*window);
    }
  });
  app.reset();
  loop->reset();
  run_command("setxkbmap -layout us");

  ASSERT_TRUE(ran);
  ASSERT_TRUE(window_seen);
  std::vector<std::string> chars;
  for (const auto& entry : journal)
    if (entry.starts_with("chooser event:Char(")) chars.push_back(entry.substr(14));
  const std::vector<std::string> want{"Char(U+0079)", "Char(U+007A)",  "Char(U+007A)",
                                      "Char(U+0079)", "Char(U+0061)",  "Char(U+20AC)",
                                      "Char(U+00F1)", "Char(U+1F600)", "Char(U+0062)"};
  EXPECT_EQ(chars, want);
}

}  // namespace
}  // namespace ostrafel::app
