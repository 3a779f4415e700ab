/*
 * Checks the console functions as Lua code sees them: number_text's fixed decimals,
 * ConPrintTable's entry layout, nesting, cycles and failures, ConPrintf against string.format, and
 * writes to a standard output whose reader is gone. ConsoleTest registers the functions on each
 * fresh Lua state, and printed captures standard output around one run, so a case compares the
 * written text with the chunk's result line. Several tests depend on lines being written as they
 * are produced, so output made before a raise stays visible.
 */
#include "kvx/api/console.hpp"

#include <gmock/gmock.h>
#include <unistd.h>

#include <regex>

#include "kvx/api/general.hpp"
#include "kvx/host_state.hpp"
#include "support/lua_fixture.hpp"
#include "platform/platform.hpp"
#include "support/stdout_capture.hpp"

namespace ostrafel::kvx::api {
namespace {

class ConsoleTest : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    set_global("ConPrintTable", lua::function<&ConPrintTable>);
    set_global("ConExecute", lua::function<&ConExecute>);
    set_global("ConClear", lua::function<&ConClear>);
  }
  // What the chunk wrote to standard output, then its result line.
  std::pair<std::string, std::string> printed(const std::string& code) {
    // The capture exists before run and is read before it is destroyed, so only this chunk's
    // writes are returned.
    ostrafel::testing::StdoutCapture capture;
    auto result = run(code);
    return {capture.text(), result};
  }
};

TEST_F(ConsoleTest, NumbersAreShortestFixedDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // Output is always fixed-point without an exponent: 1e21 prints all its digits, negative zero
  // keeps its sign, and NaN is spelled with a capital N.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {1.0 / 0.0, "inf"},
      {-1.0 / 0.0, "-inf"},
      {0.0 / 0.0, "NaN"},
      {9007199254740992.0, "9007199254740992"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854775808"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {1e-7, "0.0000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
  // Even the smallest positive double prints in fixed form, which makes the text 326 characters
  // long.
  EXPECT_EQ(number_text(5e-324).size(), 326u);  // "0." then 323 zeros and the 5
}

TEST_F(ConsoleTest, PrintsEntriesInPairsOrder) {
  struct Case {
    const char* code;
    const char* out;
  };
  // Strings are quoted with plain double quotes and no escaping, so an inner quote and newline go
  // out raw. Nil values never appear because pairs skips them. With false as the second argument,
  // nested tables expand two spaces deeper per level; the true case checks only that the call
  // succeeds.
  const Case cases[] = {
      {"ConPrintTable({})", "{\n}\n"},
      {"ConPrintTable({[1] = 'a'})", "{\n  1 = \"a\"\n}\n"},
      {"ConPrintTable({['1'] = 'a'})", "{\n  \"1\" = \"a\"\n}\n"},
      {"ConPrintTable({[true] = false})", "{\n  true = false\n}\n"},
      {"ConPrintTable({[0.1] = 1e21})", "{\n  0.1 = 1000000000000000000000\n}\n"},
      {"ConPrintTable({x = 0/0, y = nil})", "{\n  \"x\" = NaN\n}\n"},
      {"ConPrintTable({'say \"hi\"\\n'})", "{\n  1 = \"say \"hi\"\n\"\n}\n"},
      {"ConPrintTable({setmetatable({}, {__tostring = function() return 'T!' end})})",
       "{\n  1 = T!\n}\n"},
      {"ConPrintTable({{}}, true)", nullptr},
      {"ConPrintTable({{a = 1}}, false)", "{\n  1 = {\n    \"a\" = 1\n  }\n}\n"},
      {"ConPrintTable({{{}}}, false)", "{\n  1 = {\n    1 = {\n    }\n  }\n}\n"},
      {"ConPrintTable({null})", "{\n  1 = null\n}\n"},
  };
  // A light userdata holding null is bound to the global null, and it prints as the word null.
  lua_pushlightuserdata(L(), nullptr);
  lua_setglobal(L(), "null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto [out, result] = printed(c.code);
    EXPECT_EQ(result, "ok:");
    if (c.out) EXPECT_EQ(out, c.out);
  }
  // Two entries come in the order pairs gives them.
  auto [out, result] = printed(R"(
    local t = {a = "x", [1] = 2}
    ConPrintTable(t)
    return (next(t)))");
  // Pairs order depends on table internals, so the chunk returns next(t)'s first key and the
  // expected text is built to match it.
  std::string first = result == "ok: 1" ? "  1 = 2\n" : "  \"a\" = \"x\"\n";
  std::string second = result == "ok: 1" ? "  \"a\" = \"x\"\n" : "  1 = 2\n";
  EXPECT_EQ(out, "{\n" + first + second + "}\n");
}

TEST_F(ConsoleTest, ValuesWithoutATextOfTheirOwnShowTypeAndAddress) {
  auto [out, result] = printed(R"(
    ConPrintTable({{}, print, setmetatable({}, {__name = "Thing"}), coroutine.create(print)},
                  nil))");
  EXPECT_EQ(result, "ok:");
  // A function may print as an address or as builtin#n, so the regex accepts either; __name
  // supplies the type word for the metatable case.
  std::regex expected(
      "\\{\n  1 = table: 0x[0-9a-f]+\n  2 = function: (0x[0-9a-f]+|builtin#[0-9]+)\n"
      "  3 = Thing: 0x[0-9a-f]+\n  4 = thread: 0x[0-9a-f]+\n\\}\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(ConsoleTest, ATableInsideItselfOrTooDeepIsWrittenAsText) {
  // The inner table contains t, which is still being printed, so it appears as table text instead
  // of being expanded again.
  auto [cycle, r1] = printed("local t = {} t[1] = {t} ConPrintTable(t, false)");
  EXPECT_EQ(r1, "ok:");
  EXPECT_TRUE(std::regex_match(
      cycle, std::regex("\\{\n  1 = \\{\n    1 = table: 0x[0-9a-f]+\n  \\}\n\\}\n")))
      << cycle;

  auto [deep, r2] = printed(R"(
    local top = {} local t = top
    for i = 1, 100 do t[1] = {} t = t[1] end
    ConPrintTable(top, false))");
  EXPECT_EQ(r2, "ok:");
  auto lines = [&](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  // Expansion stops at 64 levels: 64 opening braces, then the 65th table as table text indented 2
  // * 64 spaces.
  EXPECT_EQ(lines(deep, "{\n"), 64u);
  EXPECT_EQ(lines(deep, "= table: 0x"), 1u);
  EXPECT_NE(deep.find(std::string(2 * 64, ' ') + "1 = table: 0x"), std::string::npos);
}

TEST_F(ConsoleTest, AValueWithoutATextRaisesAndEarlierLinesStay) {
  struct Case {
    const char* code;
    const char* message;
  };
  // Each case fails on the second entry after the first has been written, and the expected output
  // has no closing brace. '\255' is not valid UTF-8, and a __tostring that returns a number is
  // rejected instead of converted.
  const Case cases[] = {
      {"ConPrintTable({'ok', '\\255'})", "invalid utf-8"},
      {"ConPrintTable({'ok', setmetatable({}, {__tostring = function() return 1 end})})",
       "'__tostring' must return a string"},
      {"ConPrintTable({'ok', setmetatable({}, {__tostring = function() error('boom') end})})",
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto [out, result] = printed(c.code);
    EXPECT_EQ(out, "{\n  1 = \"ok\"\n");
    EXPECT_THAT(result, ::testing::HasSubstr(c.message));
    EXPECT_THAT(result, ::testing::StartsWith("err: "));
  }
}

TEST_F(ConsoleTest, ATostringThatPrintsDoesNotDeadlock) {
  // Re-entering ConPrintTable from __tostring must finish. The inner "{\n}\n" lands after the
  // outer header but before the entry line, so the entry's text is computed before that line is
  // written.
  auto [out, result] = printed(R"(
    ConPrintTable({setmetatable({}, {__tostring = function() ConPrintTable({}) return 'T' end})}))");
  EXPECT_EQ(result, "ok:");
  EXPECT_EQ(out, "{\n{\n}\n  1 = T\n}\n");
}

// Each __tostring runs in a call the host makes back into Lua, which holds C stack meanwhile.
TEST_F(ConsoleTest, ATostringThatPrintsItselfEndsAtTheNestingBound) {
  // Every level re-enters through __tostring until the call nesting bound stops it at depth 200.
  // pcall catches the error, and sub(1, 21) keeps just "call nesting too deep".
  auto [out, result] = printed(R"(
    local depth = 0
    local t = setmetatable({}, {__tostring = function(self) depth = depth + 1 ConPrintTable({self}) return 'T' end})
    local ok, e = pcall(ConPrintTable, {t})
    return depth, ok, tostring(e):sub(1, 21))");
  EXPECT_EQ(result, "ok: 200 false call nesting too deep");
}

TEST_F(ConsoleTest, AClosedPipeNeitherKillsNorRaises) {
  // This comes first so that writes to a pipe without a reader do not end the process through the
  // broken-pipe signal.
  platform::catch_broken_pipe_signal();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, every write into the pipe fails.
  close(fds[0]);
  // Earlier buffered output is flushed before fd 1 is swapped, and the saved copy restores it at
  // the end.
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  set_global("ConPrintf", lua::function<&ConPrintf>);
  set_global("Exit", lua::function<&Exit>);
  // Exit needs the host record attached; exit_requested is read from it afterwards.
  kvx::attach_app_data(L(), std::make_unique<kvx::HostState>());
  const char* calls[] = {
      "local t = {} for i = 1, 5000 do t[i] = i end ConPrintTable(t)",
      "ConPrintTable({})",
      "for i = 1, 5000 do ConPrintf('line %d', i) end",
      "Exit('bye')",
  };
  std::vector<std::string> results;
  for (const char* call : calls) {
    results.push_back(run(call));
    // Flushing after each call makes its buffered output reach the dead pipe while fd 1 is still
    // redirected.
    std::fflush(stdout);
  }
  dup2(saved, 1);
  close(saved);
  for (const auto& r : results) EXPECT_EQ(r, "ok:");
  EXPECT_TRUE(kvx::borrow<kvx::HostState>(L())->exit_requested);
}

// ConPrintf writes the library's string.format result byte for byte, whether it formats the line
// itself (string.format is the library's own) or calls a replacement (here a Lua wrapper).
TEST_F(ConsoleTest, ConPrintfWritesWhatStringFormatMakes) {
  set_global("ConPrintf", lua::function<&ConPrintf>);
  // LIBRARY keeps the original string.format, while WRAPPED is a Lua function that forwards to it,
  // covering both ways ConPrintf can get its line.
  ASSERT_EQ(run("LIBRARY = string.format function WRAPPED(...) return LIBRARY(...) end"), "ok:");
  const char* formatted[] = {
      "'line %d of the console output, with a number %.3f', 7, 7 / 7",
      "'%d|%i|%d|%d|%d', 0, -0.0, 2^53, -2^53, 123456789",
      "'%d|%d', 2^53 + 2, 1.5",
      "'%f|%.0f|%.0f|%.0f|%.2f|%.1f|%.3f|%.3f', 1/3, 0.5, 1.5, 2.5, 0.125, -0.04, -0.0, -0.0001",
      "'%.3f|%.99f|%.2f', 1e300, 0.1, 5e-324",
      "'%.2f|%.2f|%.1f|%.0f|%.0f|%.3f|%.1f', 0.375, -0.625, 0.25, -2.5, 3.5000000000000004, 2^-4, "
      "2^-60",
      "'%f|%f|%f|%.1f', 1/0, -1/0, 0/0, -(0/0)",
      "'%s and %s|%s', 'a\\0b', '', '\\u{e9}\\u{1F600}'",
      "'%%d %s%%%%', 'x'",
      "'%s|%s|%s', 12, 0.1, setmetatable({}, {__tostring = function() return 'T' end})",
      "'%5.1f|%-8.3f|%-3d|%6d|%-6i|%3d|%99d|%1f', 3.14159, -2/3, 7, -42, 5, 12345, 1, 0.5",
      "'[%5s|%-5s|%2s|%-1s|%3s]', 'ab', 'cd', 'long', '', '\\u{e9}'",
      "'%x', 255",
      "'%q', 'a\\n'",
      "'%g', 0.1",
      "'%c', 65",
      "'%+d', 7",
      "'%05.1f', 2.5",
      "'%05d', -3",
      "'%-05d', 3",
      "'%0s', 'x'",
      "'% d', 3",
      "'%#x', 10",
      "'%.3s', 'abcd'",
      "'%.2d', 5",
      "'%5.0s', 'ab'",
      "'%.3f|%d|%.f', '1.5', '12', 1.5",
      "'no conversions', 1, 2",
      "''",
      "'a\\0%d', 1",
  };
  for (const char* args : formatted) {
    SCOPED_TRACE(args);
    // The expected line is string.format's own result in the same state, with substr(4) removing
    // the "ok: " prefix.
    std::string expected = run(std::string("return string.format(") + args + ")");
    ASSERT_TRUE(expected.starts_with("ok: ")) << expected;
    for (const char* format : {"LIBRARY", "WRAPPED"}) {
      SCOPED_TRACE(format);
      auto [out, result] =
          printed(std::string("string.format = ") + format + " ConPrintf(" + args + ")");
      EXPECT_EQ(result, "ok:");
      EXPECT_EQ(out, expected.substr(4) + "\n");
    }
  }
  // Failures of string.format and results that are not UTF-8 write nothing and raise.
  struct Failing {
    const char* args;
    const char* first_line;  // null: string.format's own error
  };
  // These are malformed conversions, too few arguments, a precision of 123 and a non-number for
  // %d. The last two format successfully but fail conversion to String, and the message gives the
  // byte index.
  const Failing failing[] = {
      {"'%d %d', 1", nullptr},
      {"'100%'", nullptr},
      {"'%-%', 1", nullptr},
      {"'%5', 1", nullptr},
      {"'%.123f', 1", nullptr},
      {"'%d', 'x'", nullptr},
      {"'%s', '\\255'",
       "err: error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index "
       "0)"},
      {"'ab%s', '\\xE2\\x82'",
       "err: error converting Lua string to String (incomplete utf-8 byte sequence from index 2)"},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.args);
    for (const char* format : {"LIBRARY", "WRAPPED"}) {
      SCOPED_TRACE(format);
      auto [out, result] =
          printed(std::string("string.format = ") + format + " ConPrintf(" + f.args + ")");
      EXPECT_EQ(out, "");
      if (f.first_line)
        EXPECT_EQ(result.substr(0, result.find('\n')), f.first_line);
      else
        EXPECT_TRUE(result.starts_with("err: runtime error: ")) << result;
    }
  }
}

// ConExecute needs an argument but returns nothing for text, ConClear ignores extra arguments, and
// ConPrintTable rejects a string in place of a table.
TEST_F(ConsoleTest, ConExecuteWantsTextAndConClearNothing) {
  EXPECT_THAT(run("ConExecute()"), ::testing::HasSubstr("bad argument #1"));
  EXPECT_EQ(run("return ConExecute('quit')"), "ok:");
  EXPECT_EQ(run("return ConClear(1, 2)"), "ok:");
  EXPECT_THAT(run("ConPrintTable('x')"), ::testing::HasSubstr("bad argument #1"));
}

}  // namespace
}  // namespace ostrafel::kvx::api
