// The logging facade: five levels, one target per module, records to standard error.
// The filter comes from OSTRAFEL_LOG: a level ("debug"), or target=level pairs separated by
// commas ("ostrafel::gfx=trace,info"); a target matches itself and its "::" descendants and the
// longest match wins. Without the variable only error records pass.
#pragma once
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrafel::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view app = "ostrafel::app";
inline constexpr std::string_view gfx = "ostrafel::gfx";
inline constexpr std::string_view textures = "ostrafel::renderer::textures";
inline constexpr std::string_view worker_pool = "ostrafel::worker_pool";
inline constexpr std::string_view fonts = "ostrafel::fonts";
inline constexpr std::string_view clipboard = "ostrafel::clipboard";
inline constexpr std::string_view installer = "ostrafel::installer";
inline constexpr std::string_view download = "ostrafel::installer::download";
inline constexpr std::string_view api_general = "ostrafel::kvx::api::general";
}  // namespace target

inline constexpr const char* kFilterVariable = "OSTRAFEL_LOG";

class Filter {
 public:
  // Only error records pass.
  Filter() = default;
  // Unknown levels and empty pieces are ignored, so a typo never silences errors.
  static Filter parse(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;
  Level level_for(std::string_view target) const;

 private:
  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;
};

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// Installs the filter from OSTRAFEL_LOG and the standard-error sink. Safe to call again.
void init_from_env();
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
// Thread-safe; the record is dropped when the filter does not let it through.
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, t, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, t, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, t, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, t, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, t, f, std::forward<A>(a)...);
}

// For tests: while alive, every record (whatever the filter says) is also kept here.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records of one target at one level.
  std::vector<std::string> messages(Level level, std::string_view target) const;
};

}  // namespace ostrafel::log
