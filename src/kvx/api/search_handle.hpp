// File search for the Lua application: NewFileSearch gives a SearchHandle positioned on the first
// entry that matches a file-name pattern, stepped with NextFile and asked for name, size and time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// A lazy walk over the paths that match a file-name pattern. "?" is one character, "*" any run
// within one component, "[...]" a class of characters and ranges ("!" first negates it), and
// "**" as a whole component any number of folder levels. Matching is case-sensitive and wildcards
// match a leading dot. Each folder is read whole and closed before its entries are handed out in
// ascending byte order; "." and ".." are never handed out. "**" lists linked folders but does not
// descend into them, so a link to a parent folder cannot make the walk endless.
class FileWalk {
 public:
  // None when the pattern is malformed ("**" inside a component, an unclosed class).
  // A relative pattern is taken from `base`, which the caller makes absolute.
  static std::optional<FileWalk> start(std::string_view pattern, const std::filesystem::path& base);
  // The next matching path, or none once the walk is over (and on every later call).
  std::optional<std::filesystem::path> next();

 private:
  enum class Kind { literal, wildcard, any_depth };
  struct Component {
    std::string text;
    Kind kind;
  };
  struct Entry {
    std::string name;
    bool real_dir;  // a folder itself, not a link to one
  };
  // Component `component` is being matched inside `dir`.
  struct Frame {
    std::filesystem::path dir;
    std::size_t component = 0;
    bool loaded = false;
    bool rest_done = false;  // "**": the rest of the pattern was tried in `dir` itself
    std::vector<Entry> entries;
    std::size_t pos = 0;
  };
  void load(Frame& frame) const;

  std::vector<Component> components_;
  std::vector<Frame> stack_;
};

struct SearchHandle {
  FileWalk walk;
  bool directories = false;  // list only folders (true) or only what is not a folder (false)
  std::optional<std::filesystem::path> current;

  // Moves to the next match of the right kind; `current` is none once the walk is over.
  void advance();
};

// Whole seconds since 1970 of the file's last change (links followed); none when it cannot be
// read or lies before 1970.
std::optional<std::int64_t> file_modified_seconds(const std::filesystem::path& path);

// NewFileSearch(pattern, directories): a SearchHandle on the first match, or nil (also for a
// pattern that is no path: one holding a zero byte).
lua::Ret<std::optional<lua::New<SearchHandle>>> NewFileSearch(std::string_view pattern,
                                                              std::optional<bool> directories);

}  // namespace ostrafel::kvx::api
