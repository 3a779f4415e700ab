// The pointer functions of the host API that this host gives a meaning: ShowCursor and
// SetCursorPos. Neither ever raises.
#pragma once
#include <optional>

#include "lua/binding.hpp"
#include "screen/input_state.hpp"
#include "screen/window_state.hpp"

namespace ostrafel::kvx::api {

// ShowCursor's arguments: hide only for the boolean false; anything else, none included, shows.
bool show_cursor_argument(lua_State* L, lua::Rest args);
// SetCursorPos's arguments: two finite numbers that f32 can hold, else none (the call does nothing).
std::optional<app::CursorPos> cursor_pos_arguments(lua_State* L, lua::Rest args);
// The input state's cursor becomes the position at once, so GetCursorPos answers it; the pointer
// itself moves only in an attached window with the focus.
void set_cursor_pos(app::WindowState& window, app::InputState& input, app::CursorPos pos);

}  // namespace ostrafel::kvx::api
