#include "kvx/api/clipboard.hpp"

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

void copy_text(app::WindowState& w, std::string_view text) {
  if (!w.clipboard) return;
  if (w.clipboard->system) w.clipboard->system->set_text(text);
  else w.clipboard->local_text = std::string(text);
}

std::optional<std::string> paste_text(const app::WindowState& w) {
  if (!w.clipboard) return std::nullopt;
  if (!w.clipboard->system) return w.clipboard->local_text;
  auto text = w.clipboard->system->get_text();
  if (!text) return std::nullopt;
  return lua::utf8_lossy(*text);
}

}  // namespace ostrafel::kvx::api
