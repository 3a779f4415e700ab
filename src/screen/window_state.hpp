// What a screen knows about the window: handle, size, scale, focus, cursor, a DPI override, a
// title set before the window existed, and the clipboard. A screen may exist before the window
// does and then works with the start values until attach_window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "screen/window.hpp"

namespace ostrafel::screen {

struct ClipboardSlot {
  // Text held in the process when the system clipboard is not used.
  std::optional<std::string> local_text;
  std::shared_ptr<clipboard::Clipboard> system;
};

struct WindowState {
  std::optional<ClipboardSlot> clipboard;
  std::optional<float> dpi_override;
  WindowHandle window;
  PhysicalSize inner_size;
  std::optional<std::string> pending_title;
  float scale_factor = 1.0f;
  bool cursor_inside = true;
  bool focused = true;
  // Asked for by the Lua application; applied to every window attached later too.
  bool cursor_hidden = false;

  // Applies and clears a pending title, reads size and scale, and starts a fresh clipboard slot
  // on the system clipboard. focused and cursor_inside are left alone.
  void attach_window(WindowHandle new_window);
  void set_foreground();
  // Hides or shows the pointer over the window, now or when the window comes.
  void show_cursor(bool show);
  // Moves the pointer to a spot given in logical units, only while a window is attached and has
  // the focus; answers whether it moved.
  bool move_cursor(float x, float y);
  // The DPI override when set, else the window's scale factor.
  float effective_scale() const { return dpi_override ? *dpi_override : scale_factor; }
  // inner_size divided by the effective scale.
  float logical_width() const { return static_cast<float>(inner_size.width) / effective_scale(); }
  float logical_height() const { return static_cast<float>(inner_size.height) / effective_scale(); }
};

// Scale factors that may reach a screen: finite and above zero once converted to f32.
std::optional<float> usable_scale_factor(double factor);

}  // namespace ostrafel::screen
