/*
 * Turns the process arguments into an optional game edition and import URL, or into a ParseExit
 * holding the text and status for help, version or a usage error. parse_arguments first rejects
 * the whole command line if any argument is not valid UTF-8. It then walks the arguments once,
 * treating dashed ones as flags until "--" and placing the rest into at most two positional slots.
 * Help and error text list values from the same kEditions table the parser checks, so they stay in
 * step. parse prints a ParseExit's text and ends the process with its status.
 */
#include "args/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/utf8.hpp"

namespace ostrafel::args {
namespace {

constexpr std::string_view kAbout = "Cross-platform runtime for Kelvane";
constexpr std::string_view kUsage = "Usage: ostrafel [GAME] [IMPORT_URL]";
constexpr std::string_view kGameHelp = "Which Kvx to start. Opens the game chooser when omitted";
constexpr std::string_view kUrlHelp = "Specify a build to load on start using a URL. (Optional)";
constexpr std::string_view kUrlLongHelp =
    "URL of build to import on startup. Needs to use custom protocol schema, e.g. "
    "`kvx://kvxbin/<id>`";
// The order here sets the order values appear in long help and in the invalid-game message; each
// entry must be handled by to_possible_value.
constexpr GameEdition kEditions[] = {GameEdition::Vrx1, GameEdition::Vrx2};

std::string short_help() {
  std::string s;
  s += kAbout;
  s += "\n\n";
  s += kUsage;
  s += "\n\nArguments:\n  [GAME]        ";
  s += kGameHelp;
  s += " [possible values: vrx1, vrx2]\n  [IMPORT_URL]  ";
  s += kUrlHelp;
  s += "\n\nOptions:\n"
       "  -h, --help     Print help (see more with '--help')\n"
       "  -V, --version  Print version\n";
  return s;
}

std::string long_help() {
  std::string s;
  s += kAbout;
  s += "\n\n";
  s += kUsage;
  s += "\n\nArguments:\n  [GAME]\n          ";
  s += kGameHelp;
  s += "\n\n          Possible values:\n";
  for (auto e : kEditions) {
    auto pv = to_possible_value(e);
    s += "          - ";
    s += pv.name;
    s += ": ";
    s += pv.help;
    s += "\n";
  }
  s += "\n  [IMPORT_URL]\n          ";
  s += kUrlLongHelp;
  s += "\n\nOptions:\n"
       "  -h, --help\n"
       "          Print help (see a summary with '-h')\n\n"
       "  -V, --version\n"
       "          Print version\n";
  return s;
}

std::string version_text() {
  return std::string(kProgramName) + " " + std::string(kVersion) + "\n";
}

ParseExit usage_error(std::string message) {
  std::string s = "error: " + std::move(message);
  s += "\n\n";
  s += kUsage;
  s += "\n\nFor more information, try '--help'.\n";
  // Status 2 marks every usage error, including those built through unexpected_argument.
  return {2, std::move(s)};
}

ParseExit unexpected_argument(std::string_view arg) {
  std::string msg = "unexpected argument '" + std::string(arg) + "' found";
  if (arg.starts_with('-')) {
    msg += "\n\n  tip: to pass '" + std::string(arg) + "' as a value, use '-- " + std::string(arg) +
           "'";
  }
  return usage_error(std::move(msg));
}

ParseExit invalid_game(std::string_view value) {
  std::string s =
      "error: invalid value '" + std::string(value) + "' for '[GAME]'\n  [possible values: ";
  bool first = true;
  for (auto e : kEditions) {
    auto pv = to_possible_value(e);
    if (!first) s += ", ";
    first = false;
    s += pv.name;
    s += " (";
    s += pv.help;
    s += ")";
  }
  s += "]\n\nFor more information, try '--help'.\n";
  return {2, std::move(s)};
}

}  // namespace

PossibleValue to_possible_value(GameEdition edition) {
  switch (edition) {
    case GameEdition::Vrx1: return {"vrx1", "Vorlund 1"};
    case GameEdition::Vrx2: return {"vrx2", "Vorlund 2"};
  }
  // Reached only for a value outside the enum's two cases; such a value is shown as vrx1.
  return {"vrx1", "Vorlund 1"};
}

std::optional<GameEdition> edition_from_code(std::uint8_t code) {
  if (code == 0) return GameEdition::Vrx1;
  if (code == 1) return GameEdition::Vrx2;
  return std::nullopt;
}

std::variant<Args, ParseExit> parse_arguments(std::span<const std::string_view> arguments) {
  for (auto a : arguments) {
    if (!is_valid_utf8(a))
      return usage_error("invalid UTF-8 was detected in one or more arguments");
  }
  std::vector<std::string_view> free;
  bool only_values = false;
  for (auto a : arguments) {
    // A lone "-" has size 1, so it counts as a positional value, as does anything after "--".
    if (!only_values && a.size() > 1 && a.starts_with('-')) {
      if (a == "--") {
        only_values = true;
        continue;
      }
      if (a == "--help") return ParseExit{0, long_help()};
      if (a == "--version") return ParseExit{0, version_text()};
      if (a.starts_with("--")) return unexpected_argument(a);
      // Short flags take no values, so only the first letter of a cluster matters.
      if (a[1] == 'h') return ParseExit{0, short_help()};
      if (a[1] == 'V') return ParseExit{0, version_text()};
      // Only the first letter is reported, so "-xyz" gives an error naming "-x".
      return unexpected_argument(std::string("-") + a[1]);
    }
    // The first positional must be a known edition name; for example, "vrx3" returns invalid_game
    // with status 2 before any later argument is seen.
    if (free.size() == 0) {
      bool known = false;
      for (auto e : kEditions) known = known || to_possible_value(e).name == a;
      if (!known) return invalid_game(a);
    } else if (free.size() >= 2) {
      return unexpected_argument(a);
    }
    free.push_back(a);
  }
  Args args;
  // Only two names pass the check above, so any name that is not "vrx1" is "vrx2".
  if (free.size() >= 1) args.game = free[0] == "vrx1" ? GameEdition::Vrx1 : GameEdition::Vrx2;
  if (free.size() >= 2) args.import_url = std::string(free[1]);
  return args;
}

Args parse(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto result = parse_arguments(arguments);
  if (auto* args = std::get_if<Args>(&result)) return *args;
  const auto& exit = std::get<ParseExit>(result);
  // Help and version (status 0) go to standard output and usage errors (status 2) to standard
  // error.
  std::FILE* stream = exit.status == 0 ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace ostrafel::args
