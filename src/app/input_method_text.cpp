#include "app/input_method_text.hpp"

#include <algorithm>

namespace ostrafel::app {

void InputMethodText::filtered(std::uint32_t keycode, std::uint64_t time, bool taken,
                               bool answered) {
  last_ = Shown{keycode, time, taken, answered};
}

void InputMethodText::press(std::uint32_t keycode, std::string& text) {
  if (!last_ || last_->keycode != keycode) return;
  last_->pressed = true;
  if (!last_->taken) return;
  if (held_.size() == kMostHeld) held_.pop_front();
  held_.push_back(Held{keycode, last_->time, std::move(text), ++presses_});
  if (last_->answered) answered_ = presses_;
  text.clear();
}

std::optional<std::string> InputMethodText::looked_up(std::uint32_t keycode, std::uint64_t time,
                                                      std::string_view text) {
  if (keycode == 0) {
    // What it composed took the presses before.
    answered_ = presses_;
    return std::string(text);
  }
  // Only the press just shown is looked up. One the window library reported as a press went out
  // with its own text or is held; one it did not (no later than the key's last press, which it
  // takes for a copy) is a copy.
  if (!last_ || last_->keycode != keycode || last_->time != time || last_->pressed)
    return std::nullopt;
  last_->pressed = true;
  // The first held of its keycode and time: presses of one key within a millisecond come back
  // in the order the method took them.
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const Held& h) { return h.keycode == keycode && h.time == time; });
  if (it == held_.end()) return std::string(text);
  std::string back = std::move(it->text);
  answered_ = std::max(answered_, it->order);
  held_.erase(it);
  return back;
}

bool InputMethodText::released(std::uint32_t keycode, std::uint64_t time, bool taken) {
  if (keycode >= taken_release_.size()) return false;
  // X times are milliseconds in 32 bits, which wrap.
  auto at = static_cast<std::uint32_t>(time);
  std::uint32_t& last = taken_release_[keycode];
  if (taken) {
    last = at;
    return false;
  }
  return last != 0 && static_cast<std::uint32_t>(last - at) < (std::uint32_t{1} << 31);
}

std::vector<std::string> InputMethodText::ended() {
  std::vector<std::string> texts;
  texts.reserve(held_.size());
  for (Held& h : held_)
    if (h.order > answered_) texts.push_back(std::move(h.text));
  held_.clear();
  last_.reset();
  return texts;
}

}  // namespace ostrafel::app
