#include "kvx/api/general.hpp"

#include <string>

#include "kvx/api/console.hpp"
#include "kvx/host_state.hpp"

namespace ostrafel::kvx::api {

lua::Ret<> Exit(lua::Context& cx, std::optional<std::string_view> message) {
  if (message) write_stdout(std::string(*message) + "\n");
  auto host = host_state_mut(cx);
  if (!host) return std::unexpected(host.error());
  (*host)->exit_requested = true;
  return {};
}

lua::Ret<> Restart(lua::Context& cx) {
  auto host = host_state_mut(cx);
  if (!host) return std::unexpected(host.error());
  (*host)->restart_requested = true;
  return {};
}

}  // namespace ostrafel::kvx::api
