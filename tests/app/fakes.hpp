// The event loop's fake, beside the screen seam's fakes, recording what the application object
// does.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "screen/fakes.hpp"

namespace ostrafel::app::testing {

class FakeLoop : public EventLoop {
 public:
  Result<screen::WindowHandle> create_window(const WindowAttributes& a) override {
    attributes.push_back(a);
    if (window_error) return fail(*window_error);
    return screen::WindowHandle(window);
  }
  void exit() override { exit_requested = true; }
  bool exiting() const override { return exit_requested; }

  std::shared_ptr<screen::testing::FakeWindow> window =
      std::make_shared<screen::testing::FakeWindow>();
  std::optional<std::string> window_error;
  std::vector<WindowAttributes> attributes;
  bool exit_requested = false;
};

}  // namespace ostrafel::app::testing
