/*
 * Checks parse_arguments against whole command lines. Accepted lines must give an Args equal to
 * the expected edition and optional import URL. Refused lines must give a ParseExit with an exact
 * status and either the exact text or a fragment of it. The help tests compare the whole long help
 * and pieces of the short help.
 */
#include "args/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrafel::args {
namespace {

// Lets each case pass a brace list of string views. The vector holds only the arguments after the
// program name, since {"vrx2"} alone sets the edition and an empty vector means no arguments.
std::variant<Args, ParseExit> parse(std::vector<std::string_view> argv) {
  return parse_arguments(argv);
}

struct Accepted {
  const char* name;
  std::vector<std::string_view> argv;
  Args expected;
};

TEST(ArgsTest, AcceptedCommandLines) {
  // Each row gives a name, the argv and the expected Args, written as edition then URL, where {}
  // means neither. An empty string stays a present, empty URL rather than none. After "--", a
  // dash-led word such as "-x" is taken as a value, and a lone "-" is a value even without "--".
  const Accepted cases[] = {
      {"none", {}, {}},
      {"edition_2", {"vrx2"}, {GameEdition::Vrx2, std::nullopt}},
      {"edition_and_url", {"vrx1", "kvx://kvxbin/abc"}, {GameEdition::Vrx1, "kvx://kvxbin/abc"}},
      {"empty_url_stays", {"vrx2", ""}, {GameEdition::Vrx2, ""}},
      {"after_double_dash", {"--", "vrx1", "-x"}, {GameEdition::Vrx1, "-x"}},
      {"lone_dash_is_a_value", {"vrx1", "-"}, {GameEdition::Vrx1, "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.argv);
    // On a refusal the message prints the parser's own error text, so the failing row shows why it
    // was refused.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseExit>(r).text;
    EXPECT_EQ(std::get<Args>(r), c.expected);
  }
}

struct Refused {
  const char* name;
  std::vector<std::string_view> argv;
  int status;
  std::string text;  // exactly, or a fragment when partial
  // When true the case passes if text occurs anywhere in the output; this is used where the rest
  // of the message, such as usage or help, is long.
  bool partial;
};

TEST(ArgsTest, ExitsWithTextAndStatus) {
  // Shared tail of every invalid GAME error: the possible-values line and the help hint, appended
  // to each case's own first line.
  const std::string invalid_tail =
      "  [possible values: vrx1 (Vorlund 1), vrx2 (Vorlund 2)]\n\n"
      "For more information, try '--help'.\n";
  // Version and help exit with status 0 and errors with 2. A lone URL fills the first positional,
  // GAME, and fails there as a game value. "--help" with the otherwise refused "VRX1" still yields
  // help with status 0, so help is answered before values are checked.
  const Refused cases[] = {
      {"version_long", {"--version"}, 0, "ostrafel 0.3.7\n", false},
      {"version_short", {"-V"}, 0, "ostrafel 0.3.7\n", false},
      {"upper_case_edition",
       {"VRX1"},
       2,
       "error: invalid value 'VRX1' for '[GAME]'\n" + invalid_tail,
       false},
      {"url_alone_is_a_game",
       {"kvx://kvxbin/abc"},
       2,
       "error: invalid value 'kvx://kvxbin/abc' for '[GAME]'\n" + invalid_tail,
       false},
      {"third_positional",
       {"vrx1", "a", "b"},
       2,
       "error: unexpected argument 'b' found\n\nUsage: ostrafel [GAME] [IMPORT_URL]\n\n"
       "For more information, try '--help'.\n",
       false},
      {"unknown_long_option",
       {"--fullscreen"},
       2,
       "error: unexpected argument '--fullscreen' found",
       true},
      {"unknown_short_option", {"vrx1", "-x"}, 2, "error: unexpected argument '-x' found", true},
      {"invalid_utf8", {"vrx1", "\xC3\x28"}, 2, "error: invalid UTF-8 was detected", true},
      {"help_wins_over_bad_values",
       {"--help", "VRX1"},
       0,
       "Cross-platform runtime for Kelvane\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, c.status);
    if (c.partial) {
      EXPECT_NE(e.text.find(c.text), std::string::npos) << e.text;
    } else {
      EXPECT_EQ(e.text, c.text);
    }
  }
}

TEST(ArgsTest, LongHelpShowsLongTextsAndLabels) {
  // std::get throws if parse returned Args, so this line also requires that --help exits.
  auto e = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.text,
            "Cross-platform runtime for Kelvane\n\n"
            "Usage: ostrafel [GAME] [IMPORT_URL]\n\n"
            "Arguments:\n"
            "  [GAME]\n"
            "          Which Kvx to start. Opens the game chooser when omitted\n\n"
            "          Possible values:\n"
            "          - vrx1: Vorlund 1\n"
            "          - vrx2: Vorlund 2\n\n"
            "  [IMPORT_URL]\n"
            "          URL of build to import on startup. Needs to use custom protocol schema, "
            "e.g. `kvx://kvxbin/<id>`\n\n"
            "Options:\n"
            "  -h, --help\n"
            "          Print help (see a summary with '-h')\n\n"
            "  -V, --version\n"
            "          Print version\n");
}

TEST(ArgsTest, ShortHelpShowsShortTexts) {
  auto e = std::get<ParseExit>(parse({"-h"}));
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.text.find("  [GAME]        Which Kvx to start. Opens the game chooser when omitted "
                        "[possible values: vrx1, vrx2]\n"),
            std::string::npos);
  EXPECT_NE(
      e.text.find("  [IMPORT_URL]  Specify a build to load on start using a URL. (Optional)\n"),
      std::string::npos);
  // The example URL appears only in the long description, so finding it here would mean the long
  // text leaked into the short help.
  EXPECT_EQ(e.text.find("kvx://kvxbin"), std::string::npos);
}

}  // namespace
}  // namespace ostrafel::args
