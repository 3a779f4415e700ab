/*
 * Tests InputState's double-click detection, its key and button bookkeeping and release_all, with
 * time driven by a manual clock given to the constructor. Each double-click case replays presses
 * at set offsets and cursor positions, optionally after a release or a release_all. For each press
 * it checks what set_button(button, true) returns.
 */
#include "screen/input_state.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrafel::screen {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  // Starts at one second; each press sets it to one second plus its offset.
  std::chrono::nanoseconds now{1s};
  // The function captures this, so the clock must outlive the InputState given it; changing now
  // changes the time of every later read.
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

constexpr MouseButton kLeft{MouseButton::Left, 0};
constexpr MouseButton kRight{MouseButton::Right, 0};

// One step of a sequence; double_click is what the press is expected to return.
struct Press {
  MouseButton button;
  std::chrono::nanoseconds at;  // from the start
  CursorPos pos;
  bool double_click;
  bool release_first = false;  // a release of the same button just before
  // When set, release_all runs just before the press, forgetting the remembered press.
  bool release_all_first = false;
};

struct Sequence {
  const char* name;
  std::vector<Press> presses;
};

TEST(InputStateTest, DoubleClickRules) {
  // The cases trace the rules: 499 ms counts, 500 ms does not, and the failed press becomes the
  // new record, so one 400 ms later counts; (0,0) to (5,5) counts while 5.01 on one axis does not,
  // so each axis is judged alone up to 5; a double click uses up the record; a press of another
  // button leaves it; a release does not restart its time; NaN never counts; an earlier clock
  // reading counts as no time passed.
  const Sequence cases[] = {
      {"499_ms_apart", {{kLeft, 0ms, {}, false}, {kLeft, 499ms, {}, true}}},
      {"500_ms_is_too_late",
       {{kLeft, 0ms, {}, false}, {kLeft, 500ms, {}, false}, {kLeft, 900ms, {}, true}}},
      {"5_units_apart_counts", {{kLeft, 0ms, {0, 0}, false}, {kLeft, 100ms, {5, 5}, true}}},
      {"5_01_apart_moves_the_record",
       {{kLeft, 0ms, {0, 0}, false},
        {kLeft, 100ms, {5.01f, 0}, false},
        {kLeft, 200ms, {5.01f, 4}, true}}},
      {"four_quick_presses",
       {{kLeft, 0ms, {}, false},
        {kLeft, 50ms, {}, true},
        {kLeft, 100ms, {}, false},
        {kLeft, 150ms, {}, true}}},
      {"other_button_between",
       {{kLeft, 0ms, {}, false}, {kRight, 100ms, {}, false}, {kLeft, 200ms, {}, true}}},
      {"release_keeps_first_press_time",
       {{kLeft, 0ms, {}, false}, {kLeft, 600ms, {}, false, true}}},
      {"release_all_forgets", {{kLeft, 0ms, {}, false}, {kLeft, 100ms, {}, false, false, true}}},
      {"nan_fails", {{kLeft, 0ms, {0, 0}, false}, {kLeft, 100ms, {NAN, 0}, false}}},
      {"clock_going_back_saturates", {{kLeft, 300ms, {}, false}, {kLeft, 100ms, {}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    InputState input(clock.fn());
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const Press& p = c.presses[i];
      SCOPED_TRACE(i);
      clock.now = 1s + p.at;
      // A release never reports a double click, so it answers false.
      if (p.release_first) {
        EXPECT_FALSE(input.set_button(p.button, false));
      }
      if (p.release_all_first) input.release_all();
      // Set before the press, since the press is judged by the cursor position at that moment.
      input.cursor = p.pos;
      EXPECT_EQ(input.set_button(p.button, true), p.double_click);
    }
  }
}

// Repeated presses of a key hold one entry, keys match by exact character, and releasing a key
// that is not held changes nothing.
TEST(InputStateTest, KeysAndButtonsAreHeldOnce) {
  InputState input;
  auto a = LogicalKey::character("a");
  input.set_key(a, true);
  input.set_key(LogicalKey::character("a"), true);  // keyboard repeat
  EXPECT_EQ(input.pressed_keys.size(), 1u);
  EXPECT_FALSE(input.is_key_down(LogicalKey::character("A")));
  input.set_key(LogicalKey::named(named_key::Shift), false);  // not held: nothing
  input.set_key(a, false);
  EXPECT_FALSE(input.is_key_down(a));

  input.set_button({MouseButton::Other, 7}, true);
  EXPECT_TRUE(input.is_down({MouseButton::Other, 7}));
  EXPECT_FALSE(input.is_down({MouseButton::Other, 8}));
  input.set_button({MouseButton::Middle, 1}, true);
  EXPECT_TRUE(input.is_down({MouseButton::Middle, 9}));  // number ignored for kinds 0-4
  input.set_button({MouseButton::Middle, 2}, false);
  EXPECT_FALSE(input.is_down({MouseButton::Middle, 0}));
}

// release_all empties keys, buttons and the remembered presses and zeroes modifiers, but leaves
// the cursor where it was.
TEST(InputStateTest, ReleaseAllKeepsCursorAndClearsModifiers) {
  InputState input;
  input.cursor = {3, 4};
  input.modifiers = 0x24;
  input.set_key(LogicalKey::named(named_key::Enter), true);
  input.set_button(kLeft, true);
  input.release_all();
  EXPECT_TRUE(input.pressed_keys.empty());
  EXPECT_TRUE(input.pressed_buttons.empty());
  EXPECT_TRUE(input.last_press.empty());
  EXPECT_EQ(input.modifiers, 0u);
  EXPECT_EQ(input.cursor.x, 3);
  EXPECT_EQ(input.cursor.y, 4);
}

}  // namespace
}  // namespace ostrafel::screen
