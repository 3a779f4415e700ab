// Fakes of the window, its clipboard and the event loop, recording what they are asked.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace ostrafel::app::testing {

// As with the screen fake, get_text answers nullopt until the first set_text.
class FakeClipboard : public clipboard::Clipboard {
 public:
  std::optional<std::string> get_text() override { return text; }
  void set_text(std::string_view t) override { text = std::string(t); }
  std::optional<std::string> text;
};

// Records the calls an application makes, as counters and a title list; size and scale are set by
// the test.
class FakeWindow : public Window {
 public:
  void set_title(const std::string& t) override { titles.push_back(t); }
  PhysicalSize inner_size() const override { return size; }
  double scale_factor() const override { return scale; }
  void set_foreground() override { ++foreground_calls; }
  void request_redraw() override { ++redraw_requests; }
  std::shared_ptr<clipboard::Clipboard> make_clipboard() override {
    ++clipboards_made;
    return std::make_shared<FakeClipboard>();
  }

  std::vector<std::string> titles;
  PhysicalSize size{800, 600};
  double scale = 1.0;
  int foreground_calls = 0;
  int redraw_requests = 0;
  int clipboards_made = 0;
};

class FakeLoop : public EventLoop {
 public:
  // The attributes are kept even when creation fails; with window_error set the call fails with
  // it, otherwise every call hands back the same shared window.
  Result<WindowHandle> create_window(const WindowAttributes& a) override {
    attributes.push_back(a);
    if (window_error) return fail(*window_error);
    return WindowHandle(window);
  }
  // Only sets the flag that exiting reports; nothing is stopped.
  void exit() override { exit_requested = true; }
  bool exiting() const override { return exit_requested; }

  // Shared with each handle returned, so a test can inspect the window the application was given.
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::optional<std::string> window_error;
  std::vector<WindowAttributes> attributes;
  bool exit_requested = false;
};

}  // namespace ostrafel::app::testing
