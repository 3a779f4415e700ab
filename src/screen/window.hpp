// The window as screens and the application object see it: a narrow, platform-neutral seam.
// The real window (GLFW on X11) lives in the event loop; tests hand in a fake.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "clipboard/clipboard.hpp"

struct GLFWwindow;

namespace ostrafel::screen {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void set_title(const std::string& title) = 0;
  // Client area in physical pixels.
  virtual PhysicalSize inner_size() const = 0;
  virtual double scale_factor() const = 0;
  // Does nothing when the window is hidden, minimised or already in front.
  virtual void set_foreground() = 0;
  // Several requests before the loop gets to it give one redraw.
  virtual void request_redraw() = 0;
  // Hides or shows the pointer while it is over the client area. Windows without a pointer of
  // their own ignore this and the move below.
  virtual void set_cursor_visible(bool) {}
  // Moves the pointer to a spot of the client area, in physical pixels from its top left.
  virtual void set_cursor_pos(double /*x*/, double /*y*/) {}
  // A new handle of the system clipboard, used through this window.
  virtual std::shared_ptr<clipboard::Clipboard> make_clipboard() = 0;
  // The GLFW window for surface creation; null for windows that are not GLFW's.
  virtual GLFWwindow* glfw_window() const { return nullptr; }
};

// Shared with the renderer's surface, hence an atomic count.
using WindowHandle = std::shared_ptr<Window>;

}  // namespace ostrafel::screen
