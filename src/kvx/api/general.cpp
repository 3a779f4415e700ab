#include "kvx/api/general.hpp"

#include "util/log.hpp"

namespace ostrafel::kvx::api {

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
  for (int i = args.first; i < args.first + args.count; ++i) {
    std::string_view text;
    std::string cause;
    if (!lua::detail::convert_arg(L, i, text, cause)) return std::unexpected(lua::Failure(cause));
    if (text == "DPI_AWARE") dpi_aware = true;
  }
  return dpi_aware;
}

lua::Ret<double> GetTime() { return milliseconds_since_epoch(std::chrono::system_clock::now()); }

lua::Ret<> TakeScreenshot() {
  log::warn(log::target::api_general, "take_screenshot is not implemented!");
  return {};
}

}  // namespace ostrafel::kvx::api
