// Start-up up to and including the event loop: developer-mode detection, the font tables, the
// shared systems, the application object and, when the command line names one, the edition.
#pragma once
#include <filesystem>
#include <optional>

#include "args/args.hpp"
#include "fonts/text_system.hpp"
#include "util/error.hpp"

namespace ostrafel::app {

// The folder of a local launch script, tried in order: "Launch.lua", "src/Launch.lua", and, only
// when the current directory's last component is exactly "runtime", "../src/Launch.lua". The
// first that exists (a folder of that name counts too) wins, in canonical form. cwd none: the
// current directory could not be read, so only the first two are tried, relative to it.
std::optional<std::filesystem::path> find_local_script_folder(
    const std::optional<std::filesystem::path>& cwd);

fonts::EmbeddedFonts embedded_fonts();
fonts::GenericFamilies generic_families();

// Everything after the command line. The exit status on success: 0, or 1 when the event loop
// ended because an error was logged.
Result<int> run(const args::Args& args);

}  // namespace ostrafel::app
