/*
 * Keeps one process-wide state under a mutex: the active filter, an spdlog logger to standard
 * error created on first need, and an optional capture vector. Filter::parse turns a
 * comma-separated spec into a default level and per-target directives, and level_for picks the
 * longest directive that matches. write stores into a live capture before it checks the filter,
 * then formats and logs. While a Capture lives, enabled() always reports true, so every record
 * gets formatted.
 */
#include "util/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ostrafel::log {
namespace {

struct State {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<Record>* capture = nullptr;
};

// A function-local static, so the state is constructed on first use from whichever file calls it
// first.
State& state() {
  static State s;
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // Matches whole "::" segments: directive "ostrafel::gfx" matches "ostrafel::gfx" and
  // "ostrafel::gfx::vk" but not "ostrafel::gfxtool".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// Caller holds the state's mutex.
spdlog::logger& ensure_logger(State& s) {
  if (!s.logger) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.logger = std::make_shared<spdlog::logger>("ostrafel", sink);
    s.logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$] %v", spdlog::pattern_time_type::utc);
    // The logger lets every level through; the Filter alone decides what reaches it.
    s.logger->set_level(spdlog::level::trace);
  }
  return *s.logger;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view piece = trim(spec.substr(0, comma));
    // After the last piece spec becomes empty and the loop ends; "a,,b" yields an empty middle
    // piece, which is skipped.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that parses as a level, e.g. "debug", sets the default; any other word, e.g.
      // "ostrafel::gfx", becomes a directive.
      if (auto level = parse_level(piece)) {
        f.default_level_ = *level;
      } else {
        // A bare target turns everything on for it.
        f.directives_.emplace_back(std::string(piece), Level::Trace);
      }
      continue;
    }
    const std::string_view name = trim(piece.substr(0, eq));
    const auto level = parse_level(trim(piece.substr(eq + 1)));
    // An unknown level drops the whole pair and leaves earlier settings in place.
    if (!level) continue;
    // "=warn", with an empty name, sets the default just as a bare "warn" does.
    if (name.empty()) {
      f.default_level_ = *level;
    } else {
      f.directives_.emplace_back(std::string(name), *level);
    }
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, lvl] : directives_) {
    // With >=, the later of two equal-length matches wins. For
    // "ostrafel=info,ostrafel::gfx=trace", ostrafel::gfx::vk gets Trace and ostrafel::app gets
    // Info.
    if (target_matches(name, target) && (!found || name.size() >= best)) {
      best = name.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Compares by numeric value, so Warn (2) passes under Info (3) and Debug (4) does not; Off is
  // never written, even where a target allows Trace.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

void set_filter(Filter filter) {
  std::lock_guard lock(state().mutex);
  state().filter = std::move(filter);
}

void init_from_env() {
  const char* spec = std::getenv(kFilterVariable);
  // An unset variable gives the default filter, so only Error passes.
  Filter filter = spec ? Filter::parse(spec) : Filter{};
  std::lock_guard lock(state().mutex);
  state().filter = std::move(filter);
  ensure_logger(state());
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(state().mutex);
  // A live capture forces true, so log() formats every record and write can keep it even when the
  // filter drops it.
  return state().capture != nullptr || state().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(state().mutex);
  State& s = state();
  // Captured before the filter check, so tests see filtered-out records too.
  if (s.capture) s.capture->push_back({level, std::string(target), std::string(message)});
  if (!s.filter.enabled(level, target)) return;
  // Creates the logger here if init_from_env was never called.
  ensure_logger(s).log(to_spdlog(level), "{}: {}", target, message);
}

void flush() {
  std::lock_guard lock(state().mutex);
  // Without a logger nothing has been written, so there is nothing to flush.
  if (state().logger) state().logger->flush();
}

namespace {
std::vector<Record> g_captured;
}

Capture::Capture() {
  std::lock_guard lock(state().mutex);
  // Records left from before this Capture are dropped.
  g_captured.clear();
  state().capture = &g_captured;
}

Capture::~Capture() {
  std::lock_guard lock(state().mutex);
  state().capture = nullptr;
  g_captured.clear();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state().mutex);
  // Returns a copy made under the lock, so callers can iterate while other threads keep writing.
  return g_captured;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace ostrafel::log
