// Room src/chooser: the edition chooser, one screen. Stands on screen, batcher, fonts and util;
// knows no other screen and not src/app.
//
// The start screen when the command line names no edition: a title, a prompt, two option boxes
// ("Vorlund 1", "Vorlund 2") and two hint lines. The user picks an edition with the keyboard
// (Tab or the arrows toggle, Enter or Space activate on release) or the mouse (press and release
// on one box), or leaves with Escape. A pick or an exit waits in `transition` for the next poll.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "screen/input_state.hpp"
#include "screen/screen.hpp"
#include "screen/window_state.hpp"
#include "batcher/draw_list.hpp"
#include "util/shared.hpp"

namespace ostrafel::fonts {
class TextSystem;
}

namespace ostrafel::chooser {

// Options are 0 and 1; 2 stands for none in `hovered`, `pressed` and the hit test.
inline constexpr std::uint8_t kNoOption = 2;

// Colours, RGBA with red in the low byte.
namespace colour {
inline constexpr std::uint32_t Background = 0xFF191412;
inline constexpr std::uint32_t Title = 0xFF77B9DA;
inline constexpr std::uint32_t Text = 0xFFBFB7B4;  // prompt and hints
inline constexpr std::uint32_t Label = 0xFFFFFFFF;
inline constexpr std::uint32_t BorderSelected = 0xFF77B9DA;
inline constexpr std::uint32_t BorderHovered = 0xFFBDACA5;
inline constexpr std::uint32_t Border = 0xFF625653;
inline constexpr std::uint32_t FillPressed = 0xFF244358;
inline constexpr std::uint32_t FillHovered = 0xFF3E332F;
inline constexpr std::uint32_t FillSelected = 0xFF222B30;
inline constexpr std::uint32_t Fill = 0xFF2A221F;
}  // namespace colour

// Where everything goes, in logical units, for a logical window of w x h. The block is designed
// for 520 x 380 and shrinks (never grows) with the unit factor v, centred in the window.
struct ChooserLayout {
  float w = 0, h = 0;
  float v = 1;    // min(w / 520, h / 380, 1)
  float cx = 0;   // horizontal centre
  float top = 0;  // top of the block
  batcher::ClipRect boxes[2];

  static ChooserLayout of(float w, float h);
  float title_y() const { return top; }
  float prompt_y() const { return top + 48 * v; }
  float label_y(int option) const { return (boxes[option].y0 + boxes[option].y1) / 2 - 17 * v; }
  float hint_y() const { return top + 280 * v; }
  float quit_hint_y() const { return top + 304 * v; }
  // The option whose box holds the logical point: left and top edges inside, right and bottom
  // edges outside; kNoOption for none.
  std::uint8_t option_at(float x, float y) const;
};

class ChooserScreen final : public screen::Screen {
 public:
  explicit ChooserScreen(Shared<fonts::TextSystem> text_system,
                         screen::InputState input = screen::InputState());

  screen::ScreenKind kind() const override { return screen::ScreenKind::Chooser; }
  // Never fails and never answers a transition: picks reach the application object by the poll.
  Result<screen::ScreenTransition> handle_event(const screen::AppEvent& event) override;
  Result<screen::ScreenFrame> frame() override;
  void recycle_items(std::vector<batcher::DrawItem>&& items) override {
    spare_items_ = std::move(items);
  }
  void attach_window(screen::WindowHandle window) override;
  void focus_lost() override { interaction_reset(); }
  // The waiting transition, once; then transition::None until the next pick.
  Result<screen::ScreenTransition> poll_transition() override;

  // Activates option 0 or 1 unless a pick or an exit came first.
  void choose(std::uint8_t option);
  // The option under the cursor; kNoOption unless the cursor is known, inside and focused.
  std::uint8_t option_at_cursor() const;
  // One line of text centred on cx with its top at y, in the generic sans-serif family.
  void draw_text(batcher::DrawList& list, std::string_view text, float cx, float y, float size,
                 std::uint32_t colour, bool bold) const;
  ChooserLayout layout() const;

  std::uint32_t border_colour(std::uint8_t option) const;
  std::uint32_t fill_colour(std::uint8_t option) const;

  std::optional<std::uint64_t> last_frame_hash;
  screen::WindowState window;
  std::optional<screen::LogicalKey> pending_key;
  std::uint8_t pending_option = 0;
  Shared<fonts::TextSystem> text_system;
  screen::InputState input;
  std::optional<screen::CursorPos> cursor_pos;  // physical pixels, as CursorMoved carries it
  std::uint8_t selected = 0;
  bool finished = false;
  std::uint8_t hovered = kNoOption;
  std::uint8_t pressed = kNoOption;
  screen::ScreenTransition transition = screen::transition::None;

 private:
  void interaction_reset();
  // The interaction reset without releasing what input holds.
  void clear_pointer();
  void handle_input(const screen::AppEvent& event);

  // Reset at every frame; kept, with the storage the items are handed over in, so a still screen
  // allocates nothing.
  batcher::DrawList draw_list_;
  std::vector<batcher::DrawItem> spare_items_;
};

}  // namespace ostrafel::chooser
