#include "app/startup.hpp"

#include <vector>

#include "app/app.hpp"
#include "app/glfw_loop.hpp"
#include "chooser/chooser.hpp"
#include "platform/platform.hpp"
#include "textures/textures.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace fs = std::filesystem;

std::optional<fs::path> find_local_script_folder(const std::optional<fs::path>& cwd) {
  std::vector<fs::path> candidates{"Launch.lua", "src/Launch.lua"};
  if (cwd) {
    std::string text = cwd->string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (fs::path(text).filename() == "runtime") candidates.emplace_back("../src/Launch.lua");
  }
  for (const auto& candidate : candidates) {
    fs::path p = cwd ? *cwd / candidate : candidate;
    std::error_code ec;
    if (!fs::exists(p, ec) || ec) continue;
    fs::path canonical = fs::canonical(p, ec);
    if (ec || !canonical.has_parent_path()) continue;
    return canonical.parent_path();
  }
  return std::nullopt;
}

fonts::EmbeddedFonts embedded_fonts() {
  return {
      {"bitstream-vera-sans-mono", resources::font_vera_sans_mono(), "Bitstream Vera Sans Mono",
       400.0f, fonts::FontStyle::Normal},
      {"liberation-sans", resources::font_liberation_sans(), "Liberation Sans", 400.0f,
       fonts::FontStyle::Normal},
      {"liberation-sans-bold", resources::font_liberation_sans_bold(), "Liberation Sans", 700.0f,
       fonts::FontStyle::Normal},
      {"fontin-regular", resources::font_fontin_regular(), "Fontin", 400.0f,
       fonts::FontStyle::Normal},
      {"fontin-italic", resources::font_fontin_italic(), "Fontin", 400.0f,
       fonts::FontStyle::Italic},
      {"fontin-smallcaps", resources::font_fontin_smallcaps(), "Fontin SmallCaps", 400.0f,
       fonts::FontStyle::Normal},
  };
}

fonts::GenericFamilies generic_families() {
  return {
      {fonts::GenericFamily::Monospace, {"Bitstream Vera Sans Mono"}},
      {fonts::GenericFamily::SansSerif, {"Liberation Sans"}},
      {fonts::GenericFamily::Serif, {"Fontin", "Fontin SmallCaps"}},
  };
}

Result<int> run(const args::Args& args) {
  auto cwd = platform::current_dir();
  auto script_folder = find_local_script_folder(cwd ? std::optional<fs::path>(*cwd) : std::nullopt);
  if (script_folder) {
    log::info(log::target::app, "developer mode: running the local scripts in {}",
              script_folder->string());
  }

  // The font data live in the executable, so the text system refers to them without a copy.
  auto text_system = Shared<fonts::TextSystem>::make(embedded_fonts(), generic_families());
  // Starts the worker pool, which the texture manager joins when the application object goes.
  auto texture_manager = Shared<textures::TextureManager>::make();

  auto app =
      std::make_unique<App>(std::make_unique<chooser::ChooserScreen>(text_system), script_folder,
                            args.import_url, text_system, texture_manager, default_services());
  if (args.game) {
    if (auto started = app->start_game(*args.game); !started) return fail(started.error());
  }

  auto loop = GlfwEventLoop::create();
  if (!loop) return fail(loop.error());
  // A logout or Control+C ends the program through its ordinary end; one that came before the
  // loop runs (the process watches them from its set-up on) is taken at its first turn.
  (*loop)->watch_end_signals(platform::end_signals());
  auto ran = (*loop)->run(*app);
  bool failed = app->failed();
  // The windows must go before the window library shuts down with the loop.
  app.reset();
  loop->reset();
  if (!ran) return fail(ran.error());
  return failed ? 1 : 0;
}

}  // namespace ostrafel::app
