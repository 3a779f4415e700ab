// The clipboard functions of the host API, on the Lua application screen's WindowState: the
// system clipboard once a window is attached, nothing before.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"
#include "screen/window_state.hpp"

namespace ostrafel::kvx::api {

// Dropped before a window is attached; a failed write is not reported.
void copy_text(screen::WindowState& window, std::string_view text);
// None before a window is attached or when the clipboard holds no text. Another program may have
// put any bytes there: invalid UTF-8 becomes U+FFFD, so the text functions can take the result.
std::optional<std::string> paste_text(const screen::WindowState& window);

// Neither ever raises for the clipboard's sake: a failed write is dropped, a failed read is nil.
lua::Ret<> Copy(HostState& host, std::string_view text);
lua::Ret<std::optional<std::string>> Paste(const HostState& host);

}  // namespace ostrafel::kvx::api
