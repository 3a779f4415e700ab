// A repository host for installer tests and benchmarks: repo_server.py over HTTPS on 127.0.0.1
// with a certificate made here by openssl, a scratch folder for it, and tag archives built here
// with libarchive.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/time_limit.hpp"

namespace ostrafel::installer::testing {

namespace fs = std::filesystem;

// A file that cannot be opened inserts nothing, so the result is an empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates missing parent folders and replaces any existing content.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

// mkdtemp replaces the six Xs in place and creates the folder. An empty path signals failure,
// which RepoServer checks.
inline fs::path make_temp_dir(const char* prefix) {
  std::string t = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) return {};
  return t;
}

// A self-signed certificate for 127.0.0.1 (its own authority); false when openssl failed.
inline bool make_certificate(const fs::path& cert, const fs::path& key) {
  std::string cmd =
      "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct ArchiveEntry {
  std::string path;  // as stored; ends with "/" for a folder
  std::string data;
  // Entries default to regular files. Only File entries write their data.
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice } type = Type::File;
  std::string link;  // for Symlink and Hardlink
};

// libarchive write callback: appends each block to the std::string passed as client data and
// reports all n bytes as written.
inline la_ssize_t append_to_string(archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A tar (pax) with the entries in order, its end-of-archive blocks last.
inline std::string make_tar(const std::vector<ArchiveEntry>& entries, bool gzip = false) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // With one byte in the last block, the output ends right after the end-of-archive blocks instead
  // of being padded to a full record.
  archive_write_set_bytes_in_last_block(a, 1);
  // No open or close callbacks are needed, because the output is the string passed as client data.
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Every entry carries the same fixed mtime instead of the current time.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.type == ArchiveEntry::Type::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == ArchiveEntry::Type::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.type == ArchiveEntry::Type::Hardlink) {
      // As tar stores one: a regular file's type, no data, and the name it links to.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0644);
    } else if (e.type == ArchiveEntry::Type::Fifo) {
      archive_entry_set_filetype(entry, AE_IFIFO);
      archive_entry_set_perm(entry, 0644);
    } else if (e.type == ArchiveEntry::Type::CharDevice) {
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_perm(entry, 0644);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // Only regular files get a size. The other types are written as headers alone.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == ArchiveEntry::Type::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and flushes any gzip filter. The string is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The same, compressed as one gzip member.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  return make_tar(entries, true);
}

// One gzip member holding the bytes; members joined make a gzip stream of several.
inline std::string gzip_member(std::string_view bytes) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format stores the bytes of the one entry with no tar headers, so the output is just
  // their gzip member.
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class RepoServer {
 public:
  // Steps: a scratch root, then the certificate and key, then python3 running the server script
  // with root, certificate and key. The constructor then waits up to hang_limit(10s) for a port
  // file. Any failed step leaves port_ at 0, so running() is false.
  RepoServer() {
    root_ = make_temp_dir("ostrafel-repo");
    if (root_.empty() || !make_certificate(root_ / "cert.pem", root_ / "key.pem")) return;
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", OSTRAFEL_REPO_SERVER, root_.c_str(),
            (root_ / "cert.pem").c_str(), (root_ / "key.pem").c_str(), static_cast<char*>(nullptr));
      // A failed exec exits the child with 127 and writes no port file.
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(root_ / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The port file holds the listening port as decimal text.
    if (fs::exists(root_ / "port")) port_ = std::stoi(read_file(root_ / "port"));
  }
  ~RepoServer() {
    // pid_ is positive only when the fork succeeded, so a half-built server still cleans up its
    // folder.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Copying is deleted because each copy's destructor would kill the same process and remove the
  // same folder.
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  bool running() const { return port_ > 0; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path cert() const { return root_ / "cert.pem"; }
  const fs::path& root() const { return root_; }

  void put(const std::string& path, std::string_view bytes) {
    // Served files live under files/, mirroring the request path.
    write_file(root_ / "files" / path, bytes);
  }
  void remove(const std::string& path) { fs::remove(root_ / "files" / path); }
  // Lines of what the next requests of the path get instead of the file.
  void plan(const std::string& path, const std::vector<std::string>& lines) {
    // The plan name replaces slashes with underscores, e.g. "a/b/c.lua" becomes plan/a_b_c.lua,
    // with one planned answer per line.
    std::string name = path;
    for (char& c : name)
      if (c == '/') c = '_';
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(root_ / "plan" / name, text);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    // One entry per line of requests.log. A missing log reads as empty, giving no entries.
    std::istringstream in(read_file(root_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ostrafel::installer::testing
