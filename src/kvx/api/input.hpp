// Key names as the Lua application knows them, the two functions that read the input state
// (IsKeyDown and GetCursorPos), and the two pointer functions this host gives a meaning
// (ShowCursor and SetCursorPos, which never raise).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"
#include "screen/events.hpp"
#include "screen/input_state.hpp"
#include "screen/window_state.hpp"

namespace ostrafel::kvx::api {

struct WheelUp {};
struct WheelDown {};
// What a key name is made from: a key, a mouse button or a wheel step.
using InputKey = std::variant<screen::LogicalKey, screen::MouseButton, WheelUp, WheelDown>;

struct KeyNameRow {
  std::string_view name;
  std::uint16_t code;  // named-key code
};
// The named keys that have a name; every other named key has none.
extern const std::array<KeyNameRow, 37> KEY_NAMES;

// A named key's row, a character key's text ("=" reads "+"); none for unidentified and dead
// keys and for named keys without a row.
std::optional<std::string_view> named_key_name(const screen::LogicalKey& key);
// "LEFTBUTTON" ... "MOUSE5" for kinds 0 to 4; none for "other" buttons.
std::optional<std::string_view> mouse_button_name(std::uint16_t kind);
std::optional<std::string_view> key_name(const InputKey& key);

// The full Unicode upper case of UTF-8 text (one character may become several).
std::string upper_case(std::string_view text);

lua::Ret<bool> IsKeyDown(const HostState& host, std::string_view name);
lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> GetCursorPos(const HostState& host);

// A logical coordinate as GetCursorPos reports it: truncated toward zero, 0 for negative values
// and NaN, 4294967295 from 2^32 up.
inline std::uint32_t cursor_coordinate(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// ShowCursor's arguments: hide only for the boolean false; anything else, none included, shows.
bool show_cursor_argument(lua_State* L, lua::Rest args);
// SetCursorPos's arguments: two finite numbers that f32 can hold, else none (the call does
// nothing).
std::optional<screen::CursorPos> cursor_pos_arguments(lua_State* L, lua::Rest args);
// The input state's cursor becomes the position at once, so GetCursorPos answers it; the pointer
// itself moves only in an attached window with the focus.
void set_cursor_pos(screen::WindowState& window, screen::InputState& input, screen::CursorPos pos);

lua::Ret<> ShowCursor(lua::Context& cx, lua::Rest args);
lua::Ret<> SetCursorPos(lua::Context& cx, lua::Rest args);

}  // namespace ostrafel::kvx::api
