// What the user holds down: keys, mouse buttons, and the last press per button for double-click
// detection. Owned by the chooser and by the Lua application screen; main thread only.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "screen/events.hpp"

namespace ostrafel::screen {

// A monotonic clock reading; injectable so tests control time.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
MonotonicClock steady_clock();

struct CursorPos {
  float x = 0, y = 0;
};

class InputState {
 public:
  struct Press {
    CursorPos pos;
    std::chrono::nanoseconds time;
  };

  // A second press of the same button within this time ...
  static constexpr std::chrono::nanoseconds kDoubleClickTime = std::chrono::milliseconds(500);
  // ... and no further than this on each axis, in logical units, is a double click.
  static constexpr float kDoubleClickDistance = 5.0f;

  explicit InputState(MonotonicClock clock = steady_clock());

  bool is_key_down(const LogicalKey& key) const { return pressed_keys.contains(key); }
  void set_key(const LogicalKey& key, bool pressed);
  bool is_down(MouseButton button) const { return pressed_buttons.contains(button); }
  // Answers whether this press completes a double click; always false for a release.
  bool set_button(MouseButton button, bool pressed);
  // Forgets every held key and button and every remembered press; modifiers become 0 and the
  // cursor stays where it is.
  void release_all();

  std::unordered_set<LogicalKey> pressed_keys;
  std::unordered_set<MouseButton> pressed_buttons;
  std::unordered_map<MouseButton, Press> last_press;
  // Logical window units; written by the owner.
  CursorPos cursor;
  // Bits as the Modifiers event carries them; written by the owner.
  std::uint32_t modifiers = 0;

 private:
  MonotonicClock clock_;
};

}  // namespace ostrafel::screen
