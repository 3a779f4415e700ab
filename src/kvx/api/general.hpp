// The general functions of the host API: requests to exit and to restart.
#pragma once
#include <optional>
#include <string_view>

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// Exit(message): writes the message and a line end when there is one, then asks for exit at the
// screen's next transition poll; the script goes on.
lua::Ret<> Exit(lua::Context& cx, std::optional<std::string_view> message);
// Restart(): a new main state at the screen's next transition poll.
lua::Ret<> Restart(lua::Context& cx);

}  // namespace ostrafel::kvx::api
