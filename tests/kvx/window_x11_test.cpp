// The window and clipboard functions on a real window under a private X server: the title other
// clients read, the clipboard both ways with xclip, and the pointer where SetCursorPos put it.
#include <gtest/gtest.h>

#include "app/glfw_loop.hpp"
#include "support/kvx_harness.hpp"
#include "support/time_limit.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::kvx {
namespace {

using namespace std::chrono_literals;
using KvxWindowX11 = ostrafel::testing::XvfbTest;

// Asks `probe` until it answers `want` or test::hang_limit passes, answering the X server
// meanwhile.
template <class F, class T>
auto wait_for(F probe, const T& want) {
  auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(5s);
  auto got = probe();
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    glfwWaitEventsTimeout(0.02);
    got = probe();
  }
  return got;
}

TEST_F(KvxWindowX11, TitleClipboardAndPointerReachTheServer) {
  auto loop = app::GlfwEventLoop::create();
  ASSERT_TRUE(loop) << loop.error().message();
  auto window = (*loop)->create_window({"before", std::nullopt});
  ASSERT_TRUE(window) << window.error().message();
  ::Window xid = glfwGetX11Window((*window)->glfw_window());
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  {
    ostrafel::testing::KvxHarness h;
    h.write("Launch.lua", "SetMainObject({ OnInit = function() end, OnFrame = function() end })");
    ostrafel::testing::HarnessOptions options;
    options.attach_window = false;
    ASSERT_TRUE(h.start(options));
    ASSERT_EQ(h.run("SetWindowTitle('Kelvane \\226\\156\\147')"), "ok:");
    h.screen->attach_window(*window);
    EXPECT_EQ(
        wait_for([&] { return x.name(xid); }, std::optional<std::string>("Kelvane \xE2\x9C\x93")),
        "Kelvane \xE2\x9C\x93");
    ASSERT_EQ(h.run("SetWindowTitle('second')"), "ok:");
    EXPECT_EQ(wait_for([&] { return x.name(xid); }, std::optional<std::string>("second")),
              "second");

    ASSERT_EQ(h.run("Copy('copied \\226\\156\\147')"), "ok:");
    EXPECT_EQ(ostrafel::testing::read_while("timeout 60 xclip -o -selection clipboard",
                                            [] { glfwWaitEventsTimeout(0.02); }),
              "copied \xE2\x9C\x93");
    // A reader asking for STRING gets Latin-1, with "?" for what Latin-1 lacks.
    ASSERT_EQ(h.run("Copy('caf\\195\\169 \\226\\130\\172')"), "ok:");
    EXPECT_EQ(ostrafel::testing::read_while("timeout 60 xclip -o -selection clipboard -t STRING",
                                            [] { glfwWaitEventsTimeout(0.02); }),
              "caf\xE9 ?");
    EXPECT_EQ(
        ostrafel::testing::read_while("timeout 60 xclip -o -selection clipboard -t UTF8_STRING",
                                      [] { glfwWaitEventsTimeout(0.02); }),
        "caf\xC3\xA9 \xE2\x82\xAC");
    ASSERT_EQ(std::system("printf 'x\\377y \\342\\234\\223' | timeout 60 xclip -i -selection "
                          "clipboard -loops 1"),
              0);
    // xclip takes the selection from its background child, a moment after the command returns.
    EXPECT_EQ(wait_for([&] { return h.run("return Paste()"); },
                       std::string("ok: x\xEF\xBF\xBDy \xE2\x9C\x93")),
              "ok: x\xEF\xBF\xBDy \xE2\x9C\x93");

    ASSERT_EQ(h.run("SetDPIScaleOverridePercent(200) SetCursorPos(30, 40) return GetCursorPos()"),
              "ok: 30 40");
    EXPECT_EQ(
        wait_for([&] { return x.pointer(xid); }, std::optional<std::pair<int, int>>({60, 80})),
        (std::optional<std::pair<int, int>>({60, 80})));
    ASSERT_EQ(h.run("ShowCursor(false) ShowCursor(true)"), "ok:");
  }
  window->reset();
  loop->reset();
}

}  // namespace
}  // namespace ostrafel::kvx
