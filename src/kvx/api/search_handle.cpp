/*
 * Implements NewFileSearch over a lazy depth-first walk. FileWalk::start splits the pattern at
 * slashes into literal, wildcard and "**" components and seeds a stack with one frame for the
 * starting folder; next reads each frame's folder on first visit and pushes or pops frames until a
 * path matches the last component. SearchHandle::advance filters those paths by whether they are
 * folders, and the Lua methods report on the current path. NewFileSearch advances once before
 * returning, so the handle already sits on the first match, and it returns nil when nothing
 * matches.
 */
#include "kvx/api/search_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "util/utf8.hpp"

namespace ostrafel::kvx::api {
namespace {

// "?" must take a whole UTF-8 character whatever the process locale is; glibc falls back to
// bytes for names that are not valid UTF-8.
locale_t utf8_locale() {
  // Created once on first use; when "C.UTF-8" cannot be made, newlocale gives 0 and LocaleScope
  // leaves the thread's locale alone.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

class LocaleScope {
 public:
  // uselocale switches only the calling thread and returns the previous locale, which the
  // destructor restores; copying is deleted so it is restored exactly once.
  LocaleScope() : old_(utf8_locale() ? uselocale(utf8_locale()) : static_cast<locale_t>(0)) {}
  ~LocaleScope() {
    if (old_) uselocale(old_);
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t old_;
};

// False on any '[' without a closing ']'. Traced: "[]a]" is one class holding ']' and 'a', but
// "[!]" fails because its ']' is taken as a member and no second one follows.
bool valid_classes(std::string_view c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < c.size() && (c[j] == '!' || c[j] == '^')) ++j;
    if (j < c.size() && c[j] == ']') ++j;  // a leading ']' is a member
    auto close = c.find(']', j);
    if (close == std::string_view::npos) return false;
    // Skips past the whole class, so a '[' inside a class does not open another.
    i = close;
  }
  return true;
}

bool is_dir_following_links(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, unlike the lstat and fstatat in load, so a link to a folder counts as a
  // folder here.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<FileWalk> FileWalk::start(std::string_view pattern,
                                        const std::filesystem::path& base) {
  FileWalk walk;
  std::size_t i = 0;
  while (i <= pattern.size()) {
    auto slash = pattern.find('/', i);
    if (slash == std::string_view::npos) slash = pattern.size();
    std::string_view c = pattern.substr(i, slash - i);
    i = slash + 1;
    if (c.empty()) continue;
    Kind kind = Kind::literal;
    if (c == "**") {
      kind = Kind::any_depth;
    } else if (c.find("**") != std::string_view::npos || !valid_classes(c)) {
      return std::nullopt;
    } else if (c.find_first_of("*?[") != std::string_view::npos) {
      kind = Kind::wildcard;
    }
    walk.components_.push_back({std::string(c), kind});
  }
  // A pattern with no components, such as "" or "/", leaves the stack empty, so next returns none
  // at once.
  if (!walk.components_.empty()) {
    Frame first;
    // A leading '/' starts from the root and ignores base.
    first.dir = !pattern.empty() && pattern[0] == '/' ? std::filesystem::path("/") : base;
    walk.stack_.push_back(std::move(first));
  }
  return walk;
}

void FileWalk::load(Frame& f) const {
  f.loaded = true;
  const Component& c = components_[f.component];
  // A literal needs no folder listing: one lstat tells whether it exists and whether it is a
  // folder itself rather than a link.
  if (c.kind == Kind::literal) {
    struct stat st {};
    if (::lstat((f.dir / c.text).c_str(), &st) == 0)
      f.entries.push_back({c.text, S_ISDIR(st.st_mode)});
    return;
  }
  DIR* dir = ::opendir(f.dir.c_str());
  if (!dir) return;  // unreadable folders are skipped
  // Used below to stat entries relative to the open folder.
  int fd = ::dirfd(dir);
  {
    LocaleScope utf8;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // FNM_NOESCAPE makes a backslash an ordinary character in the pattern.
      if (c.kind == Kind::wildcard && ::fnmatch(c.text.c_str(), e->d_name, FNM_NOESCAPE) != 0)
        continue;
      bool real_dir = e->d_type == DT_DIR;
      // When the file system leaves d_type unknown, fstatat decides instead, still without
      // following links.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        real_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      f.entries.push_back({std::string(name), real_dir});
    }
  }
  ::closedir(dir);
  std::sort(f.entries.begin(), f.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

std::optional<std::filesystem::path> FileWalk::next() {
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (!f.loaded) load(f);
    const std::size_t i = f.component;
    const bool last = i + 1 == components_.size();
    if (components_[i].kind == Kind::any_depth && !last && !f.rest_done) {
      // Zero levels first: the rest of the pattern inside this very folder.
      f.rest_done = true;
      Frame rest;
      rest.dir = f.dir;
      rest.component = i + 1;
      stack_.push_back(std::move(rest));
      continue;
    }
    // An exhausted frame is dropped and its parent resumes where its pos left off.
    if (f.pos == f.entries.size()) {
      stack_.pop_back();
      continue;
    }
    // pos moves on before any push, since a push can invalidate f.
    const Entry& e = f.entries[f.pos++];
    std::filesystem::path path = f.dir / e.name;
    if (components_[i].kind == Kind::any_depth) {
      // Only real folders get a deeper frame, so links are listed but never entered.
      if (e.real_dir) {
        Frame deeper;
        deeper.dir = path;
        deeper.component = i;
        stack_.push_back(std::move(deeper));  // f is no longer valid
      }
      // For a trailing "**" every entry at any depth is returned, each folder before its contents,
      // since its deeper frame is read on the next call.
      if (last) return path;
      continue;
    }
    if (last) return path;
    if (is_dir_following_links(path)) {
      Frame inner;
      inner.dir = std::move(path);
      inner.component = i + 1;
      stack_.push_back(std::move(inner));
    }
  }
  return std::nullopt;
}

void SearchHandle::advance() {
  while (auto path = walk.next()) {
    // With directories true only paths that stat as folders, links followed, are kept; a broken
    // link counts as not a folder.
    if (is_dir_following_links(*path) != directories) continue;
    current = std::move(path);
    return;
  }
  // Once the walk is over, current stays empty on every later call.
  current.reset();
}

std::optional<std::int64_t> file_modified_seconds(const std::filesystem::path& path) {
  struct stat st {};
  // Links are followed; a failed stat or a time before 1970 gives none.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

namespace {

lua::Ret<bool> next_file(SearchHandle& self) {
  // NextFile moves before answering, so its first call lands on the second match.
  self.advance();
  return self.current.has_value();
}

lua::Ret<std::optional<std::string>> get_file_name(const SearchHandle& self) {
  // A path with no final name part gives nil rather than an empty string.
  if (!self.current || !self.current->has_filename()) return std::nullopt;
  return utf8_lossy(self.current->filename().native());
}

lua::Ret<std::int64_t> get_file_size(const SearchHandle& self) {
  struct stat st {};
  // 0 when there is no current path or stat fails; for a link it is the target's size.
  if (!self.current || ::stat(self.current->c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

lua::Ret<std::int64_t> get_file_modified_time(const SearchHandle& self) {
  if (!self.current) return 0;
  // 0 also stands for a time that cannot be read or lies before 1970.
  return file_modified_seconds(*self.current).value_or(0);
}

// NextFile changes the handle and so takes it exclusively; the three getters share it.
const lua::UserType<SearchHandle> search_handle_type{
    "SearchHandle",
    {
        lua::exclusive_method<&next_file>("NextFile"),
        lua::shared_method<&get_file_name>("GetFileName"),
        lua::shared_method<&get_file_size>("GetFileSize"),
        lua::shared_method<&get_file_modified_time>("GetFileModifiedTime"),
    }};

}  // namespace

lua::Ret<std::optional<lua::New<SearchHandle>>> NewFileSearch(std::string_view pattern,
                                                              std::optional<bool> directories) {
  // Made absolute now, so a later SetWorkDir or module load cannot change what the walk lists.
  if (!lua::to_path(pattern)) return std::nullopt;
  std::filesystem::path base;
  // Only a relative pattern needs the current folder; failing to read it gives nil.
  if (pattern.empty() || pattern[0] != '/') {
    auto cwd = platform::current_dir();
    if (!cwd) return std::nullopt;
    base = std::move(*cwd);
  }
  auto walk = FileWalk::start(pattern, base);
  if (!walk) return std::nullopt;
  SearchHandle handle{std::move(*walk), directories.value_or(false), std::nullopt};
  // Moved once here so the handle starts on its first match; no match at all gives nil below.
  handle.advance();
  if (!handle.current) return std::nullopt;
  return lua::New<SearchHandle>{search_handle_type, std::move(handle)};
}

}  // namespace ostrafel::kvx::api
