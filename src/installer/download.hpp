// Fetching from the repository host: the one GET routine every installer request goes through
// (fetch_response), the installer's error type, and the download of a tagged release archive
// with retries, rate-limit waits, progress texts and the unpacking of the wanted entries.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "installer/file_io.hpp"
#include "installer/http.hpp"
#include "installer/messages.hpp"
#include "util/error.hpp"

namespace ostrafel::installer {

// The repository host: where raw files and tag archives are served. Both bases are https://.
struct RepositoryHost {
  std::string raw_base;  // raw_base + "/" + repository + "/main/" + path
  std::string
      archive_base;  // archive_base + "/" + repository + "/archive/refs/tags/" + tag + ".tar.gz"

  std::string raw_url(std::string_view repository, std::string_view path) const;
  std::string archive_url(std::string_view repository, std::string_view tag) const;
};

// Sleeping and the clock of a download, so tests neither wait for real nor race the clock.
struct Pacing {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  static Pacing real();
};

// How far a repository host can make the installer go: the wall-clock time of the manifest's
// evaluation and the size of a release archive (today's are tens of MB). Tests shrink them.
struct Bounds {
  std::chrono::milliseconds manifest_time = std::chrono::seconds(10);
  std::uint64_t archive_bytes = std::uint64_t{512} * 1024 * 1024;
};

// What every installer request needs: the HTTP client, the host, the pacing, the folder under
// which the temporary archive's private folder is made, the bounds, and the checkpoint of every
// write (none outside tests).
struct Fetcher {
  HttpClient http;
  RepositoryHost host;
  Pacing pacing;
  std::filesystem::path temp_root;
  Bounds bounds = {};
  WriteCheckpoint checkpoint = {};
};

struct DownloadError {
  struct Http {
    std::uint16_t status;
    std::string url;
  };
  struct RateLimited {
    std::uint64_t retry_after_s;
  };
  struct Network {
    Error error;
  };
  struct Io {
    Error error;
  };
  std::variant<Http, RateLimited, Network, Io> kind;

  // "HTTP error 404: <url>", "Rate limited – retry after 7s", "Network error: ...",
  // "I/O error: ...".
  std::string display() const;
  Error to_error() const { return Error(display()); }
};

// A failure of the file system as a download error.
inline DownloadError io(Error e) { return DownloadError{DownloadError::Io{std::move(e)}}; }

template <class T = void>
using DownloadResult = std::expected<T, DownloadError>;

struct DownloadItem {
  enum class Kind { File, Dir };
  Kind kind;
  std::string archive_path;  // relative to the archive's top folder: "manifest.xml", "src/"
  std::string destination;   // relative to the install folder: "manifest.xml", "" (itself), "lua"
};

struct DownloadProgress {
  struct Bytes {
    std::uint64_t downloaded;
  };
  struct Percent {
    std::uint64_t total, downloaded;
  };
  struct Retry {
    std::uint32_t attempt;
  };
  std::variant<Bytes, Percent, Retry> kind;

  std::string text() const;
};

// A GET whose answer is 2xx; 429 is RateLimited (its retry-after read by parse_retry_after),
// any other status Http, a sending failure Network.
DownloadResult<HttpResponse> fetch_response(const Fetcher& fetcher, const std::string& url,
                                            Body body = Body::Decoded);

// Downloads the tag's archive into a fresh private folder under the temporary folder, with up to
// `max_retries` retries of transport failures and rate limiting, then unpacks the entries the
// items ask for into the folder: regular files only; links, devices and FIFOs are skipped with a
// warning. An archive announced or received beyond the bound fails with "release archive too
// large", one that is no gzip stream with "release archive is not a gzip stream" (both Network
// errors); a damaged gzip stream (a member's checksum or length wrong, a member cut, bytes other
// than zeros after the last) and a tar that ends without its end-of-archive block are Io errors.
// The private folder and the archive go on every way out, failures included.
DownloadResult<> download_release_archive(const Fetcher& fetcher, std::string_view repository,
                                          std::string_view tag, const InstallFolder& folder,
                                          std::span<const DownloadItem> items,
                                          std::uint32_t max_retries, ProgressSender& sender);

// Removes the private folders of earlier downloads under `temp_root` whose runs have ended (their
// lock file is no longer locked); folders of running downloads, and anything not made by one
// (another name, another owner, a link, no lock file), are left alone.
void remove_stale_temp_folders(const std::filesystem::path& temp_root);

void send_download_progress(ProgressSender& sender, const DownloadProgress& progress);

// "1023 bytes", "1.00 KB", "1.50 MB", "2.00 GB".
std::string format_byte_size(std::uint64_t n);

// Pieces of the above, exposed for their tests.
namespace detail {
inline constexpr std::uint64_t kDefaultRetryAfter = 60;
// Longest wait for one rate-limit answer, however long the server asks for.
inline constexpr std::uint64_t kMaxRetryAfter = 300;
// Whole seconds after an optional "+"; anything else (absent, a date, a sign, an overflow) is 60.
std::uint64_t parse_retry_after(std::optional<std::string_view> value);
// downloaded / total * 100 in f32, truncated; NaN and negatives 0, saturated at u32 max.
std::uint32_t percentage(std::uint64_t total, std::uint64_t downloaded);
// The file an archive entry goes to, relative to the install folder, or none when it is skipped:
// folder entries, entries outside the top folder, entries no item takes, and remainders with ".."
// or a root ("/" and "\" both separate).
std::optional<std::string> entry_target(std::string_view name, std::span<const DownloadItem> items);
// "gh-<repository with / as ->-<tag>.tar.gz".
std::string temp_archive_name(std::string_view repository, std::string_view tag);
}  // namespace detail

}  // namespace ostrafel::installer
