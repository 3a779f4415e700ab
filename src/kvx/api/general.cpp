/*
 * Bodies of the general host functions. Exit and RenderInit borrow the mutable host record only
 * after their arguments are read, then set a flag on it. Restart sets its flag on the record it is
 * given. GetTime reads the system clock, and OpenURL passes the text to the host's URL opener.
 * Nothing here acts on these flags; the code only sets them.
 */
#include "kvx/api/general.hpp"

#include <string>

#include "kvx/api/console.hpp"
#include "kvx/host_state.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx::api {

lua::Ret<> Exit(lua::Context& cx, std::optional<std::string_view> message) {
  // The message is written before the host record is borrowed, so it still appears when that
  // borrow fails.
  if (message) write_stdout(std::string(*message) + "\n");
  auto host = host_state_mut(cx);
  if (!host) return std::unexpected(host.error());
  (*host)->exit_requested = true;
  return {};
}

lua::Ret<> Restart(HostState& host) {
  host.restart_requested = true;
  return {};
}

// duration_cast truncates toward zero, so a time 1500.7 ms after the epoch gives 1500 and one
// 1500.7 ms before it gives -1500.
double milliseconds_since_epoch(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return static_cast<double>(ms.count());
}

OpenUrlResult open_url(platform::UrlOpener& opener, std::string_view url) {
  if (opener.open(url)) return std::tuple<>{};
  return std::string("Unable to open url!");
}

lua::Ret<bool> render_init_dpi_aware(lua::Context& cx, lua::Rest args) {
  lua_State* L = cx.state();
  bool dpi_aware = false;
  // Every argument is converted, even after a "DPI_AWARE" match, so a later argument that cannot
  // be converted still fails the call.
  for (int i = args.first; i < args.first + args.count; ++i) {
    auto text = lua::convert<std::string_view>(L, i);
    if (!text) return std::unexpected(lua::Failure(std::move(text.error())));
    if (*text == "DPI_AWARE") dpi_aware = true;
  }
  return dpi_aware;
}

lua::Ret<double> GetTime() { return milliseconds_since_epoch(std::chrono::system_clock::now()); }

lua::Ret<OpenUrlResult> OpenURL(const HostState& host, std::string_view url) {
  return open_url(*host.url_opener, url);
}

lua::Ret<> RenderInit(lua::Context& cx, lua::Rest args) {
  auto dpi_aware = render_init_dpi_aware(cx, args);
  if (!dpi_aware) return std::unexpected(dpi_aware.error());
  auto host = host_state_mut(cx);
  if (!host) return std::unexpected(host.error());
  (*host)->dpi_aware = *dpi_aware;
  return {};
}

lua::Ret<> TakeScreenshot() {
  log::warn(log::target::api_general, "take_screenshot is not implemented!");
  return {};
}

}  // namespace ostrafel::kvx::api
