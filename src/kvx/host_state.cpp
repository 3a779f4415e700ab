#include "kvx/host_state.hpp"

namespace ostrafel::kvx {

lua::Ret<HostRef> host_state(lua_State* L) {
  if (auto b = try_borrow<HostState>(L)) return std::move(*b);
  return std::unexpected(lua::Failure(std::string(kHostStateUnavailable)));
}

lua::Ret<HostMut> host_state_mut(lua_State* L) {
  if (auto b = try_borrow_mut<HostState>(L)) return std::move(*b);
  return std::unexpected(lua::Failure(std::string(kHostStateUnavailable)));
}

}  // namespace ostrafel::kvx
