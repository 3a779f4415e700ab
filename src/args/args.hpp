// Room src/args: the command line. Stands on util.
//
// The command line: an optional game edition and an optional build-import URL, with generated
// help and version output. parse() prints and ends the process for help, version and usage
// errors; parse_arguments() is the same without touching the process.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ostrafel::args {

enum class GameEdition : std::uint8_t { Vrx1 = 0, Vrx2 = 1 };

struct PossibleValue {
  std::string_view name;  // as given on the command line: "vrx1"
  std::string_view help;  // "Vorlund 1"
};
PossibleValue to_possible_value(GameEdition edition);
// The edition a start transition (0 or 1) names.
std::optional<GameEdition> edition_from_code(std::uint8_t code);

inline constexpr std::string_view kProgramName = "ostrafel";
inline constexpr std::string_view kVersion = "0.3.7";

struct Args {
  std::optional<GameEdition> game;
  std::optional<std::string> import_url;
  bool operator==(const Args&) const = default;
};

// The parser ends the process: help and version go to standard output with status 0, usage
// errors to standard error with status 2.
struct ParseExit {
  int status = 0;
  std::string text;
  bool operator==(const ParseExit&) const = default;
};

// arguments: the process arguments after the program path.
std::variant<Args, ParseExit> parse_arguments(std::span<const std::string_view> arguments);
Args parse(int argc, char** argv);

}  // namespace ostrafel::args
