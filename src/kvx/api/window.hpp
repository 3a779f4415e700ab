// The window functions of the host API: size, scale, title, foreground and the DPI override, on
// the Lua application screen's WindowState.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"
#include "screen/window_state.hpp"

namespace ostrafel::kvx::api {

// The client size: physical pixels when DPI-aware, else divided by the effective scale in f32
// and cut toward zero. 0, 0 before a window is attached.
std::tuple<std::uint32_t, std::uint32_t> screen_size(const screen::WindowState& window,
                                                     bool dpi_aware);
// The effective scale, widened from f32.
double screen_scale(const screen::WindowState& window);
// Sets the attached window's title at once, or keeps it for the window to come. A title longer
// than kMaxWindowTitleBytes is cut there, before the character the limit would split.
void set_window_title(screen::WindowState& window, std::string title);
// Far beyond any title a window manager shows, and small enough that the window system takes it
// in one request even without its big-request extension (256 KiB).
inline constexpr std::size_t kMaxWindowTitleBytes = 64 * 1024;
// 0 removes the override, a positive percent sets percent / 100 (f32), a negative one does nothing.
void set_dpi_override_percent(screen::WindowState& window, std::int32_t percent);
// The override times 100 (f32), cut toward zero and saturated to i32; 0 when there is none.
std::int32_t dpi_override_percent(const screen::WindowState& window);

lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> GetScreenSize(const HostState& host);
lua::Ret<double> GetScreenScale(const HostState& host);
lua::Ret<> SetWindowTitle(HostState& host, std::string title);
lua::Ret<> SetForeground(HostState& host);
lua::Ret<> SetDPIScaleOverridePercent(lua::Context& cx, lua::Rest args);
lua::Ret<std::int32_t> GetDPIScaleOverridePercent(const HostState& host);

// SetDPIScaleOverridePercent's argument as a signed 32-bit integer. Without any argument at all
// the failure is the bare conversion cause, else the usual error for argument 1.
lua::Ret<std::int32_t> percent_argument(lua::Context& cx, lua::Rest args);

}  // namespace ostrafel::kvx::api
