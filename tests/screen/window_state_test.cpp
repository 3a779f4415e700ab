/*
 * Tests WindowState against FakeWindow: what attach_window reads from a window and applies to it,
 * how the scale factor and an override give the logical size, which scale values are usable, and
 * when cursor visibility and cursor moves reach the window.
 */
#include "screen/window_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screen/fakes.hpp"

namespace ostrafel::screen {
namespace {

using testing::FakeWindow;

// A pending title reaches only the first window attached and is then cleared; each attach reads
// size and scale, leaves focused alone and gives a clipboard backed by the system one with no
// local text.
TEST(WindowStateTest, AttachAppliesPendingTitleOnce) {
  WindowState state;
  state.pending_title = "Build planner";
  auto window = std::make_shared<FakeWindow>();
  window->size = {1920, 1080};
  window->scale = 2.0;
  state.focused = false;
  state.attach_window(window);
  EXPECT_EQ(window->titles, std::vector<std::string>{"Build planner"});
  EXPECT_FALSE(state.pending_title);
  EXPECT_EQ(state.inner_size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(state.scale_factor, 2.0f);
  EXPECT_FALSE(state.focused);  // left to the application object
  ASSERT_TRUE(state.clipboard);
  EXPECT_TRUE(state.clipboard->system);
  EXPECT_FALSE(state.clipboard->local_text);

  // Set so the second attach can be seen to discard the local text along with the old clipboard.
  state.clipboard->local_text = "old";
  auto second = std::make_shared<FakeWindow>();
  second->size = {100, 50};
  state.attach_window(second);
  EXPECT_TRUE(second->titles.empty());
  EXPECT_EQ(state.inner_size, (PhysicalSize{100, 50}));
  EXPECT_FALSE(state.clipboard->local_text);
  EXPECT_EQ(state.window, second);
}

// With no window the scale is 1 and the width 0; an override takes precedence over the window's
// factor: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720.
TEST(WindowStateTest, EffectiveScaleAndLogicalSize) {
  WindowState state;
  EXPECT_EQ(state.effective_scale(), 1.0f);
  EXPECT_EQ(state.logical_width(), 0.0f);
  state.inner_size = {1920, 1080};
  state.scale_factor = 2.0f;
  state.dpi_override = 1.5f;
  EXPECT_EQ(state.effective_scale(), 1.5f);
  EXPECT_EQ(state.logical_width(), 1280.0f);
  EXPECT_EQ(state.logical_height(), 720.0f);
}

TEST(WindowStateTest, SetForegroundNeedsAWindow) {
  WindowState state;
  state.set_foreground();  // nothing to do, nothing breaks
  auto window = std::make_shared<FakeWindow>();
  state.attach_window(window);
  state.set_foreground();
  EXPECT_EQ(window->foreground_calls, 1);
}

// A scale is usable only if it is finite and positive once narrowed to float: 1e300 becomes
// infinite and 1e-300 becomes 0.
TEST(WindowStateTest, OnlyFinitePositiveScalesAreUsable) {
  const struct {
    double in;
    std::optional<float> out;
  } cases[] = {
      {1.0, 1.0f},
      {1.25, 1.25f},
      {0.0, std::nullopt},
      {-2.0, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {1e300, std::nullopt},   // finite as f64, infinite as f32
      {1e-300, std::nullopt},  // becomes 0 as f32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(usable_scale_factor(c.in), c.out);
  }
}

// A visibility set before any window is applied at attachment; once attached, each call goes
// straight to the window, so hidden, shown, hidden arrive in that order.
TEST(WindowStateTest, CursorVisibilityIsAppliedNowOrAtAttachment) {
  WindowState state;
  state.show_cursor(false);
  auto window = std::make_shared<FakeWindow>();
  state.attach_window(window);
  EXPECT_EQ(window->cursor_visibility, std::vector<bool>{false});
  state.show_cursor(true);
  state.show_cursor(false);
  EXPECT_EQ(window->cursor_visibility, (std::vector<bool>{false, true, false}));
  state.show_cursor(true);
  auto shown = std::make_shared<FakeWindow>();
  state.attach_window(shown);
  EXPECT_TRUE(shown->cursor_visibility.empty());  // a new window shows its pointer anyway
}

// Moves need a window and focus, which starts true; logical coordinates are scaled to physical
// ones by the effective scale: (10,20) times 2 is (20,40), and with the 1.5 override (15,30).
TEST(WindowStateTest, CursorMovesOnlyInAnAttachedFocusedWindow) {
  WindowState state;
  EXPECT_FALSE(state.move_cursor(10, 20));
  auto window = std::make_shared<FakeWindow>();
  window->scale = 2.0;
  state.attach_window(window);
  EXPECT_TRUE(state.move_cursor(10, 20));
  state.dpi_override = 1.5f;
  EXPECT_TRUE(state.move_cursor(10, 20));
  state.focused = false;
  EXPECT_FALSE(state.move_cursor(1, 1));
  EXPECT_EQ(window->cursor_moves,
            (std::vector<std::pair<double, double>>{{20.0, 40.0}, {15.0, 30.0}}));
}

}  // namespace
}  // namespace ostrafel::screen
