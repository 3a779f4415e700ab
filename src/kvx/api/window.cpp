/*
 * Implements the window API over the screen's WindowState. It converts physical pixels to logical
 * units through the effective scale. It sets the title, or keeps it in pending_title until a
 * window is attached. The DPI override is stored as a float factor but exchanged with Lua as an
 * integer percent. The Lua-facing functions borrow the host state through their parameters, except
 * SetDPIScaleOverridePercent, which borrows only after converting its argument.
 */
#include "kvx/api/window.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "kvx/host_state.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx::api {
namespace {

// Divides in float and clamps to the u32 range: 1920 pixels at scale 1.5 give 1280. With a zero
// scale, 0 pixels give NaN and so 0, and any other count gives infinity and so the maximum.
std::uint32_t logical(std::uint32_t pixels, float scale) {
  float v = static_cast<float>(pixels) / scale;
  if (!(v >= 0.0f)) return 0;  // NaN as well
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The end of the longest start of `text` that fits `limit` bytes without splitting a character.
// Bytes that are not valid UTF-8 count as characters of their own once three continuation bytes
// have been passed over.
std::size_t character_boundary(std::string_view text, std::size_t limit) {
  // A continuation byte at the limit means the limit splits a character, so the cut steps back to
  // its lead byte. For a three-byte character at bytes 4 to 6 with limit 5, byte 5 is a
  // continuation and byte 4 is not, so the cut is at 4.
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  return end;
}

}  // namespace

std::tuple<std::uint32_t, std::uint32_t> screen_size(const screen::WindowState& w, bool dpi_aware) {
  if (dpi_aware) return {w.inner_size.width, w.inner_size.height};
  float s = w.effective_scale();
  return {logical(w.inner_size.width, s), logical(w.inner_size.height, s)};
}

double screen_scale(const screen::WindowState& w) {
  return static_cast<double>(w.effective_scale());
}

void set_window_title(screen::WindowState& w, std::string title) {
  if (title.size() > kMaxWindowTitleBytes) {
    log::debug(log::target::app, "cutting a window title of {} bytes to {}", title.size(),
               kMaxWindowTitleBytes);
    // The cut can land up to three bytes below the limit.
    title.resize(character_boundary(title, kMaxWindowTitleBytes));
  }
  // Without a window, the title replaces any earlier pending_title.
  if (w.window)
    w.window->set_title(title);
  else
    w.pending_title = std::move(title);
}

void set_dpi_override_percent(screen::WindowState& w, std::int32_t percent) {
  if (percent == 0)
    w.dpi_override.reset();
  else if (percent > 0)
    w.dpi_override = static_cast<float>(percent) / 100.0f;
}

std::int32_t dpi_override_percent(const screen::WindowState& w) {
  if (!w.dpi_override) return 0;
  // An override of 1.25 gives 125. The range checks keep the float-to-int conversion within i32.
  float x = *w.dpi_override * 100.0f;
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

lua::Ret<std::int32_t> percent_argument(lua::Context& cx, lua::Rest args) {
  auto percent = lua::convert<std::int32_t>(cx.state(), args.first);
  if (percent) return *percent;
  if (args.count == 0) return std::unexpected(lua::Failure(std::move(percent.error())));
  return std::unexpected(cx.arg_error(1, percent.error()));
}

lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> GetScreenSize(const HostState& host) {
  return screen_size(host.window, host.dpi_aware);
}

lua::Ret<double> GetScreenScale(const HostState& host) { return screen_scale(host.window); }

lua::Ret<> SetWindowTitle(HostState& host, std::string title) {
  set_window_title(host.window, std::move(title));
  return {};
}

lua::Ret<> SetForeground(HostState& host) {
  host.window.set_foreground();
  return {};
}

// The argument is converted before the exclusive borrow is taken, so no borrow is held while Lua
// values are read.
lua::Ret<> SetDPIScaleOverridePercent(lua::Context& cx, lua::Rest args) {
  auto percent = percent_argument(cx, args);
  if (!percent) return std::unexpected(percent.error());
  auto host = host_state_mut(cx);
  if (!host) return std::unexpected(host.error());
  set_dpi_override_percent((*host)->window, *percent);
  return {};
}

lua::Ret<std::int32_t> GetDPIScaleOverridePercent(const HostState& host) {
  return dpi_override_percent(host.window);
}

}  // namespace ostrafel::kvx::api
