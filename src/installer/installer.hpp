// Room src/installer: the first-run installer, one screen. Stands on screen, fonts, lua, args and
// util; knows no other screen and not src/app.
//
// The first-run installer: a screen that shows one status line, the thread that installs the
// Lua application for an edition into its per-user folder, and the procedure it runs (the
// compatibility manifest, the version choice, the release download, the manifest.xml patches and
// the version file, written last).
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args/args.hpp"
#include "installer/download.hpp"
#include "installer/messages.hpp"
#include "screen/screen.hpp"
#include "screen/window_state.hpp"
#include "util/error.hpp"
#include "util/shared.hpp"

namespace ostrafel::fonts {
class TextSystem;
}

namespace ostrafel::installer {

inline constexpr std::string_view kVersionFile = "ostrafel.version";
inline constexpr std::string_view kManifestRepository = "dorrin/ostrafel-manifest";

// The repository host and trust settings: built-in defaults (CMake cache variables
// OSTRAFEL_REPO_RAW_BASE and OSTRAFEL_REPO_ARCHIVE_BASE), overridden by the environment
// variables of the same names; OSTRAFEL_CA_FILE names a PEM bundle trusted besides the system's.
struct InstallerSettings {
  RepositoryHost host;
  std::optional<std::filesystem::path> ca_file;

  static InstallerSettings from_env();
};

// The client for these settings. A base that is not https:// and an unreadable CA file are
// refused here, before any request.
Result<Fetcher> make_fetcher(const InstallerSettings& settings, Pacing pacing,
                             std::filesystem::path temp_root);

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// Exactly three runs of ASCII digits joined by dots, each within 32 bits; anything else is
// "Invalid semver format: <text>".
Result<Version> parse_version(std::string_view text);

struct ManifestEntry {
  std::string key, value;
};
// Runs the compatibility manifest as Lua source (never bytecode) in a state of its own that has
// only the base functions (without load, loadstring, dofile, loadfile, require, newproxy),
// string, table and math, under an instruction budget and a memory cap that hold until the state
// is closed, on a thread of its own. Its value (as an expression, else as a block) must be a
// table; the entries whose key and value are strings or numbers and whose key looks like a
// version are returned in traversal order. Past `time_limit` it is "the manifest ran too long",
// and the evaluation is left to end with the process; an allocation refused on the way fails it
// even when the manifest caught the error. Lua's messages name the chunk `name` (the manifest's
// file name), as in "Compatibility_kvx1.lua:1: unexpected symbol near '<'".
Result<std::vector<ManifestEntry>> evaluate_manifest(
    std::string_view text, std::chrono::milliseconds time_limit = Bounds{}.manifest_time,
    std::string_view name = "compatibility manifest");
// The newest application version whose minimum host version is at most `host`; ties go to the
// later entry. "Unable to determine supported Kvx version" when none qualifies.
Result<std::string> choose_version(std::span<const ManifestEntry> entries, Version host);
// The first run of characters that are not Unicode white space, which must be ASCII letters and
// digits; else "Invalid checksum file format".
Result<std::string> parse_checksum(std::string_view text);

// Raw files are fetched as their own bytes: an encoding the server puts on is decoded when
// libcurl can (gzip, deflate), else the download fails.
// The raw file's text (invalid UTF-8 replaced), at most 16 MiB.
DownloadResult<std::string> fetch_raw_text(const Fetcher& fetcher, std::string_view repository,
                                           std::string_view path);
// Writes the raw file to `destination` in the folder; past 16 MiB (announced or received) it
// fails with the Network error "HTTP response too large".
DownloadResult<> download_raw_file(const Fetcher& fetcher, std::string_view repository,
                                   std::string_view path, const InstallFolder& folder,
                                   std::string_view destination);

// What the release archive gives the install folder.
std::vector<DownloadItem> release_items();

// Logs the status at info and sends it to the screen; a gone screen is ignored.
void report_progress(ProgressSender& sender, std::string text);

// Installs the edition into `dir`, or confirms an installation whose version file exists. One
// installer at a time per folder: a second waits ("Waiting for another installation...") for
// the first to end, then looks at the version file again. Nothing inside the folder is reached
// through a link.
Result<> run_installer(const std::filesystem::path& dir, args::GameEdition edition,
                       ProgressSender& sender, const Fetcher& fetcher);
// The same with the settings from the environment and real sleeping.
Result<> run_installer(const std::filesystem::path& dir, args::GameEdition edition,
                       ProgressSender& sender);

// The thread's body: run_installer, then Done or Failed.
void installer_thread_main(ProgressSender sender, std::filesystem::path folder,
                           args::GameEdition edition);

class InstallerScreen final : public screen::Screen {
 public:
  // Starts the installer thread for the folder (never joined: closing the window ends the
  // process under it).
  InstallerScreen(args::GameEdition edition, std::filesystem::path folder,
                  Shared<fonts::TextSystem> text_system);
  // A screen over a channel whose sender someone else holds (tests).
  InstallerScreen(ProgressReceiver receiver, Shared<fonts::TextSystem> text_system);

  screen::ScreenKind kind() const override { return screen::ScreenKind::Installer; }
  // Resize and scale only; never a transition: the installation cannot be cancelled.
  Result<screen::ScreenTransition> handle_event(const screen::AppEvent& event) override;
  Result<screen::ScreenFrame> frame() override;
  void attach_window(screen::WindowHandle window) override {
    window_state.attach_window(std::move(window));
  }
  void focus_lost() override {}
  // Drains the channel: the last progress text becomes the status; Done asks for the Lua
  // application, Failed and a vanished thread are errors.
  Result<screen::ScreenTransition> poll_transition() override;

  ProgressReceiver receiver;
  std::string status = "Starting installation...";
  screen::WindowState window_state;
  Shared<fonts::TextSystem> text_system;
};

}  // namespace ostrafel::installer
