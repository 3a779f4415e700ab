// Key names as the Lua application knows them, and the two functions that read the input state:
// IsKeyDown and GetCursorPos.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "screen/events.hpp"
#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

struct WheelUp {};
struct WheelDown {};
// What a key name is made from: a key, a mouse button or a wheel step.
using InputKey = std::variant<app::LogicalKey, app::MouseButton, WheelUp, WheelDown>;

struct KeyNameRow {
  std::string_view name;
  std::uint16_t code;  // named-key code
};
// The named keys that have a name; every other named key has none.
extern const std::array<KeyNameRow, 37> KEY_NAMES;

// A named key's row, a character key's text ("=" reads "+"); none for unidentified and dead
// keys and for named keys without a row.
std::optional<std::string_view> named_key_name(const app::LogicalKey& key);
// "LEFTBUTTON" ... "MOUSE5" for kinds 0 to 4; none for "other" buttons.
std::optional<std::string_view> mouse_button_name(std::uint16_t kind);
std::optional<std::string_view> key_name(const InputKey& key);

// The full Unicode upper case of UTF-8 text (one character may become several).
std::string upper_case(std::string_view text);

lua::Ret<bool> IsKeyDown(lua::Context& cx, std::string_view name);
lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> GetCursorPos(lua::Context& cx);

// A logical coordinate as GetCursorPos reports it: truncated toward zero, 0 for negative values
// and NaN, 4294967295 from 2^32 up.
inline std::uint32_t cursor_coordinate(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace ostrafel::kvx::api
