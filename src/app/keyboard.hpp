// Key reports (X11/xkb keycodes) to window events through xkbcommon: the logical key, the text a
// press produces with every modifier applied, dead keys and compose sequences, and the modifier
// bits. A release reports the logical key its press reported, whatever changed in between.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/error.hpp"

struct xcb_connection_t;

namespace ostrafel::app {

struct KeyboardLayout {
  std::string rules, model, layout, variant, options;  // empty: xkbcommon's defaults
};

enum class KeyAction { Press, Repeat, Release };

class KeyTranslator {
 public:
  // locale picks the compose table; a locale without one leaves compose off.
  static Result<std::unique_ptr<KeyTranslator>> create(const KeyboardLayout& layout,
                                                       const std::string& locale);
  // The keymap and state the X server's core keyboard has right now, so custom keymaps, the
  // active group and the lock keys are what the user set up.
  static Result<std::unique_ptr<KeyTranslator>> create_from_x11(xcb_connection_t* connection,
                                                                const std::string& locale);
  ~KeyTranslator();
  KeyTranslator(const KeyTranslator&) = delete;
  KeyTranslator& operator=(const KeyTranslator&) = delete;

  // Appends a KeyboardInput and, when the modifier bits changed, a ModifiersChanged.
  void key(std::uint32_t keycode, KeyAction action, std::vector<WindowEvent>& out);
  // Brings Caps Lock and Num Lock in line with what the window system reports.
  void sync_locks(bool caps_lock, bool num_lock);
  // When the focus comes back: the server's keymap and state again (either may have changed
  // while we were away). Does nothing for translators not made from the server.
  void refresh_from_x11(std::vector<WindowEvent>& out);
  // The server's keymap changed (a new layout, a keycode remapped): read again before the next key.
  void keymap_changed() { keymap_stale_ = true; }
  // The server's layout group changed (a layout switch): the next key follows it.
  void group_changed(std::int32_t base, std::int32_t latched, std::int32_t locked);
  // Keys held while the focus goes are never released to us: forget them.
  void focus_lost(std::vector<WindowEvent>& out);
  std::uint32_t modifiers() const { return modifiers_; }

 private:
  struct Impl;
  explicit KeyTranslator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint32_t modifiers_ = 0;
  bool keymap_stale_ = false;
};

// The text of key presses while an X input method is open. The method is shown each press: one
// it leaves alone passes at once; one it takes either comes back later as a copy (same keycode
// and time) or, consumed, never; and what it composes arrives as a press of keycode 0. A method
// that answers later (ibus) may have many presses at a time, several of one key among them, and
// hands them back one by one. A press's own text (from the translator) is so held while the
// method has the press and given out when its copy comes back, whatever waits beside it. The
// window library knows a copy of a press by its time, but not a copy of a release: that would
// release the key again, maybe pressed anew since (a modifier the next press needs).
class InputMethodText {
 public:
  // The method was shown the press and took it, or not.
  void filtered(std::uint32_t keycode, std::uint64_t time, bool taken);
  // The translator's text for that press: stays in `text` when it goes out with the press, is
  // held (and `text` emptied) while the method has the press.
  void press(std::uint32_t keycode, std::string& text);
  // The window library looked up the text of a press the method left alone (empty where the key
  // has none): the text to hand out now, if any. What the method committed goes out as it is; a
  // copy handed back gives its press's held text, or its own where its press is held no more.
  std::optional<std::string> looked_up(std::uint32_t keycode, std::uint64_t time,
                                       std::string_view text);
  // The method was shown a release and took it, or not: whether it is the copy of one it took,
  // handed back (at its own time, no later than the key's last release it took).
  bool released(std::uint32_t keycode, std::uint64_t time, bool taken);

  // Presses held at most: those the method consumed are never claimed, the oldest give way.
  static constexpr std::size_t kMostHeld = 1024;
  std::size_t held() const { return held_.size(); }

 private:
  struct Shown {
    std::uint32_t keycode = 0;
    std::uint64_t time = 0;
    bool taken = false;
    bool pressed = false;  // the window library reported it as a key press
  };
  struct Held {
    std::uint32_t keycode;
    std::uint64_t time;
    std::string text;
  };
  std::optional<Shown> last_;
  std::deque<Held> held_;  // in the order pressed
  // By X keycode (8 to 255): the time of the last release the method took, 0 for none.
  std::array<std::uint32_t, 256> taken_release_{};
};

// The locale for compose sequences: LC_ALL, LC_CTYPE, LANG, else "C".
std::string compose_locale_from_env();

}  // namespace ostrafel::app
