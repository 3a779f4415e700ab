/*
 * Tests the window, clipboard and pointer host functions from Lua against a fake window. Free
 * functions over three globals are registered as Lua globals in SetUp, and attach() hands the
 * WindowState a FakeWindow of a given physical size and scale that records titles, cursor
 * visibility and cursor moves. The tests check percent round trips, how size and scale are
 * derived, what happens before a window is attached, cutting long titles, clipboard text and
 * pointer calls that ignore bad arguments. The globals must point at the fixture's records before
 * any run, and one test points g_window elsewhere for a while.
 */
#include "kvx/api/clipboard.hpp"
#include "kvx/api/input.hpp"
#include "kvx/api/window.hpp"

#include <gmock/gmock.h>

#include "support/lua_fixture.hpp"
#include "screen/fakes.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::kvx::api {
namespace {

// The bodies over one window record, as the host functions call them.
screen::WindowState* g_window = nullptr;
// Input record that SetCursorPos updates and GetCursorPos reads back.
screen::InputState* g_input = nullptr;
// Passed to screen_size: when true the size is in physical pixels, otherwise it is divided by the
// scale (1920x1080 at 1.5 gives 1280x720).
bool g_dpi_aware = false;

lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> size_fn() {
  return screen_size(*g_window, g_dpi_aware);
}
lua::Ret<double> scale_fn() { return screen_scale(*g_window); }
lua::Ret<> title_fn(std::string title) {
  set_window_title(*g_window, std::move(title));
  return {};
}
// The percent is read from the raw arguments so its own errors can be returned; on failure nothing
// is stored.
lua::Ret<> set_dpi_fn(lua::Context& cx, lua::Rest args) {
  auto percent = percent_argument(cx, args);
  if (!percent) return std::unexpected(percent.error());
  set_dpi_override_percent(*g_window, *percent);
  return {};
}
lua::Ret<std::int32_t> get_dpi_fn() { return dpi_override_percent(*g_window); }
lua::Ret<> copy_fn(std::string_view text) {
  copy_text(*g_window, text);
  return {};
}
lua::Ret<std::optional<std::string>> paste_fn() { return paste_text(*g_window); }
// show_cursor_argument returns no error, so ShowCursor never raises.
lua::Ret<> show_fn(lua::Context& cx, lua::Rest args) {
  g_window->show_cursor(show_cursor_argument(cx.state(), args));
  return {};
}
// An unusable position yields nothing and the call is dropped without an error; only a valid one
// reaches the window and the input record.
lua::Ret<> move_fn(lua::Context& cx, lua::Rest args) {
  if (auto pos = cursor_pos_arguments(cx.state(), args)) set_cursor_pos(*g_window, *g_input, *pos);
  return {};
}
// Reads the input record, not the window, so it shows the last accepted position even with no
// window attached or the window unfocused.
lua::Ret<std::tuple<double, double>> cursor_fn() {
  return std::tuple<double, double>{g_input->cursor.x, g_input->cursor.y};
}

class WindowApiTest : public testing::LuaFixture {
 protected:
  // The globals are set again in every test, because the previous test's fixture and its records
  // are gone.
  void SetUp() override {
    LuaFixture::SetUp();
    g_window = &window_;
    g_input = &input_;
    g_dpi_aware = false;
    set_global("GetScreenSize", lua::function<&size_fn>);
    set_global("GetScreenScale", lua::function<&scale_fn>);
    set_global("SetWindowTitle", lua::function<&title_fn>);
    set_global("SetDPIScaleOverridePercent", lua::function<&set_dpi_fn>);
    set_global("GetDPIScaleOverridePercent", lua::function<&get_dpi_fn>);
    set_global("Copy", lua::function<&copy_fn>);
    set_global("Paste", lua::function<&paste_fn>);
    set_global("ShowCursor", lua::function<&show_fn>);
    set_global("SetCursorPos", lua::function<&move_fn>);
    set_global("GetCursorPos", lua::function<&cursor_fn>);
  }
  // Returns the fake, so the test can read back what the window was asked to do.
  std::shared_ptr<screen::testing::FakeWindow> attach(screen::PhysicalSize size, double scale) {
    auto w = std::make_shared<screen::testing::FakeWindow>();
    w->size = size;
    w->scale = scale;
    window_.attach_window(w);
    return w;
  }

  screen::WindowState window_;
  screen::InputState input_;
};

TEST_F(WindowApiTest, PercentsReadBackThroughF32) {
  struct Case {
    const char* set;
    const char* get;
  };
  const Case cases[] = {
      {"100", "100"},   {"110", "110"},   {"125", "125"}, {"150", "150"},
      {"175", "175"},   {"200", "200"},   {"105", "104"}, {"53", "52"},
      {"59", "58"},     {"106", "105"},   {"117", "116"}, {"118", "117"},
      {"150.9", "150"}, {"'150'", "150"}, {"0", "0"},     {"2147483647", "2147483647"},
      {"1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(run(std::string("SetDPIScaleOverridePercent(") + c.set +
                  ") return GetDPIScaleOverridePercent()"),
              std::string("ok: ") + c.get);
  }
  // A negative percent is ignored without raising, so the 150 set before it stays.
  EXPECT_EQ(run("SetDPIScaleOverridePercent(150) SetDPIScaleOverridePercent(-5) "
                "return GetDPIScaleOverridePercent()"),
            "ok: 150");
}

// Numbers outside i32, nil and tables raise "bad argument #1"; a call with no argument at all
// raises the plain conversion error instead.
TEST_F(WindowApiTest, PercentArgumentErrors) {
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"2^31", "err: bad argument #1"},
      {"-2^31 - 1", "err: bad argument #1"},
      {"nil", "err: bad argument #1"},
      {"{}", "err: bad argument #1"},
      {"", "err: error converting Lua nil to i32 (expected number or string coercible to number)"},
  };
  // Set first, so the last check shows that no failing call replaced it.
  run("SetDPIScaleOverridePercent(125)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto text = run(std::string("SetDPIScaleOverridePercent(") + c.args + ")");
    EXPECT_THAT(text, ::testing::StartsWith(c.text));
  }
  EXPECT_THAT(run("SetDPIScaleOverridePercent(2^31)"), ::testing::HasSubstr("(out of range)"));
  EXPECT_THAT(run("SetDPIScaleOverridePercent({})"),
              ::testing::HasSubstr("(expected number or string coercible to number)"));
  EXPECT_EQ(run("return GetDPIScaleOverridePercent()"), "ok: 125");
}

// 110 percent is the f32 1.1 widened to double. With percent 0 the window's scale applies:
// 1921/1.25 = 1536.8, truncated to 1536. An override replaces the scale even when DPI-aware, and
// percent 1 gives 0.01, so 1920x1080 becomes 192000x108000.
TEST_F(WindowApiTest, ScaleAndSize) {
  EXPECT_EQ(run("SetDPIScaleOverridePercent(110) return string.format('%.23f', GetScreenScale())"),
            "ok: 1.10000002384185791015625");
  run("SetDPIScaleOverridePercent(0)");
  attach({1921, 1000}, 1.25);
  EXPECT_EQ(run("return GetScreenSize()"), "ok: 1536 800");
  EXPECT_EQ(run("return GetScreenScale()"), "ok: 1.25");
  attach({1920, 1080}, 1.0);
  EXPECT_EQ(run("SetDPIScaleOverridePercent(150) return GetScreenSize()"), "ok: 1280 720");
  EXPECT_EQ(run("return GetScreenScale()"), "ok: 1.5");
  g_dpi_aware = true;
  EXPECT_EQ(run("return GetScreenSize()"), "ok: 1920 1080");
  EXPECT_EQ(run("return GetScreenScale()"), "ok: 1.5");
  g_dpi_aware = false;
  EXPECT_EQ(run("SetDPIScaleOverridePercent(1) return GetScreenSize()"), "ok: 192000 108000");
}

// Without a window, size is 0 0, scale is 1 and copied text is lost. Only the last title, the
// number 5 coerced to text, and the visibility are kept and applied on attach; the cursor move is
// not replayed, though GetCursorPos reports it. After attaching, titles go straight to the window
// and none stays pending.
TEST_F(WindowApiTest, BeforeAttachmentNothingReachesAWindow) {
  EXPECT_EQ(run("return GetScreenSize()"), "ok: 0 0");
  EXPECT_EQ(run("return GetScreenScale()"), "ok: 1");
  EXPECT_EQ(run("Copy('lost') return Paste()"), "ok: nil");
  EXPECT_EQ(run("SetWindowTitle('first') SetWindowTitle(5) ShowCursor(false) SetCursorPos(3, 4)"),
            "ok:");
  EXPECT_EQ(run("return GetCursorPos()"), "ok: 3 4");
  auto w = attach({800, 600}, 1.0);
  EXPECT_EQ(w->titles, std::vector<std::string>{"5"});
  EXPECT_EQ(w->cursor_visibility, std::vector<bool>{false});
  EXPECT_TRUE(w->cursor_moves.empty());
  EXPECT_EQ(run("return Paste()"), "ok: nil");
  EXPECT_EQ(run("SetWindowTitle('now')"), "ok:");
  EXPECT_EQ(w->titles, (std::vector<std::string>{"5", "now"}));
  EXPECT_FALSE(window_.pending_title);
  EXPECT_THAT(run("SetWindowTitle({})"),
              ::testing::StartsWith("err: bad argument #1: error converting Lua table to"));
}

// A title longer than a window carries is cut at the limit, before a character the limit would
// split, whether it is kept for the window to come or set at once.
TEST_F(WindowApiTest, LongTitlesAreCutAtACharacterBoundary) {
  // The limit is 65536 bytes. A character whose escaped bytes would cross it is dropped whole:
  // 65535 plus three bytes keeps 65535, and 65534 plus four bytes keeps 65534. 65533 plus three
  // bytes ends exactly at the limit, so only 'tail' is lost.
  struct Case {
    const char* title;  // Lua expression
    std::size_t length;
  };
  const Case cases[] = {
      {"string.rep('T', 65536)", 65536},
      {"string.rep('T', 17e6)", 65536},
      {"string.rep('T', 65535) .. '\\226\\156\\147'", 65535},
      {"string.rep('T', 65534) .. '\\240\\159\\152\\128'", 65534},
      {"string.rep('T', 65533) .. '\\226\\156\\147' .. 'tail'", 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh record with no window keeps the title as pending; the attached window must then
    // receive exactly the same bytes.
    screen::WindowState before;
    g_window = &before;
    ASSERT_EQ(run(std::string("SetWindowTitle(") + c.title + ")"), "ok:");
    ASSERT_TRUE(before.pending_title);
    EXPECT_EQ(before.pending_title->size(), c.length);
    g_window = &window_;
    auto w = attach({800, 600}, 1.0);
    ASSERT_EQ(run(std::string("SetWindowTitle(") + c.title + ")"), "ok:");
    ASSERT_EQ(w->titles.size(), 1u);
    EXPECT_EQ(w->titles[0], *before.pending_title);
    EXPECT_TRUE(is_valid_utf8(w->titles[0]));
  }
}

TEST_F(WindowApiTest, ClipboardAfterAttachment) {
  attach({800, 600}, 1.0);
  EXPECT_EQ(run("Copy('caf\\195\\169') return Paste()"), "ok: caf\xC3\xA9");
  // The cast relies on attach() giving the window state a FakeClipboard as its system clipboard.
  auto* fake = static_cast<screen::testing::FakeClipboard*>(window_.clipboard->system.get());
  // The literal is split because "\xffb" would be read as one hex escape. Each of the two invalid
  // bytes comes back as three bytes, so 4 bytes become 8.
  fake->text = std::string(
      "a\xff"
      "b\xC3");
  EXPECT_EQ(run("local t = Paste() return t, #t"),
            "ok: a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD 8");
  fake->text.reset();
  EXPECT_EQ(run("return Paste()"), "ok: nil");
  EXPECT_THAT(run("Copy()"), ::testing::StartsWith("err: bad argument #1"));
}

// In ShowCursor only false hides: no argument, nil and 0 all show, and extra arguments are
// ignored. Every bad SetCursorPos call, including NaN and 1e300, does nothing and raises nothing.
// A valid position is scaled to physical pixels (10.5, 20 at scale 2 gives 21, 40); while
// unfocused, only the recorded position changes.
TEST_F(WindowApiTest, PointerFunctionsNeverRaise) {
  auto w = attach({800, 600}, 2.0);
  struct Case {
    const char* call;
    std::vector<bool> visibility;
  };
  const Case shows[] = {
      {"ShowCursor(false)", {false}},    {"ShowCursor()", {true}},
      {"ShowCursor(nil)", {true}},       {"ShowCursor(0)", {true}},
      {"ShowCursor(false, 1)", {false}}, {"ShowCursor(true)", {true}},
  };
  for (const auto& c : shows) {
    SCOPED_TRACE(c.call);
    w->cursor_visibility.clear();
    EXPECT_EQ(run(c.call), "ok:");
    EXPECT_EQ(w->cursor_visibility, c.visibility);
  }
  const char* ignored[] = {"SetCursorPos()",      "SetCursorPos(1)",      "SetCursorPos('1', 2)",
                           "SetCursorPos(1, {})", "SetCursorPos(0/0, 1)", "SetCursorPos(1, 1e300)"};
  for (const char* call : ignored) {
    SCOPED_TRACE(call);
    EXPECT_EQ(run(call), "ok:");
  }
  EXPECT_TRUE(w->cursor_moves.empty());
  EXPECT_EQ(run("SetCursorPos(10.5, 20) return GetCursorPos()"), "ok: 10.5 20");
  EXPECT_EQ(w->cursor_moves, (std::vector<std::pair<double, double>>{{21.0, 40.0}}));
  window_.focused = false;
  EXPECT_EQ(run("SetCursorPos(1, 2) return GetCursorPos()"), "ok: 1 2");
  EXPECT_EQ(w->cursor_moves.size(), 1u);
}

}  // namespace
}  // namespace ostrafel::kvx::api
