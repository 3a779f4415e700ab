// The real services of the application object. Screens that are not part of the program yet
// answer an error that names what is missing.
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/icon.hpp"
#include "installer/installer.hpp"
#include "kvx/screen.hpp"
#include "platform/platform.hpp"
#include "renderer/renderer.hpp"
#include "resources/resources.hpp"

namespace ostrafel::app {

// Each member builds its object only when called; building the services creates no screen,
// renderer or icon.
AppServices default_services() {
  AppServices s;
  s.installer = [](args::GameEdition edition, const std::filesystem::path& folder,
                   Shared<fonts::TextSystem> text) -> Result<std::unique_ptr<screen::Screen>> {
    // Constructing the installer screen cannot fail, so this always succeeds.
    return std::make_unique<installer::InstallerScreen>(edition, folder, std::move(text));
  };
  s.kvx = [](const std::filesystem::path& folder, Shared<fonts::TextSystem> text,
             Shared<textures::TextureManager> textures,
             std::optional<std::string> url) -> Result<std::unique_ptr<screen::Screen>> {
    auto screen =
        kvx::KvxScreen::create(folder, std::move(text), std::move(textures), std::move(url));
    // Failures are passed on with their own message; on success the KvxScreen is handed back as
    // its Screen base.
    if (!screen) return std::unexpected(std::move(screen.error()));
    return std::unique_ptr<screen::Screen>(std::move(*screen));
  };
  s.install_folder = [](args::GameEdition edition) { return platform::install_folder(edition); };
  s.renderer =
      [](const screen::WindowHandle& window) -> Result<std::shared_ptr<renderer::Renderer>> {
    // A window with no GLFW window gets an empty renderer as a success, not an error, so callers
    // must check for null.
    if (!window->glfw_window()) return std::shared_ptr<renderer::Renderer>();
    auto size = window->inner_size();
    return renderer::create_window_renderer(window->glfw_window(), size.width, size.height);
  };
  // The icon is decoded from the embedded PNG at every call.
  s.icon = [] { return decode_icon(resources::icon_png()); };
  return s;
}

}  // namespace ostrafel::app
