#include "installer/download.hpp"

#include "installer/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::installer {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBuffer = 512 * 1024;
constexpr std::size_t kArchiveBlock = 8 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(50);

DownloadError io_errno() { return io(Error::last_os()); }
DownloadError too_large() {
  return DownloadError{DownloadError::Network{Error("release archive too large")}};
}

// The private folder of one download and the archive in it, removed on every way out. A success
// removes them itself, so that a failure to do so is seen, and clears the path.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(std::filesystem::path p) : path(std::move(p)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Where an entry goes: a trusted folder and a path below it that is walked without following
// links.
struct Target {
  std::filesystem::path base;
  std::string relative;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// No "..", no root, no drive: nothing of the remainder may climb out of its folder.
bool safe_remainder(std::string_view rest) {
  if (rest.empty() || is_separator(rest.front())) return false;
  std::size_t at = 0;
  bool first = true;
  while (at <= rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view part = rest.substr(at, end - at);
    if (part == "..") return false;
    if (first && part.size() >= 2 && part[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(part[0])))
      return false;
    first = false;
    at = end + 1;
  }
  return true;
}

std::optional<Target> target_of(std::string_view name, std::span<const DownloadItem> items) {
  if (name.ends_with('/')) return std::nullopt;
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(slash + 1);
  for (const auto& item : items) {
    if (item.kind == DownloadItem::Kind::File) {
      if (rest != item.archive_path) continue;
      return Target{item.destination.parent_path(), item.destination.filename().string()};
    }
    if (!rest.starts_with(item.archive_path)) continue;
    std::string_view remainder = rest.substr(item.archive_path.size());
    if (!safe_remainder(remainder)) return std::nullopt;
    return Target{item.destination, std::string(remainder)};
  }
  return std::nullopt;
}

// Opens the target for writing, creating its folders below the base. A link anywhere below the
// base, folder or file, is refused instead of followed.
Result<Fd> open_target(const Target& t) {
  std::error_code ec;
  std::filesystem::create_directories(t.base, ec);
  if (ec) return fail(Error::os(ec.value()));
  Fd dir(::open(t.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::last_os());
  std::string_view rel = t.relative;
  while (true) {
    std::size_t sep = rel.find('/');
    if (sep == std::string_view::npos) break;
    std::string part(rel.substr(0, sep));
    rel.remove_prefix(sep + 1);
    if (part.empty() || part == ".") continue;
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::last_os());
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(Error::last_os().context(fmt::format("cannot enter folder {}", part)));
    dir = std::move(next);
  }
  std::string leaf(rel);
  Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0644));
  if (!out) return fail(Error::last_os());
  return out;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

constexpr const char* kFolder = "a folder";

// What the entry is when it is not a regular file with data of its own, or nothing. A hard link
// has a regular file's type in tar, so the link fields are asked first.
const char* not_a_file(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return "a hard link";
  if (archive_entry_symlink(entry)) return "a symbolic link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return nullptr;
    case AE_IFDIR: return kFolder;
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "archive read error");
}

DownloadResult<> unpack(int fd, std::span<const DownloadItem> items) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno());
  if (auto opened = platform::open_archive(); !opened) return std::unexpected(io(opened.error()));
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(io(Error("cannot create an archive reader")));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, kArchiveBlock) != ARCHIVE_OK)
    return std::unexpected(io(archive_error(a.get())));
  std::vector<char> buffer(256 * 1024);
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(io(archive_error(a.get())));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(io(Error("archive entry without a path")));
    std::string name = utf8_lossy(raw);
    auto target = target_of(name, items);
    if (!target) continue;
    if (const char* kind = not_a_file(entry)) {
      // Written as an empty file it would empty the real one of the same name; as a link it would
      // point out of the install folder. A folder needs no entry: files make their folders.
      if (kind != kFolder)
        log::warn(log::target::installer, "Skipped archive entry {}: {}", name, kind);
      continue;
    }
    auto out = open_target(*target);
    if (!out) return std::unexpected(io(out.error()));
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(io(archive_error(a.get())));
      if (n == 0) break;
      if (auto w = write_all(out->get(), {buffer.data(), static_cast<std::size_t>(n)}); !w)
        return std::unexpected(io(w.error()));
    }
    if (auto c = out->close(); !c) return std::unexpected(io(c.error()));
  }
  return {};
}

}  // namespace

std::string RepositoryHost::raw_url(std::string_view repository, std::string_view path) const {
  return fmt::format("{}/{}/main/{}", raw_base, repository, path);
}

std::string RepositoryHost::archive_url(std::string_view repository, std::string_view tag) const {
  return fmt::format("{}/{}/archive/refs/tags/{}.tar.gz", archive_base, repository, tag);
}

Pacing Pacing::real() {
  return Pacing{[](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
                [] { return Clock::now(); }};
}

std::string DownloadError::display() const {
  struct V {
    std::string operator()(const Http& e) const {
      return fmt::format("HTTP error {}: {}", e.status, e.url);
    }
    std::string operator()(const RateLimited& e) const {
      return fmt::format("Rate limited \u2013 retry after {}s", e.retry_after_s);
    }
    std::string operator()(const Network& e) const { return "Network error: " + e.error.message(); }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.message(); }
  };
  return std::visit(V{}, kind);
}

std::string DownloadProgress::text() const {
  struct V {
    std::string operator()(const Bytes& p) const {
      return fmt::format("Downloading assets... ({})", format_byte_size(p.downloaded));
    }
    std::string operator()(const Percent& p) const {
      return fmt::format("Downloading assets... ({}%)", detail::percentage(p.total, p.downloaded));
    }
    std::string operator()(const Retry& p) const {
      return fmt::format("Retrying... (Attempt {})", p.attempt);
    }
  };
  return std::visit(V{}, kind);
}

std::string format_byte_size(std::uint64_t n) {
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1024 * 1024) return fmt::format("{:.2f} KB", d / 1024);
  if (n < 1024 * 1024 * 1024) return fmt::format("{:.2f} MB", d / (1024 * 1024));
  return fmt::format("{:.2f} GB", d / (1024.0 * 1024 * 1024));
}

void send_download_progress(ProgressSender& sender, const DownloadProgress& progress) {
  (void)sender.send(InstallerMessage{InstallerMessage::Progress{progress.text()}});
}

namespace detail {

std::uint64_t parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return kDefaultRetryAfter;
  std::string_view v = *value;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return kDefaultRetryAfter;
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefaultRetryAfter;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return kDefaultRetryAfter;
    n = n * 10 + digit;
  }
  return n;
}

std::uint32_t percentage(std::uint64_t total, std::uint64_t downloaded) {
  float p = static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f;
  if (std::isnan(p) || p <= 0.0f) return 0;
  if (p >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(p);
}

std::optional<std::filesystem::path> entry_target(std::string_view name,
                                                  std::span<const DownloadItem> items) {
  auto t = target_of(name, items);
  if (!t) return std::nullopt;
  return t->base / t->relative;
}

std::string temp_archive_name(std::string_view repository, std::string_view tag) {
  std::string repo(repository);
  std::replace(repo.begin(), repo.end(), '/', '-');
  return fmt::format("gh-{}-{}.tar.gz", repo, tag);
}

}  // namespace detail

DownloadResult<HttpResponse> fetch_response(const Fetcher& fetcher, const std::string& url) {
  auto response = fetcher.http.get(url);
  if (!response) return std::unexpected(DownloadError{DownloadError::Network{response.error()}});
  std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return std::move(*response);
  if (status == 429) {
    auto value = response->header("retry-after");
    return std::unexpected(DownloadError{DownloadError::RateLimited{detail::parse_retry_after(
        value ? std::optional<std::string_view>(*value) : std::nullopt)}});
  }
  return std::unexpected(DownloadError{DownloadError::Http{status, url}});
}

DownloadResult<> download_release_archive(const Fetcher& fetcher, std::string_view repository,
                                          std::string_view tag, std::span<const DownloadItem> items,
                                          std::uint32_t max_retries, ProgressSender& sender) {
  const std::string url = fetcher.host.archive_url(repository, tag);
  std::optional<HttpResponse> response;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0)
      send_download_progress(sender, DownloadProgress{DownloadProgress::Retry{attempt}});
    auto r = fetch_response(fetcher, url);
    if (r) {
      response = std::move(*r);
      break;
    }
    if (attempt < max_retries) {
      if (auto* net = std::get_if<DownloadError::Network>(&r.error().kind)) {
        std::uint64_t delay = 5 * (static_cast<std::uint64_t>(attempt) + 1);
        log::warn(log::target::download, "Network error on attempt {}: {}. Retrying in {}s",
                  attempt, net->error.message(), delay);
        fetcher.pacing.sleep(std::chrono::seconds(delay));
        continue;
      }
      if (auto* limited = std::get_if<DownloadError::RateLimited>(&r.error().kind)) {
        // However long the server asks for, the installer does not hang on it for ever.
        std::uint64_t wait = std::min(limited->retry_after_s, detail::kMaxRetryAfter);
        log::warn(log::target::download, "Rate limited \u2013 sleeping {}s (attempt {})", wait,
                  attempt);
        fetcher.pacing.sleep(std::chrono::seconds(wait));
        continue;
      }
    }
    return std::unexpected(std::move(r.error()));
  }

  const std::optional<std::uint64_t> total = response->content_length();
  if (total && *total > fetcher.bounds.archive_bytes) return std::unexpected(too_large());
  // A fresh folder only this user can enter: nobody can plant a link at the archive's path.
  std::string folder_template = (fetcher.temp_root / "ostrafel-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return std::unexpected(io_errno());
  TempFolder folder{folder_template};
  const std::filesystem::path archive_path =
      folder.path / detail::temp_archive_name(repository, tag);
  Fd file(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(io_errno());

  std::vector<char> buffer(kBodyBuffer);
  std::uint64_t downloaded = 0;
  auto report = [&] {
    send_download_progress(sender,
                           total ? DownloadProgress{DownloadProgress::Percent{*total, downloaded}}
                                 : DownloadProgress{DownloadProgress::Bytes{downloaded}});
  };
  auto last_report = fetcher.pacing.now();
  while (true) {
    auto n = response->read(buffer);
    if (!n) return std::unexpected(io(n.error()));
    if (*n == 0) break;
    // Counted as received, whatever length was announced.
    if (*n > fetcher.bounds.archive_bytes - downloaded) return std::unexpected(too_large());
    if (auto w = write_all(file.get(), {buffer.data(), *n}); !w)
      return std::unexpected(io(w.error()));
    downloaded += *n;
    if (auto now = fetcher.pacing.now(); now - last_report >= kReportInterval) {
      report();
      last_report = now;
    }
  }
  report();
  response.reset();

  if (auto r = unpack(file.get(), items); !r) return r;
  if (auto c = file.close(); !c) return std::unexpected(io(c.error()));
  if (::unlink(archive_path.c_str()) != 0) return std::unexpected(io_errno());
  if (::rmdir(folder.path.c_str()) != 0) return std::unexpected(io_errno());
  folder.path.clear();
  return {};
}

}  // namespace ostrafel::installer
