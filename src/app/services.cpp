// The real services of the application object. Screens that are not part of the program yet
// answer an error that names what is missing.
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/icon.hpp"
#include "platform/platform.hpp"
#include "resources/resources.hpp"

namespace ostrafel::app {

AppServices default_services() {
  AppServices s;
  s.installer = [](args::GameEdition edition, const std::filesystem::path& folder,
                   Shared<TextSystem>) -> Result<std::unique_ptr<Screen>> {
    return fail(fmt::format(
        "Cannot install {} into {}: the installer screen is not built into this program yet",
        args::to_possible_value(edition).help, folder.string()));
  };
  s.kvx = [](const std::filesystem::path& folder, Shared<TextSystem>, Shared<TextureManager>,
             std::optional<std::string>) -> Result<std::unique_ptr<Screen>> {
    return fail(fmt::format(
        "Cannot run the Lua application in {}: the Lua application screen is not built into this "
        "program yet",
        folder.string()));
  };
  s.install_folder = [](args::GameEdition edition) { return platform::install_folder(edition); };
  // No GPU set-up yet: the window opens without a renderer and frames are dropped.
  s.renderer = [](const WindowHandle&) -> Result<std::shared_ptr<Renderer>> {
    return std::shared_ptr<Renderer>();
  };
  s.icon = [] { return decode_icon(resources::icon_png()); };
  return s;
}

}  // namespace ostrafel::app
