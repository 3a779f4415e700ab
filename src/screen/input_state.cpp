/*
 * Keeps the held keys and buttons and detects double clicks. It compares each press with the
 * remembered last press of the same button, using the cursor position the owner last wrote and the
 * time from the injected clock. release_all drops all of this state at once.
 */
#include "screen/input_state.hpp"

#include <cmath>

namespace ostrafel::screen {

MonotonicClock steady_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
}

InputState::InputState(MonotonicClock clock) : clock_(std::move(clock)) {}

void InputState::set_key(const LogicalKey& key, bool pressed) {
  if (pressed) {
    pressed_keys.insert(key);
  } else {
    pressed_keys.erase(key);
  }
}

bool InputState::set_button(MouseButton button, bool pressed) {
  if (!pressed) {
    pressed_buttons.erase(button);
    return false;
  }
  pressed_buttons.insert(button);
  auto now = clock_();
  auto it = last_press.find(button);
  if (it == last_press.end()) {
    last_press.emplace(button, Press{cursor, now});
    return false;
  }
  // Elapsed time is clamped to zero when the clock reading is not later than the stored one.
  auto elapsed = now > it->second.time ? now - it->second.time : std::chrono::nanoseconds(0);
  const CursorPos& p = it->second.pos;
  // Written so that a NaN on either side fails the comparison.
  bool double_click = elapsed < kDoubleClickTime &&
                      std::abs(p.x - cursor.x) <= kDoubleClickDistance &&
                      std::abs(p.y - cursor.y) <= kDoubleClickDistance;
  if (double_click) {
    // The remembered press is forgotten, so a third quick press starts a new pair. With presses at
    // 0, 200 and 400 ms, only the second completes a double click.
    last_press.erase(it);
    return true;
  }
  // A press that is too late or too far away becomes the new first press.
  it->second = Press{cursor, now};
  return false;
}

void InputState::release_all() {
  pressed_keys.clear();
  pressed_buttons.clear();
  last_press.clear();
  modifiers = 0;
}

}  // namespace ostrafel::screen
