// Room src/screen: the seam every screen implements (Screen, ScreenFrame, ScreenTransition,
// AppEvent, InputState, WindowState and the Window they see). Stands on batcher, clipboard and
// util; the screens and src/app stand on it.
//
// The screen seam: the chooser, the installer and the Lua application screen all answer these
// five operations, and the application object dispatches to whichever is current.
#pragma once
#include <cstdint>
#include <vector>

#include "screen/events.hpp"
#include "screen/window.hpp"
#include "batcher/draw_list.hpp"
#include "util/error.hpp"

namespace ostrafel::screen {

// One byte: 0 start edition 1, 1 start edition 2, 2 start the Lua application, 3..254 exit,
// 255 none.
using ScreenTransition = std::uint8_t;
namespace transition {
inline constexpr ScreenTransition StartEdition1 = 0;
inline constexpr ScreenTransition StartEdition2 = 1;
inline constexpr ScreenTransition StartLua = 2;
inline constexpr ScreenTransition Exit = 3;
inline constexpr ScreenTransition None = 255;
}  // namespace transition

// What a screen's frame step hands back.
struct ScreenFrame {
  std::vector<batcher::DrawItem> items;  // flattened, in drawing order
  float scale = 1.0f;                    // the effective scale the screen drew with
  bool unchanged = false;                // same drawing as the previous frame
  bool wants_redraw = false;
  std::uint32_t clear_color = 0xFF000000;  // packed RGBA, red in the low byte; alpha ignored
};

enum class ScreenKind : std::uint8_t { Chooser, Installer, Kvx, Other };

class Screen {
 public:
  virtual ~Screen() = default;
  virtual ScreenKind kind() const = 0;
  // Success carries the transition the event asks for (transition::None for nothing).
  virtual Result<ScreenTransition> handle_event(const AppEvent& event) = 0;
  virtual Result<ScreenFrame> frame() = 0;
  // The items of the last frame, handed back once the application object is done with them, so
  // the next frame fills the same storage and a steady frame allocates none.
  virtual void recycle_items(std::vector<batcher::DrawItem>&& /*items*/) {}
  virtual void attach_window(WindowHandle window) = 0;
  virtual void focus_lost() = 0;
  virtual Result<ScreenTransition> poll_transition() = 0;
  // Asked on a close request from the window. Only the Lua application screen may refuse (its
  // CanExit callback); a failure there counts as a refusal.
  virtual bool allows_close() { return true; }
};

}  // namespace ostrafel::screen
