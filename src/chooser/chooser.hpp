// The start screen when the command line names no edition. This is its minimal form: it keeps the
// window state, answers the exit requests (Escape, the Exit event) and hands them out through the
// transition poll. Picking an edition and drawing the boxes come with the full chooser.
#pragma once
#include <cstdint>
#include <optional>

#include "app/input_state.hpp"
#include "app/screen.hpp"
#include "app/window_state.hpp"
#include "util/shared.hpp"

namespace ostrafel {
class TextSystem;
}

namespace ostrafel::chooser {

class ChooserScreen final : public app::Screen {
 public:
  explicit ChooserScreen(Shared<TextSystem> text_system, app::InputState input = app::InputState());

  app::ScreenKind kind() const override { return app::ScreenKind::Chooser; }
  Result<app::ScreenTransition> handle_event(const app::AppEvent& event) override;
  Result<app::ScreenFrame> frame() override;
  void attach_window(app::WindowHandle window) override;
  void focus_lost() override { interaction_reset(); }
  Result<app::ScreenTransition> poll_transition() override;

  std::optional<std::uint64_t> last_frame_hash;
  app::WindowState window;
  std::optional<app::LogicalKey> pending_key;
  std::uint8_t pending_option = 0;
  Shared<TextSystem> text_system;
  app::InputState input;
  std::optional<app::CursorPos> cursor_pos;
  std::uint8_t selected = 0;
  bool finished = false;
  std::uint8_t hovered = 2;
  std::uint8_t pressed = 2;
  app::ScreenTransition transition = app::transition::None;

 private:
  void interaction_reset();
  void clear_pointer();
};

}  // namespace ostrafel::chooser
