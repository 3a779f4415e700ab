/*
 * Turns a failed shared or exclusive borrow of the state's HostState, whether it is missing or
 * already borrowed, into the failure "host state is not available".
 */
#include "kvx/host_state.hpp"

namespace ostrafel::kvx {

lua::Failure host_state_unavailable() { return lua::Failure(std::string(kHostStateUnavailable)); }

lua::Ret<HostRef> host_state(lua_State* L) {
  auto host = try_borrow<HostState>(L);
  if (!host) return std::unexpected(host_state_unavailable());
  return std::move(*host);
}

lua::Ret<HostMut> host_state_mut(lua_State* L) {
  auto host = try_borrow_mut<HostState>(L);
  if (!host) return std::unexpected(host_state_unavailable());
  return std::move(*host);
}

}  // namespace ostrafel::kvx
