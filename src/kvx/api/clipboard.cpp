/*
 * Copy and paste go to the window's system clipboard when one is set, or else to a locally kept
 * string. Copy and Paste wrap copy_text and paste_text for Lua.
 */
#include "kvx/api/clipboard.hpp"

#include "kvx/host_state.hpp"
#include "util/utf8.hpp"

namespace ostrafel::kvx::api {

void copy_text(screen::WindowState& w, std::string_view text) {
  if (!w.clipboard) return;
  if (w.clipboard->system)
    w.clipboard->system->set_text(text);
  else
    w.clipboard->local_text = std::string(text);
}

std::optional<std::string> paste_text(const screen::WindowState& w) {
  if (!w.clipboard) return std::nullopt;
  // The local string comes back as stored, without UTF-8 repair.
  if (!w.clipboard->system) return w.clipboard->local_text;
  auto text = w.clipboard->system->get_text();
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

lua::Ret<> Copy(HostState& host, std::string_view text) {
  copy_text(host.window, text);
  return {};
}

lua::Ret<std::optional<std::string>> Paste(const HostState& host) {
  return paste_text(host.window);
}

}  // namespace ostrafel::kvx::api
