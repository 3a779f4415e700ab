// Sub-scripts through the Lua application screen: LaunchSubScript and its neighbours called by
// the application, frames driven back to back, the callbacks seen from Lua.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kvx/host_state.hpp"
#include "kvx/script.hpp"
#include "kvx/sub_script.hpp"
#include "support/heap.hpp"
#include "support/kvx_harness.hpp"
#include "support/time_limit.hpp"
#include "support/watchdog.hpp"
#include "util/pixel_bytes.hpp"

namespace ostrafel::kvx {
namespace {

using namespace std::chrono_literals;
using test::Watchdog;
using testing::KvxHarness;

// The application records every callback in `seen`, one line each, with the frame it came in.
// `describe` tags each value with its kind, so that types are visible in the lines.
constexpr const char* kLaunch = R"lua(
function describe(...)
  local parts = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    if type(v) == 'number' then
      if v ~= v then v = 'nan'
      elseif v == 0 and 1 / v < 0 then v = '-0'
      else v = string.format('%.17g', v) end
    elseif type(v) == 'string' then v = 's:' .. v:gsub('%z', '<0>')
    else v = tostring(v) end
    parts[#parts + 1] = v
  end
  return table.concat(parts, ', ')
end
seen, frame, answers = {}, 0, {}
local function note(line) seen[#seen + 1] = frame .. ' ' .. line end
SetMainObject({
  OnInit = function() end,
  OnFrame = function() frame = frame + 1 end,
  OnSubCall = function(self, name, ...)
    note('call ' .. name .. '(' .. describe(...) .. ')')
    local answer = answers[name]
    if answer then return answer(...) end
  end,
  OnSubFinished = function(self, id, ...)
    note('finished ' .. id .. ' running=' .. tostring(IsSubScriptRunning(id)) .. ': ' .. describe(...))
    if fail_finished then error('finished refused') end
  end,
  OnSubError = function(self, id, text)
    note('error ' .. id .. ': ' .. text)
  end,
})
)lua";

// SetUp writes kLaunch as Launch.lua before starting, so the application runs it. TearDown drops
// the screen first and then waits for every sub-script thread to end, so a test that leaves one
// running fails here.
class SubScriptScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.write("Launch.lua", kLaunch);
    auto started = h_.start(options_);
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    h_.screen.reset();
    EXPECT_TRUE(wait_for([] { return live_sub_script_threads() == 0; }));
  }

  // Polls every millisecond until done holds, or returns false once the hang_limit(5s) deadline
  // passes.
  static bool wait_for(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + test::hang_limit(5s);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Frames back to back until the Lua condition holds (bounded); false on timeout.
  bool frames_until(const std::string& condition) {
    auto end = std::chrono::steady_clock::now() + test::hang_limit(5s);
    // The condition is checked before each frame, so a condition that is already true runs no
    // frame; only an exact true gives "ok: true".
    while (h_.run("return " + condition) != "ok: true") {
      if (std::chrono::steady_clock::now() > end) return false;
      auto f = h_.frame();
      if (!f) {
        // The frame's error is kept so callers can print it after a false return.
        frame_error_ = f.error().message();
        return false;
      }
    }
    return true;
  }

  // Every entry of `seen`, in order.
  std::vector<std::string> seen() {
    // Entries are joined with byte 1 rather than newlines, because error lines carry multi-line
    // tracebacks. An empty table gives "ok: ", which is four characters, so nothing longer means
    // no entries.
    std::string all = h_.run("return table.concat(seen, '\\1')");
    std::vector<std::string> lines;
    if (all.size() <= 4) return lines;
    std::istringstream in(all.substr(4));
    for (std::string line; std::getline(in, line, '\1');) lines.push_back(line);
    return lines;
  }
  static std::vector<std::string> without_frames(std::vector<std::string> lines) {
    // Drops the frame number and its space: "3 call cb(1)" becomes "call cb(1)".
    for (auto& l : lines) l = l.substr(l.find(' ') + 1);
    return lines;
  }

  // Runs the code, which launches, and frames until nothing runs any more.
  std::vector<std::string> run_to_end(const std::string& code) {
    // The code must set the global id, because the frame loop waits on IsSubScriptRunning(id).
    std::string r = h_.run(code);
    EXPECT_TRUE(r.starts_with("ok")) << r;
    EXPECT_TRUE(frames_until("not IsSubScriptRunning(id)")) << frame_error_;
    return seen();
  }

  testing::HarnessOptions options_;
  KvxHarness h_;
  std::string frame_error_;
};

// Each argument goes to the main side through the echo function and comes back as the result,
// keeping its kind. %.17g shows 2^53 exactly, -2^63 and 2^63 as ±9.2233720368547758e+18, and
// negative zero as -0. The embedded zero byte survives, and the trailing nil is still counted by
// select('#').
TEST_F(SubScriptScreen, ValuesGoOutAndComeBackWithTheirKinds) {
  auto lines = run_to_end(
      "answers.echo = function(...) return ... end\n"
      "id = LaunchSubScript('return echo(...)', 'echo', '', 0, 3, 2^53, -2^63, -tonumber('0'),"
      " 2^63, 0/0, 1/0, 1.5, 'a\\0b', true, nil)");
  const std::string values =
      "0, 3, 9007199254740992, -9.2233720368547758e+18, -0, 9.2233720368547758e+18, nan, inf, "
      "1.5, s:a<0>b, true, nil";
  EXPECT_EQ(without_frames(lines),
            (std::vector<std::string>{"call echo(" + values + ")",
                                      "finished 0 running=false: " + values}));
}

// Values that cannot be sent make LaunchSubScript raise, with "Unsupported value type:" and a kind
// name. An error value shows as "error" and an ffi cdata as "other". A missing third argument
// fails conversion to a string. The final launch still gets id 0, so failed launches take no id.
TEST_F(SubScriptScreen, ArgumentsThatCannotCrossRaiseAndTakeNoId) {
  struct Case {
    const char* arg;
    const char* type;
  };
  const Case cases[] = {
      {"{}", "table"},
      {"print", "function"},
      {"coroutine.create(print)", "thread"},
      {"io.stdout", "userdata"},
      {"select(2, pcall(SetMainObject, 5))", "error"},
      {"require('ffi').new('int')", "other"},
  };
  for (const auto& c : cases) {
    std::string r =
        h_.run(fmt::format("local ok, e = pcall(LaunchSubScript, 'return', '', '', 1, {})"
                           " return ok, tostring(e)",
                           c.arg));
    EXPECT_TRUE(r.starts_with(fmt::format("ok: false Unsupported value type: {}\n", c.type))) << r;
  }
  std::string r = h_.run("local ok, e = pcall(LaunchSubScript, 'return', '') return tostring(e)");
  EXPECT_TRUE(r.starts_with("ok: bad argument #3: error converting Lua nil to String")) << r;
  EXPECT_EQ(h_.run("return LaunchSubScript('return', '', '')"), "ok: 0");
}

TEST_F(SubScriptScreen, OutcomesReachOnSubFinishedOrOnSubError) {
  // The syntax error must name the sub-script chunk; only the last 40 characters of the name are
  // searched for, or the whole name when it is shorter.
  const std::string name = sub_script_chunk_name();
  struct Case {
    std::string script;
    std::vector<std::string>
        parts;  // the line after "<frame> " holds these, the first at its start
  };
  const Case cases[] = {
      {"return 1.5, 3, 's', nil", {"finished {} running=false: 1.5, 3, s:s, nil"}},
      {"return (",
       {"error {}: syntax error: ", name.substr(name.size() > 40 ? name.size() - 40 : 0) + ":1:"}},
      {"error('x')", {"error {}: runtime error: ", ": x\n", "stack traceback:"}},
      {"return {}", {"error {}: Unsupported value type: table"}},
  };
  // In this fixture, ids start at 0 and go up by one per successful launch, so the loop keeps the
  // expected id.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // seen is emptied for each case, so the case's single entry is lines[0].
    h_.run("seen = {}");
    auto lines = run_to_end(fmt::format("id = LaunchSubScript([==[{}]==], '', '')", c.script));
    ASSERT_EQ(lines.size(), 1u);
    std::string line = lines[0].substr(lines[0].find(' ') + 1);
    // fmt::runtime is needed because the format comes from data; its "{}" takes the id.
    EXPECT_TRUE(line.starts_with(fmt::format(fmt::runtime(c.parts[0]), id))) << line;
    for (std::size_t i = 1; i < c.parts.size(); ++i)
      EXPECT_NE(line.find(c.parts[i]), std::string::npos) << line;
    ++id;
  }
}

// Each callback reaches the main side in a later frame than the one before, and the finish comes
// after all three.
TEST_F(SubScriptScreen, EachCallbackComesInAFrameOfItsOwnAndTheEndAfterThem) {
  auto lines = run_to_end("id = LaunchSubScript('cb(1) cb(2) cb(3) return 9', '', 'cb')");
  ASSERT_EQ(lines.size(), 4u);
  int last_frame = -1;
  const char* expected[] = {"call cb(1)", "call cb(2)", "call cb(3)",
                            "finished 0 running=false: 9"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // stoi reads the leading frame number and stops at the space.
    int frame = std::stoi(lines[i]);
    EXPECT_GT(frame, last_frame) << lines[i];
    last_frame = frame;
    EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), expected[i]);
  }
}

// Names in the second list wait for the main side's answer, and ask returns its arguments swapped.
// An error in the answer, or an answer that cannot be sent (a table), is raised at the call in the
// sub-script, where pcall can catch it. cbad is named in the third list, so its error never
// reaches the sub-script, which goes on.
TEST_F(SubScriptScreen, CallsGetTheirAnswerOrTheirError) {
  h_.run(
      "answers.ask = function(a, b) return b, a end\n"
      "answers.bad = function() error('no way') end\n"
      "answers.tbl = function() return {} end\n"
      "answers.cbad = function() error('dropped') end\n");
  struct Case {
    const char* script;
    const char* functions;
    const char* result;  // the end of the finished or error line
  };
  const Case cases[] = {
      {"return ask(1, 'two')", "ask", "finished {} running=false: s:two, 1"},
      {"local ok, e = pcall(bad) return ok, tostring(e):match('^[^\\n]*')", "bad",
       "finished {} running=false: false, s:runtime error: test:2: no way"},
      {"local ok, e = pcall(tbl) return tostring(e):match('^[^\\n]*')", "tbl",
       "finished {} running=false: s:Unsupported value type: table"},
      {"cbad() return 'went on'", "", "finished {} running=false: s:went on"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    h_.run("seen = {}");
    auto lines = run_to_end(
        fmt::format("id = LaunchSubScript([==[{}]==], '{}', 'cbad')", c.script, c.functions));
    ASSERT_FALSE(lines.empty());
    std::string want = fmt::format(fmt::runtime(c.result), id);
    EXPECT_NE(lines.back().find(want), std::string::npos) << lines.back() << "\nwanted " << want;
    ++id;
  }
  // Uncaught in the sub-script, the main side's error ends it.
  h_.run("seen = {}");
  auto lines = run_to_end("id = LaunchSubScript('bad()', 'bad', '')");
  ASSERT_FALSE(lines.empty());
  // The error text starts with the sub-script's id and still holds the main side's message.
  EXPECT_NE(lines.back().find(fmt::format("error {}: runtime error: ", id)), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("no way"), std::string::npos) << lines.back();
}

// kMaxSubScriptValues caps how many values cross in one message, whether returned or passed to a
// call, and the error gives the actual count. A returned excess fails the sub-script with the bare
// text. An excess raised at a call also carries the traceback, and pcall inside the sub-script can
// catch it.
TEST_F(SubScriptScreen, MoreValuesThanTheMainSideCanTakeFailTheSubScriptNotTheFrame) {
  // many(n) gives 1 .. n, also past the count unpack can give.
  const std::string many =
      "local function many(n, ...) if n == 0 then return ... end return many(n - 1, n, ...) end\n";
  const int max = kMaxSubScriptValues;
  auto count_to = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? ", " : "") + std::to_string(i);
    return s;
  };
  // For example, too_many(9000) gives "too many values from a sub-script (9000)".
  auto too_many = [](int n) { return fmt::format("too many values from a sub-script ({})", n); };
  // Raised in the sub-script, the text goes on with the traceback of where it was raised.
  const std::string raised = "\nstack traceback:\n";
  struct Case {
    std::string script;
    std::vector<std::string> lines;  // an error line begins with its text
  };
  const Case cases[] = {
      {fmt::format("return many({})", max), {"finished {} running=false: " + count_to(max)}},
      {fmt::format("return many({})", max + 1), {"error {}: " + too_many(max + 1)}},
      {"return many(7996)", {"error {}: " + too_many(7996)}},
      {"return many(20000)", {"error {}: " + too_many(20000)}},
      {fmt::format("cb(many({})) return 1", max),
       {"call cb(" + count_to(max) + ")", "finished {} running=false: 1"}},
      {"cb(many(7999)) return 1", {"error {}: " + too_many(7999) + raised}},
      {fmt::format("ask(many({})) return 1", max + 1), {"error {}: " + too_many(max + 1) + raised}},
      {"local ok, e = pcall(cb, many(9000)) return ok, tostring(e):match('^[^\\n]*')",
       {"finished {} running=false: false, s:" + too_many(9000)}},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 40));
    h_.run("seen = {}");
    auto lines = without_frames(
        run_to_end(fmt::format("id = LaunchSubScript([==[{}{}]==], 'ask', 'cb')", many, c.script)));
    EXPECT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
      std::string want = fmt::format(fmt::runtime(c.lines[i]), id);
      // Error lines are compared by prefix, because any traceback after the text varies.
      if (want.starts_with("error"))
        EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
      else
        EXPECT_EQ(lines[i], want);
    }
    ++id;
  }
}

// frames_until("false") can never succeed, so it runs frames until one fails. An error in
// OnSubFinished fails that frame with its message, while the sub-script already counts as ended.
TEST_F(SubScriptScreen, AnErrorOfOnSubFinishedFailsTheFrame) {
  h_.run("fail_finished = true id = LaunchSubScript('return 1', '', '')");
  EXPECT_FALSE(frames_until("false"));
  EXPECT_NE(frame_error_.find("finished refused"), std::string::npos) << frame_error_;
  EXPECT_EQ(h_.run("return IsSubScriptRunning(id)"), "ok: false");
}

// A sub-script starts without the host's globals; only the names listed in the second or third
// argument exist there, and they reach OnSubCall. Names are split at commas and not trimmed, so
// "a, b" defines a and " b". A name in both lists still works.
TEST_F(SubScriptScreen, TheHostApiIsAbsentUnlessNamedAndNamesAreTakenAsWritten) {
  struct Case {
    const char* script;
    const char* functions;
    const char* callbacks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"return SetWindowTitle == nil, LaunchSubScript == nil",
       "",
       "",
       {"finished {} running=false: true, true"}},
      {"return SetWindowTitle('t')",
       "SetWindowTitle",
       "",
       {"call SetWindowTitle(s:t)", "finished {} running=false: "}},
      {"return b == nil, type(_G[' b'])",
       "a, b",
       "",
       {"finished {} running=false: true, s:function"}},
      {"return both('x')", "both", "both", {"call both(s:x)", "finished {} running=false: "}},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    h_.run("seen = {}");
    auto lines = run_to_end(fmt::format("id = LaunchSubScript([==[{}]==], '{}', '{}')", c.script,
                                        c.functions, c.callbacks));
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), fmt::format(fmt::runtime(c.lines[i]), id));
    ++id;
  }
}

// Sub-script 1 spins until the file go exists and then calls cb; the file is made only after
// Restart, so that callback is sent to the new state. Negative ids are rejected as out of range
// for u64. After the restart, seen is empty but both sub-scripts still run, and the next id
// continues at 2.
TEST_F(SubScriptScreen, IdsGoOnAcrossARestartAndARunningSubScriptReachesTheNewState) {
  const std::string go = (h_.folder() / "go").string();
  EXPECT_EQ(h_.run("return LaunchSubScript('return', '', '')"), "ok: 0");
  EXPECT_EQ(h_.run(fmt::format(
                "id = LaunchSubScript('local p = ... while not io.open(p) do end cb(p) return 1',"
                " '', 'cb', '{}') return id",
                go)),
            "ok: 1");
  EXPECT_EQ(h_.run("return IsSubScriptRunning(0), IsSubScriptRunning(1), IsSubScriptRunning(2)"),
            "ok: true true false");
  std::string r = h_.run("local ok, e = pcall(IsSubScriptRunning, -1) return tostring(e)");
  EXPECT_TRUE(
      r.starts_with("ok: bad argument #1: error converting Lua integer to u64 (out of range)"))
      << r;
  r = h_.run("local ok, e = pcall(AbortSubScript, -1) return tostring(e)");
  EXPECT_TRUE(r.find("(out of range)") != std::string::npos) << r;

  h_.run("Restart()");
  ASSERT_TRUE(h_.poll());
  EXPECT_EQ(h_.run("return #seen, IsSubScriptRunning(1)"), "ok: 0 true");
  std::ofstream(go) << "";
  EXPECT_TRUE(frames_until("not IsSubScriptRunning(1) and not IsSubScriptRunning(0)"))
      << frame_error_;
  // Both ends, and the callback sent after the restart, reach the new state, in any order
  // between the two sub-scripts.
  auto lines = without_frames(seen());
  // Sorted, because the two sub-scripts may end in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"call cb(s:" + go + ")", "finished 0 running=false: ",
                                             "finished 1 running=false: 1"}));
  EXPECT_EQ(h_.run("return LaunchSubScript('return', '', '')"), "ok: 2");
}

// With the window unfocused and the cursor outside it, an idle frame asks for no redraw. While a
// sub-script runs, frames do ask for one, and the last frame after it ends asks for none again.
TEST_F(SubScriptScreen, FramesKeepComingWhileASubScriptRuns) {
  (void)h_.send(screen::ev::Focus{false});
  (void)h_.send(screen::ev::CursorInside{false});
  auto f = h_.frame();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->wants_redraw);
  h_.run("id = LaunchSubScript('cb() return', '', 'cb')");
  f = h_.frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->wants_redraw);
  ASSERT_TRUE(frames_until("not IsSubScriptRunning(id)"));
  EXPECT_FALSE(h_.last_frame->wants_redraw);
}

// The script writes how its waiting call, then its next callback, ended into the file `...`.
constexpr const char* kReporting =
    "local path = ...\n"
    "local function put(e) local f = io.open(path, 'a') f:write(tostring(e):match('^[^\\n]*'), "
    "'\\n') f:close() end\n"
    "local ok, e = pcall(wait) put(e)\n"
    "ok, e = pcall(note) put(e)\n";

// Returns the whole file; an absent file reads as empty, which the abort cases expect.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// wait is in the second list, so the sub-script blocks on its answer. Once that call is queued on
// the main side, dropping the screen fails the pending receive and the later note send, and the
// sub-script writes both texts to the report.
TEST_F(SubScriptScreen, DroppingTheScreenFailsTheWaitingCallAndLaterCallbacks) {
  const auto report = h_.folder() / "report";
  h_.run(fmt::format("LaunchSubScript([==[{}]==], 'wait', 'note', '{}')", kReporting,
                     report.string()));
  // running[0] is the only sub-script in the main state's list, and queued() counts its messages
  // still waiting.
  ASSERT_TRUE(wait_for([&] { return borrow<SubScriptList>(h_.L())->running[0].queued() == 1; }));
  h_.screen.reset();
  ASSERT_TRUE(wait_for([] { return live_sub_script_threads() == 0; }));
  EXPECT_EQ(read_file(report), "receiving on a closed channel\nsending on a closed channel\n");
}

// AbortSubScript returns true only the first time, and the id stops running at once. No callback
// arrives in the next 20 frames, and each thread still ends. Only kReporting writes a report; the
// two endless loops write nothing.
TEST_F(SubScriptScreen, AnAbortedSubScriptIsGoneAtOnceAndStops) {
  const auto report = h_.folder() / "report";
  struct Case {
    std::string script;
    bool wait_queued;  // abort once its first message waits
    std::string reported;
  };
  const Case cases[] = {
      {kReporting, true, "receiving on a closed channel\nsending on a closed channel\n"},
      {"jit.off() while true do end", false, ""},
      {"while true do note(1) end", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(report);
    h_.run("seen = {}");
    h_.run(fmt::format("id = LaunchSubScript([==[{}]==], 'wait', 'note', '{}')", c.script,
                       report.string()));
    if (c.wait_queued) {
      ASSERT_TRUE(wait_for([&] { return borrow<SubScriptList>(h_.L())->running[0].queued() > 0; }));
    }
    EXPECT_EQ(h_.run("return AbortSubScript(id), IsSubScriptRunning(id), AbortSubScript(id)"),
              "ok: true false false");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(h_.frame());
    EXPECT_TRUE(seen().empty()) << "a callback after the abort";
    ASSERT_TRUE(wait_for([] { return live_sub_script_threads() == 0; }));
    EXPECT_EQ(read_file(report), c.reported);
  }
  // An id that was never given out cannot be aborted.
  EXPECT_EQ(h_.run("return AbortSubScript(99)"), "ok: false");
}

// The example application's files are copied into the harness folder, and pressing s must produce
// this exact output. The Watchdog bounds the frame loop.
TEST(SubScriptScreenExample, TheExampleApplicationPrintsWhatItsSubScriptSends) {
  KvxHarness h;
  std::filesystem::copy(OSTRAFEL_EXAMPLE_APP, h.folder(), std::filesystem::copy_options::recursive);
  ASSERT_TRUE(h.start());
  h.press(screen::LogicalKey::character("s"), "s");
  Watchdog dog("the example's sub-script");
  std::string out;
  while (!out.ends_with("sub 0 finished three\n")) {
    ASSERT_TRUE(h.frame());
    out += h.take_output();
  }
  EXPECT_EQ(
      out,
      "init example\nKD:s:false\nCH:s\nKU:s\nsub note one\nsub note two\nsub 0 finished three\n");
}

// A burst of sub-scripts, each sending the main state twelve strings of a mebibyte and returning
// one of four: their copies, made on their threads and freed on the main one, go back to the
// system once the last has ended, without a further frame (an idle window draws none). The heap
// as the program sets it at start kept them all.
TEST(SubScriptScreenHeap, WhatABurstSentGoesBackOnceTheLastHasEnded) {
  // Under a sanitizer, whose allocator takes no glibc settings, only the burst and its trim run.
  const bool glibc_heap = keep_freed_heap();
  KvxHarness h;
  h.write("Launch.lua", R"lua(
received, running = 0, 0
SetMainObject({
  OnInit = function() end,
  OnFrame = function() end,
  OnSubCall = function(self, name, s) received = received + #s end,
  OnSubFinished = function(self, id, s)
    received = received + #s
    running = running - 1
  end,
  OnSubError = function(self, id, text) error(text) end,
})
)lua");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.frame());
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Resident memory before the burst is the baseline for the 100 MiB allowance below.
  const std::size_t before = testing::resident_bytes();
  ASSERT_EQ(h.run(R"lua(
    for i = 1, 12 do
      running = running + 1
      LaunchSubScript([[
        local piece = string.rep('s', 1048568)
        for i = 1, 12 do cb(string.format('%08d', i) .. piece) end
        return string.rep('r', 4194304)
      ]], '', 'cb')
    end)lua"),
            "ok:");
  {
    Watchdog dog("the burst of sub-scripts");
    while (h.run("return running") != "ok: 0") ASSERT_TRUE(h.frame());
  }
  // '%08d' adds 8 characters to a piece of 1048568, so each callback carries exactly 1 MiB. Twelve
  // callbacks plus a 4 MiB result make 16 MiB per sub-script, and twelve sub-scripts make 12 × 16
  // MiB.
  ASSERT_EQ(h.run("return received"), "ok: " + std::to_string(12 * 16 * kMiB));
  h.run("collectgarbage()");
  // Under a sanitizer, the test ends after the burst and its count.
  if (!glibc_heap) GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
  const auto limit = std::chrono::steady_clock::now() + test::hang_limit(60s);
  std::size_t now = testing::resident_bytes();
  // Polls every 100 ms, up to hang_limit(60s), without running any frame, until resident memory is
  // within 100 MiB of the baseline.
  while (now > before + 100 * kMiB && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
    now = testing::resident_bytes();
  }
  EXPECT_LE(now, before + 100 * kMiB) << "resident " << (before >> 20) << " MiB before";
}

// Replaces setup_modules so that the sub-script's thread throws a C++ exception instead of
// returning.
Result<> throwing_modules(lua_State*) { throw std::runtime_error("a module opener failed"); }

TEST(SubScriptScreenPanic, AThreadThatThrowsFailsItsSubScriptAndTheProgramGoesOn) {
  KvxHarness h;
  h.write("Launch.lua", kLaunch);
  testing::HarnessOptions options;
  // before_api puts the throwing setup into the main state's SubScriptList before any sub-script
  // starts.
  options.before_api = [](lua_State* L) -> Result<> {
    borrow_mut<SubScriptList>(L)->setup_modules = &throwing_modules;
    return {};
  };
  ASSERT_TRUE(h.start(options));
  h.run("id = LaunchSubScript('return 1', '', '')");
  Watchdog dog("the panicked sub-script reported");
  while (h.run("return IsSubScriptRunning(id)") == "ok: true") ASSERT_TRUE(h.frame());
  // The thrown exception reaches OnSubError as a fixed text for id 0, and the next frame still
  // succeeds.
  EXPECT_EQ(h.run("return seen[1]:match(' (.*)')"), "ok: error 0: Subscript thread panicked!");
  EXPECT_TRUE(h.frame());
}

}  // namespace
}  // namespace ostrafel::kvx
