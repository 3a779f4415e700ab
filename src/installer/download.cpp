#include "installer/download.hpp"

#include "installer/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/file.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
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
constexpr std::size_t kGzipInput = 32 * 1024;
constexpr std::size_t kTarBuffer = 64 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(50);
constexpr std::string_view kTempPrefix = "ostrafel-";
constexpr const char* kTempLock = "installer.lock";

DownloadError io_errno() { return io(Error::last_os()); }
DownloadError network(std::string text) {
  return DownloadError{DownloadError::Network{Error(std::move(text))}};
}
DownloadError too_large() { return network("release archive too large"); }

Result<std::vector<std::string>> folder_names(int dir) {
  Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(Error::last_os());
  DIR* listing = ::fdopendir(copy.get());
  if (!listing) return fail(Error::last_os());
  copy.release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Empties a private folder (it holds files only; links are removed, never followed) and removes
// it. A folder that holds a folder is no private folder of a download, and stays untouched.
Result<> remove_private_folder(int parent, int dir, const std::string& name) {
  auto names = folder_names(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return fail(fmt::format("it holds a folder, {}", n));
  }
  for (const auto& n : *names)
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os());
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(Error::last_os());
  return {};
}

// The private folder of one download, locked for as long as the download runs (the lock file's
// lock goes with the process, which tells later starts the folder is no longer in use), and
// removed on every way out. A success removes it itself, so that a failure to do so is seen.
struct TempFolder {
  std::string name;
  Fd parent, dir, lock;

  TempFolder() = default;
  TempFolder(TempFolder&&) = default;
  ~TempFolder() {
    if (dir) (void)remove_private_folder(parent.get(), dir.get(), name);
  }
  DownloadResult<> remove() {
    auto r = remove_private_folder(parent.get(), dir.get(), name);
    dir.reset();
    if (!r) return std::unexpected(io(r.error()));
    return {};
  }
};

// A fresh folder only this user can enter, so nobody can plant a link at the archive's path.
DownloadResult<TempFolder> make_temp_folder(const std::filesystem::path& root) {
  TempFolder t;
  std::string path = (root / (std::string(kTempPrefix) + "XXXXXX")).string();
  t.parent = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.parent || !::mkdtemp(path.data())) return std::unexpected(io_errno());
  t.name = std::filesystem::path(path).filename().string();
  t.dir =
      Fd(::openat(t.parent.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!t.dir) return std::unexpected(io_errno());
  // Locked before it takes the name a cleaner looks for: no cleaner finds it unlocked.
  const std::string fresh = std::string(kTempLock) + ".new";
  t.lock = Fd(::openat(t.dir.get(), fresh.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!t.lock || ::flock(t.lock.get(), LOCK_EX) != 0 ||
      ::renameat(t.dir.get(), fresh.c_str(), t.dir.get(), kTempLock) != 0)
    return std::unexpected(io_errno());
  return t;
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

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

std::optional<std::string> target_of(std::string_view name, std::span<const DownloadItem> items) {
  if (name.ends_with('/')) return std::nullopt;
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(slash + 1);
  for (const auto& item : items) {
    if (item.kind == DownloadItem::Kind::File) {
      if (rest != item.archive_path) continue;
      return item.destination;
    }
    if (!rest.starts_with(item.archive_path)) continue;
    std::string_view remainder = rest.substr(item.archive_path.size());
    if (!safe_remainder(remainder)) return std::nullopt;
    if (item.destination.empty()) return std::string(remainder);
    return item.destination + "/" + std::string(remainder);
  }
  return std::nullopt;
}

// The archive's bytes through zlib, gzip only. Every member's trailer is checked and the stream
// is read to its end: libarchive's own gzip reader checks no member's checksum or length, takes a
// plain tar as well, and stops at the tar's end, before the last trailer.
class GzipStream {
 public:
  explicit GzipStream(int fd) : fd_(fd), in_(kGzipInput) {}
  ~GzipStream() {
    if (started_) ::inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to out.size() decoded bytes; 0 once the last member has ended with the file.
  DownloadResult<std::size_t> read(std::span<char> out) {
    if (!started_) {
      if (auto r = start(); !r) return std::unexpected(r.error());
    }
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out == out.size()) {
      if (member_ended_) {
        // Another member, or zeros to the end (the padding of a tape block, which gzip ignores
        // too), or the end of the file.
        if (z_.avail_in == 0) {
          auto n = fill();
          if (!n) return std::unexpected(n.error());
          if (*n == 0) return 0;
        }
        if (padding_ || *z_.next_in == 0) {
          padding_ = true;
          for (; z_.avail_in > 0; ++z_.next_in, --z_.avail_in)
            if (*z_.next_in != 0)
              return std::unexpected(io(Error("gzip stream: bytes after its end")));
          continue;
        }
        if (*z_.next_in != 0x1F)
          return std::unexpected(io(Error("gzip stream: bytes after its end")));
        ::inflateReset(&z_);
        member_ended_ = false;
      }
      if (z_.avail_in == 0) {
        auto n = fill();
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(io(Error("the gzip stream ends inside a member")));
      }
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(
            io(Error(fmt::format("gzip stream: {}", z_.msg ? z_.msg : "corrupt data"))));
      }
    }
    return out.size() - z_.avail_out;
  }

 private:
  DownloadResult<std::size_t> fill() {
    while (true) {
      ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno());
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(n);
      return static_cast<std::size_t>(n);
    }
  }
  DownloadResult<> start() {
    std::size_t have = 0;
    while (have < 2) {
      ssize_t n = ::read(fd_, in_.data() + have, in_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno());
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have < 2 || in_[0] != 0x1F || in_[1] != 0x8B)
      return std::unexpected(network("release archive is not a gzip stream"));
    // 16 + 15: a gzip wrapper only, with the largest window.
    if (::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return std::unexpected(io(Error("cannot start the gzip decoder")));
    started_ = true;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(have);
    return {};
  }

  int fd_;
  z_stream z_{};
  bool started_ = false, member_ended_ = false, padding_ = false;
  std::vector<Bytef> in_;
};

struct TarSource {
  GzipStream gzip;
  std::vector<char> buffer = std::vector<char>(kTarBuffer);
  std::optional<DownloadError> error;  // the stream's own, which libarchive only sees as text
};

la_ssize_t read_tar_source(archive*, void* data, const void** out) {
  auto* source = static_cast<TarSource*>(data);
  auto n = source->gzip.read(source->buffer);
  if (!n) {
    source->error = std::move(n.error());
    return -1;
  }
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(*n);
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

DownloadResult<> unpack(int fd, const InstallFolder& folder, std::span<const DownloadItem> items) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno());
  if (auto opened = platform::open_archive(); !opened) return std::unexpected(io(opened.error()));
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(io(Error("cannot create an archive reader")));
  archive_read_support_format_tar(a.get());
  TarSource source{GzipStream(fd)};
  auto failure = [&]() -> DownloadError {
    if (source.error) return std::move(*source.error);
    const char* text = archive_error_string(a.get());
    return io(Error(text ? text : "archive read error"));
  };
  if (archive_read_open(a.get(), &source, nullptr, read_tar_source, nullptr) != ARCHIVE_OK)
    return std::unexpected(failure());
  std::vector<char> buffer(256 * 1024);
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(failure());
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
    auto out = folder.create(*target);
    if (!out) return std::unexpected(io(out.error()));
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(failure());
      if (n == 0) break;
      folder.checkpoint();
      if (auto w = write_all(out->get(), {buffer.data(), static_cast<std::size_t>(n)}); !w)
        return std::unexpected(io(w.error()));
    }
    if (auto c = out->close(); !c) return std::unexpected(io(c.error()));
  }
  // The tar reader takes an end of input between entries for the end of the archive; only a
  // block it read at the end's place (the end-of-archive block) shows that nothing was cut.
  if (archive_read_header_position(a.get()) >= archive_filter_bytes(a.get(), 0))
    return std::unexpected(io(Error("truncated tar archive: no end-of-archive block")));
  while (true) {
    auto n = source.gzip.read(source.buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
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

std::optional<std::string> entry_target(std::string_view name,
                                        std::span<const DownloadItem> items) {
  return target_of(name, items);
}

std::string temp_archive_name(std::string_view repository, std::string_view tag) {
  std::string repo(repository);
  std::replace(repo.begin(), repo.end(), '/', '-');
  return fmt::format("gh-{}-{}.tar.gz", repo, tag);
}

}  // namespace detail

DownloadResult<HttpResponse> fetch_response(const Fetcher& fetcher, const std::string& url,
                                            Body body) {
  auto response = fetcher.http.get(url, body);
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

void remove_stale_temp_folders(const std::filesystem::path& temp_root) {
  Fd parent(::open(temp_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  auto names = folder_names(parent.get());
  if (!names) return;
  for (const auto& name : *names) {
    if (!is_temp_name(name)) continue;
    Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    Fd lock(::openat(dir.get(), kTempLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held by a download that still runs.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const std::string shown = (temp_root / name).string();
    if (auto r = remove_private_folder(parent.get(), dir.get(), name))
      log::info(log::target::download, "Removed the temporary folder of an ended run: {}", shown);
    else
      log::warn(log::target::download, "Cannot remove the temporary folder {}: {}", shown,
                r.error().message());
  }
}

DownloadResult<> download_release_archive(const Fetcher& fetcher, std::string_view repository,
                                          std::string_view tag, const InstallFolder& into,
                                          std::span<const DownloadItem> items,
                                          std::uint32_t max_retries, ProgressSender& sender) {
  const std::string url = fetcher.host.archive_url(repository, tag);
  std::optional<HttpResponse> response;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0)
      send_download_progress(sender, DownloadProgress{DownloadProgress::Retry{attempt}});
    // A server that labels the .tar.gz gzip-encoded (as some do for every .gz file) means the
    // file's own compression: decoded, it would be a bare tar.
    auto r = fetch_response(fetcher, url, Body::AsSent);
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
  auto folder = make_temp_folder(fetcher.temp_root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string archive_name = detail::temp_archive_name(repository, tag);
  Fd file(::openat(folder->dir.get(), archive_name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    if (fetcher.checkpoint) fetcher.checkpoint();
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

  if (auto r = unpack(file.get(), into, items); !r) return r;
  if (auto c = file.close(); !c) return std::unexpected(io(c.error()));
  return folder->remove();
}

}  // namespace ostrafel::installer
