// The presses an X input method holds and their texts, free of X: x11_input_method.cpp keeps it
// for the method it wraps.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrafel::app {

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
  // The method was shown the press and took it, or not; `answered`: it answered before the call
  // returned (a method the client waits for), so a copy it hands back is already queued, and a
  // press it took without one it consumed.
  void filtered(std::uint32_t keycode, std::uint64_t time, bool taken, bool answered = false);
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

  // The method ended (or fell silent): the text of each press it still had, in the order pressed,
  // as without a method. A method works through its presses in order, so those pressed before the
  // last it answered (handed back, committed text after, or answered at once) were consumed, and
  // give none. Nothing held before comes out later.
  std::vector<std::string> ended();

  // Presses held at most: those the method consumed are never claimed, the oldest give way.
  static constexpr std::size_t kMostHeld = 1024;
  std::size_t held() const { return held_.size(); }

 private:
  struct Shown {
    std::uint32_t keycode = 0;
    std::uint64_t time = 0;
    bool taken = false;
    bool answered = false;
    bool pressed = false;  // the window library reported it as a key press
  };
  struct Held {
    std::uint32_t keycode;
    std::uint64_t time;
    std::string text;
    std::uint64_t order;  // presses held before it, and 1
  };
  std::optional<Shown> last_;
  std::deque<Held> held_;  // in the order pressed
  std::uint64_t presses_ = 0;
  std::uint64_t answered_ = 0;  // the order of the last press the method answered
  // By X keycode (8 to 255): the time of the last release the method took, 0 for none.
  std::array<std::uint32_t, 256> taken_release_{};
};

}  // namespace ostrafel::app
