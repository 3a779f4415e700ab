/*
 * Connects a screen's window state to a real window. Attaching replays what was recorded while no
 * window existed: a pending title and a hidden cursor. Cursor moves turn logical units into
 * physical ones through the effective scale.
 */
#include "screen/window_state.hpp"

#include <cmath>
#include <limits>

#include "util/log.hpp"

namespace ostrafel::screen {

void WindowState::attach_window(WindowHandle new_window) {
  if (pending_title) {
    new_window->set_title(*pending_title);
    pending_title.reset();
  }
  if (cursor_hidden) new_window->set_cursor_visible(false);
  inner_size = new_window->inner_size();
  // A scale the f32 cannot carry would poison every logical size; keep the old one then.
  if (auto scale = usable_scale_factor(new_window->scale_factor())) scale_factor = *scale;
  log::debug(log::target::clipboard, "creating the system clipboard handle");
  clipboard = ClipboardSlot{std::nullopt, new_window->make_clipboard()};
  window = std::move(new_window);
}

void WindowState::set_foreground() {
  if (window) window->set_foreground();
}

void WindowState::show_cursor(bool show) {
  cursor_hidden = !show;
  if (window) window->set_cursor_visible(show);
}

bool WindowState::move_cursor(float x, float y) {
  if (!window || !focused) return false;
  double scale = effective_scale();
  // With a scale of 2 and no override, logical (10, 5) becomes physical (20, 10).
  window->set_cursor_pos(static_cast<double>(x) * scale, static_cast<double>(y) * scale);
  return true;
}

std::optional<float> usable_scale_factor(double factor) {
  // Written negated so that NaN is refused too, and doubles beyond the float range stop here,
  // before the cast.
  if (!(std::abs(factor) <= std::numeric_limits<float>::max())) return std::nullopt;
  auto f = static_cast<float>(factor);
  if (!std::isfinite(f) || !(f > 0.0f)) return std::nullopt;
  return f;
}

}  // namespace ostrafel::screen
