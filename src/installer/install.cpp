// The install procedure: reuse an installation whose version file exists; otherwise choose the
// newest compatible release, download and unpack it, replace its update script, patch its
// manifest.xml so the application's own updater accepts it, and write the version file last,
// once the rest is on the disk. One installer at a time per folder.
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "installer/file_io.hpp"
#include "installer/installer.hpp"
#include "util/utf8.hpp"
#include "util/log.hpp"
#include "util/regex.hpp"

namespace ostrafel::installer {

namespace {

// Raw texts and raw files alike; today's are a few KiB.
constexpr std::size_t kRawLimit = 16 * 1024 * 1024;
// Retries download_release_archive may make after a failed or rate-limited attempt.
constexpr std::uint32_t kMaxRetries = 5;
const std::string_view kHostVersion = args::kVersion;

// How often a waiting installer tries the folder's lock again.
constexpr auto kLockPoll = std::chrono::milliseconds(100);

Result<std::string> read_text(const InstallFolder& folder, std::string_view name) {
  auto bytes = folder.read(name);
  // Bytes that are not valid UTF-8 fail; a read failure passes through unchanged.
  if (bytes && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// Installers of one folder take turns, from the version file's check to its write, so none
// unpacks over a tree another finished or is writing, and none hands over a tree another is
// writing.
Result<> take_turn(const InstallFolder& folder, ProgressSender& sender) {
  // One try without waiting; only when another installer holds the lock is the wait reported, then
  // the lock is tried every 100 ms until it is free or the receiving side is gone. A flock failure
  // ends the wait with its error.
  auto locked = folder.try_lock();
  if (locked && !*locked) {
    report_progress(sender, "Waiting for another installation...");
    while (locked && !*locked) {
      // The program was closed: nobody is left to hand the installation to.
      if (!sender.connected()) return fail("the installer's screen is gone");
      std::this_thread::sleep_for(kLockPoll);
      locked = folder.try_lock();
    }
  }
  if (!locked) return std::unexpected(locked.error());
  return {};
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset and falls back too.
  return v && *v ? v : fallback;
}

Result<std::string> https_base(std::string_view variable, std::string base) {
  if (!base.starts_with("https://"))
    return fail(fmt::format("{} must be an https:// address, not \"{}\"", variable, base));
  while (base.size() > 8 && base.back() == '/') base.pop_back();
  return base;
}

std::string_view manifest_file(args::GameEdition edition) {
  return edition == args::GameEdition::Vrx1 ? "Compatibility_kvx1.lua" : "Compatibility_kvx2.lua";
}
std::string_view app_repository(args::GameEdition edition) {
  return edition == args::GameEdition::Vrx1 ? "KelvaneCommunity/Kelvane"
                                            : "KelvaneCommunity/Kelvane-Vrx2";
}

// Turns a download error into the installer's Error through its display text.
Result<> failed(const DownloadError& e) { return fail(e.to_error()); }

}  // namespace

InstallerSettings InstallerSettings::from_env() {
  InstallerSettings s;
  // Each base falls back to its build-time default when the variable is unset or empty; they are
  // checked only in make_fetcher.
  s.host.raw_base = env_or("OSTRAFEL_REPO_RAW_BASE", OSTRAFEL_DEFAULT_RAW_BASE);
  s.host.archive_base = env_or("OSTRAFEL_REPO_ARCHIVE_BASE", OSTRAFEL_DEFAULT_ARCHIVE_BASE);
  if (const char* ca = std::getenv("OSTRAFEL_CA_FILE"); ca && *ca) s.ca_file = ca;
  return s;
}

Result<Fetcher> make_fetcher(const InstallerSettings& settings, Pacing pacing,
                             std::filesystem::path temp_root) {
  RepositoryHost host;
  auto raw = https_base("OSTRAFEL_REPO_RAW_BASE", settings.host.raw_base);
  if (!raw) return std::unexpected(raw.error());
  auto archive = https_base("OSTRAFEL_REPO_ARCHIVE_BASE", settings.host.archive_base);
  if (!archive) return std::unexpected(archive.error());
  host.raw_base = std::move(*raw);
  host.archive_base = std::move(*archive);
  HttpSettings http;
  if (settings.ca_file) {
    // An unreadable CA file fails the whole setup, with its path in the message, instead of being
    // ignored.
    auto pem = read_file_bytes(*settings.ca_file);
    if (!pem)
      return fail(pem.error().context(
          fmt::format("cannot read OSTRAFEL_CA_FILE {}", settings.ca_file->string())));
    http.extra_ca_pem = std::move(*pem);
  }
  auto client = HttpClient::create(std::move(http));
  if (!client) return std::unexpected(client.error());
  // Bounds and the write checkpoint keep their defaults here.
  return Fetcher{std::move(*client), std::move(host), std::move(pacing), std::move(temp_root)};
}

DownloadResult<std::string> fetch_raw_text(const Fetcher& fetcher, std::string_view repository,
                                           std::string_view path) {
  auto response = fetch_response(fetcher, fetcher.host.raw_url(repository, path));
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->read_all(kRawLimit);
  // A body over kRawLimit or a failed read becomes a Network error.
  if (!body) return std::unexpected(DownloadError{DownloadError::Network{body.error()}});
  // Invalid UTF-8 is replaced rather than refused, unlike read_text.
  return utf8_lossy(*body);
}

DownloadResult<> download_raw_file(const Fetcher& fetcher, std::string_view repository,
                                   std::string_view path, const InstallFolder& folder,
                                   std::string_view destination) {
  auto response = fetch_response(fetcher, fetcher.host.raw_url(repository, path));
  if (!response) return std::unexpected(std::move(response.error()));
  auto too_large = [] {
    return std::unexpected(
        DownloadError{DownloadError::Network{Error(std::string(kResponseTooLarge))}});
  };
  // An announced size over the limit fails before the destination file is created or truncated.
  if (auto length = response->content_length(); length && *length > kRawLimit) return too_large();
  auto fd = folder.create(destination);
  if (!fd) return std::unexpected(io(fd.error()));
  std::vector<char> buffer(64 * 1024);
  std::size_t received = 0;
  while (true) {
    auto n = response->read(buffer);
    if (!n) return std::unexpected(io(n.error()));
    if (*n == 0) break;
    // Counted as received, whatever length was announced.
    if (*n > kRawLimit - received) return too_large();
    received += *n;
    // A checkpoint before each piece written, so a test can stop between pieces.
    folder.checkpoint();
    if (auto w = write_all(fd->get(), {buffer.data(), *n}); !w)
      return std::unexpected(io(w.error()));
  }
  DownloadResult<> result;
  // A failure reported only when the descriptor is closed still fails the download.
  if (auto c = fd->close(); !c) result = std::unexpected(io(c.error()));
  return result;
}

std::vector<DownloadItem> release_items() {
  using K = DownloadItem::Kind;
  // Files keep their names; the contents of "src/" go into the install folder itself (empty
  // destination) and those of "runtime/lua/" into its "lua" folder.
  return {
      {K::File, "manifest.xml", "manifest.xml"},
      {K::File, "help.txt", "help.txt"},
      {K::File, "changelog.txt", "changelog.txt"},
      {K::File, "LICENSE.md", "LICENSE.md"},
      {K::Dir, "src/", ""},
      {K::Dir, "runtime/lua/", "lua"},
  };
}

void report_progress(ProgressSender& sender, std::string text) {
  // Logged before sending; a failed send is ignored, so progress never stops an installation.
  log::info(log::target::installer, "{}", text);
  (void)sender.send(InstallerMessage{InstallerMessage::Progress{std::move(text)}});
}

Result<> run_installer(const std::filesystem::path& dir, args::GameEdition edition,
                       ProgressSender& sender, const Fetcher& fetcher) {
  auto folder = InstallFolder::open(dir, fetcher.checkpoint);
  if (!folder) return std::unexpected(folder.error());
  if (auto turn = take_turn(*folder, sender); !turn) return turn;
  // Run only after the lock is taken.
  remove_stale_temp_folders(fetcher.temp_root);
  // An existing version file counts as a finished installation: nothing is downloaded, and only a
  // different host version is written into it, through replace.
  if (folder->exists(kVersionFile)) {
    // Installed, whatever host version made it; updating is the application's own business.
    auto old = read_text(*folder, kVersionFile);
    if (!old) return std::unexpected(old.error());
    if (*old != kHostVersion) {
      log::info(log::target::installer, "Version changed: {} -> {}", *old, kHostVersion);
      if (auto w = folder->replace(kVersionFile, kHostVersion); !w) return w;
    }
    return {};
  }

  report_progress(sender, "Fetching compatibility info...");
  auto manifest = fetch_raw_text(fetcher, kManifestRepository, manifest_file(edition));
  if (!manifest) return failed(manifest.error());
  // The fetched text is evaluated within bounds.manifest_time; its entries and the host's own
  // version then choose the release.
  auto entries = evaluate_manifest(*manifest, fetcher.bounds.manifest_time, manifest_file(edition));
  if (!entries) return std::unexpected(entries.error());
  auto host = parse_version(kHostVersion);
  if (!host) return std::unexpected(host.error());
  auto best = choose_version(*entries, *host);
  if (!best) return std::unexpected(best.error());

  report_progress(sender, "Downloading assets...");
  const auto items = release_items();
  // The tag is "v" followed by the chosen version: "1.2.3" gives "v1.2.3".
  if (auto r = download_release_archive(fetcher, app_repository(edition), "v" + *best, *folder,
                                        items, kMaxRetries, sender);
      !r)
    return failed(r.error());

  report_progress(sender, "Finalizing installation...");
  // The update script is downloaded over any copy the archive brought, before its checksum is
  // fetched.
  if (auto r = download_raw_file(fetcher, kManifestRepository, "UpdateCheck.lua", *folder,
                                 "UpdateCheck.lua");
      !r)
    return failed(r.error());
  auto sha_text = fetch_raw_text(fetcher, kManifestRepository, "UpdateCheck.lua.sha1");
  if (!sha_text) return failed(sha_text.error());
  auto checksum = parse_checksum(*sha_text);
  if (!checksum) return std::unexpected(checksum.error());

  constexpr std::string_view kManifestXml = "manifest.xml";
  auto xml = read_text(*folder, kManifestXml);
  if (!xml) return std::unexpected(xml.error());
  std::string patched =
      regex_replace_lines(*xml, R"(name="UpdateCheck.lua")", R"re(sha1="([0-9A-Za-z]+)")re",
                          fmt::format(R"(sha1="{}")", *checksum));
  // Written and read back before the second change, so the Version edit works on the text now on
  // the disk.
  if (auto w = folder->write(kManifestXml, patched); !w) return w;
  xml = read_text(*folder, kManifestXml);
  if (!xml) return std::unexpected(xml.error());
  // Only the first "<Version" is touched: its 8 characters are replaced, so "<Version>" becomes
  // <Version branch="master" platform="win32">.
  if (auto at = xml->find("<Version"); at != std::string::npos)
    xml->replace(at, 8, R"(<Version branch="master" platform="win32")");
  if (auto w = folder->write(kManifestXml, *xml); !w) return w;

  // Last, and only once everything before it is on the disk: a version file proves that every
  // step before it completed, across a crash or a power loss too.
  if (auto f = folder->flush(); !f) return f;
  if (auto w = folder->replace(kVersionFile, kHostVersion); !w) return w;
  log::info(log::target::installer, "Installation complete.");
  return {};
}

Result<> run_installer(const std::filesystem::path& dir, args::GameEdition edition,
                       ProgressSender& sender) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  // When no temporary folder can be found, /tmp is used.
  if (ec) temp = "/tmp";
  auto fetcher = make_fetcher(InstallerSettings::from_env(), Pacing::real(), std::move(temp));
  if (!fetcher) return std::unexpected(fetcher.error());
  return run_installer(dir, edition, sender, *fetcher);
}

void installer_thread_main(ProgressSender sender, std::filesystem::path folder,
                           args::GameEdition edition) {
  Result<> r;
  // Exceptions become a failure, so the thread always ends by sending either Done or Failed.
  try {
    r = run_installer(folder, edition, sender);
  } catch (const std::exception& e) {
    r = fail(e.what());
  } catch (...) {
    r = fail("the installer stopped on an unknown exception");
  }
  if (r) {
    (void)sender.send(InstallerMessage{InstallerMessage::Done{}});
  } else {
    (void)sender.send(InstallerMessage{InstallerMessage::Failed{std::move(r.error())}});
  }
}

}  // namespace ostrafel::installer
