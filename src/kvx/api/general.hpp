// The general functions of the host API: the requests to exit and to restart, the clock, opening
// a URL, the render flags and the screenshot request.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"
#include "platform/platform.hpp"

namespace ostrafel::kvx::api {

// Exit(message): writes the message and a line end when there is one, then asks for exit at the
// screen's next transition poll; the script goes on.
lua::Ret<> Exit(lua::Context& cx, std::optional<std::string_view> message);
// Restart(): a new main state at the screen's next transition poll.
lua::Ret<> Restart(HostState& host);

// Whole milliseconds since 1970, cut toward zero (negative before 1970).
double milliseconds_since_epoch(std::chrono::system_clock::time_point t);

// What OpenURL answers: nothing on success, else the one text "Unable to open url!".
using OpenUrlResult = std::variant<std::tuple<>, std::string>;
OpenUrlResult open_url(platform::UrlOpener& opener, std::string_view url);

// RenderInit's arguments, each converted to text: whether one is exactly "DPI_AWARE". A value
// that is neither a string nor a number fails with the bare conversion cause.
lua::Ret<bool> render_init_dpi_aware(lua::Context& cx, lua::Rest args);

lua::Ret<double> GetTime();
lua::Ret<OpenUrlResult> OpenURL(const HostState& host, std::string_view url);
lua::Ret<> RenderInit(lua::Context& cx, lua::Rest args);
lua::Ret<> TakeScreenshot();

}  // namespace ostrafel::kvx::api
