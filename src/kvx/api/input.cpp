#include "kvx/api/input.hpp"

#include <cmath>
#include <limits>

namespace ostrafel::kvx::api {

bool show_cursor_argument(lua_State* L, lua::Rest args) {
  return !(args.count > 0 && lua_type(L, args.first) == LUA_TBOOLEAN && !lua_toboolean(L, args.first));
}

std::optional<app::CursorPos> cursor_pos_arguments(lua_State* L, lua::Rest args) {
  if (args.count < 2) return std::nullopt;
  float xy[2];
  for (int i = 0; i < 2; ++i) {
    int index = args.first + i;
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    double v = lua_tonumber(L, index);
    if (!(std::abs(v) <= std::numeric_limits<float>::max())) return std::nullopt;
    xy[i] = static_cast<float>(v);
  }
  return app::CursorPos{xy[0], xy[1]};
}

void set_cursor_pos(app::WindowState& window, app::InputState& input, app::CursorPos pos) {
  input.cursor = pos;
  window.move_cursor(pos.x, pos.y);
}

}  // namespace ostrafel::kvx::api
