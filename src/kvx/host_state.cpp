#include "kvx/host_state.hpp"

namespace ostrafel::kvx {

lua::Failure host_state_unavailable() { return lua::Failure(std::string(kHostStateUnavailable)); }

lua::Ret<HostRef> host_state(lua_State* L) {
  auto* cell = app_cell<HostState>(L);
  if (!cell || cell->borrows < 0) return std::unexpected(host_state_unavailable());
  return HostRef(cell);
}

lua::Ret<HostMut> host_state_mut(lua_State* L) {
  auto* cell = app_cell<HostState>(L);
  if (!cell || cell->borrows != 0) return std::unexpected(host_state_unavailable());
  return HostMut(cell);
}

}  // namespace ostrafel::kvx
