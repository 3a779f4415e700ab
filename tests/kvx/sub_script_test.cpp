// Sub-scripts driven directly: launched into a SubScriptList, polled as the frame step polls them,
// their calls answered by the test.
#include "kvx/sub_script.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kvx/script.hpp"
#include "support/tcp_peer.hpp"
#include "support/time_limit.hpp"
#include "support/watchdog.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::kvx {
namespace {

using namespace std::chrono_literals;
using Message = SubScriptMessage;
using test::Watchdog;

// Builders for each kind a TransferValue holds; the parameter type picks the alternative, so I(3)
// is an integer and N(3) a double even though the number is the same.
TransferValue I(std::int64_t v) { return {v}; }
TransferValue N(double v) { return {v}; }
TransferValue S(std::string v) { return {std::move(v)}; }
TransferValue B(bool v) { return {v}; }
const TransferValue Nil{lua::Nil{}};

// Renders one value as comparable text: "i:" for an integer, "n:" for a double, "s:" for a string,
// and bare words for booleans and nil. Every NaN is written as "n:nan" whatever its sign bit,
// because fmt would print a NaN with its sign set as "-nan" and 0/0 in Lua may produce one.
std::string describe(const TransferValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, lua::Nil>)
          return "nil";
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, std::int64_t>)
          return fmt::format("i:{}", x);
        else if constexpr (std::is_same_v<X, double>)
          return std::isnan(x) ? "n:nan" : fmt::format("n:{}", x);
        else
          return "s:" + x;
      },
      v.data);
}

// Joins the values with ", ", so {I(1), Nil} gives "i:1, nil" and an empty list gives "", which is
// why a script returning nothing is expected as "finished 1: " with nothing after the colon.
std::string describe(const TransferValues& values) {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "" : ", ") + describe(v);
  return s;
}

// Only Finished and Failed carry the sub-script id; Call and Callback are told apart by their name
// and arguments alone.
std::string describe(const Message& m) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Message::Call>)
          return "call " + k.name + "(" + describe(k.args) + ")";
        else if constexpr (std::is_same_v<K, Message::Callback>)
          return "callback " + k.name + "(" + describe(k.args) + ")";
        else if constexpr (std::is_same_v<K, Message::Finished>)
          return fmt::format("finished {}: {}", k.id, describe(k.values));
        else
          return fmt::format("failed {}: {}", k.id, k.message);
      },
      m.kind);
}

// Polls `done` every millisecond until it holds or the limit, as scaled by test::hang_limit, runs
// out; on timeout it returns false without checking `done` a last time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + test::hang_limit(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What scripts report through the test's own global `report`, from any thread.
std::mutex reports_mutex;
// Shared by every sub-script thread and the test thread, so it is only touched under
// reports_mutex; it lives across tests, which is why SetUp empties it.
std::vector<std::string> reports;

// Lua C function taking its first argument as a string, which raises a Lua error if it is neither
// a string nor a number; the explicit length keeps embedded zero bytes. It returns no Lua results.
int report(lua_State* L) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  std::lock_guard lock(reports_mutex);
  reports.emplace_back(s, n);
  return 0;
}

// Hands back everything reported so far and leaves the shared list empty in the same locked step.
std::vector<std::string> take_reports() {
  std::lock_guard lock(reports_mutex);
  return std::exchange(reports, {});
}

// If the normal modules fail to open, their error is returned and `report` is never registered.
Result<> modules_and_report(lua_State* L) {
  if (auto r = register_modules(L); !r) return r;
  lua_register(L, "report", report);
  return {};
}

// Throws instead of returning an error, to check that an exception from module setup ends only its
// own sub-script thread.
Result<> throwing_modules(lua_State*) { throw std::runtime_error("a module opener failed"); }

class SubScripts : public ::testing::Test {
 protected:
  // Drops reports left by an earlier test and gives every sub-script the `report` global.
  void SetUp() override {
    take_reports();
    list_.setup_modules = &modules_and_report;
  }
  void TearDown() override {
    // Assigning a fresh list destroys the old one with its sub-scripts still in it; as the
    // dropping tests show, this makes their pending calls and callbacks fail so blocked threads
    // can end.
    list_ = SubScriptList{};
    // No thread may outlive its test: the next one counts them.
    EXPECT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }))
        << "sub-script threads still running";
  }

  // Names are comma lists split untrimmed, so the default "" yields one empty name. On failure the
  // test is marked failed and all ones is returned as an id no launch hands out.
  std::uint64_t launch(std::string script, std::string_view functions = "",
                       std::string_view callbacks = "", TransferValues args = {}) {
    auto id = start_sub_script(
        list_, "/nonexistent-script-folder",
        {std::move(script), split_names(functions), split_names(callbacks), std::move(args)});
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : ~0ull;
  }

  // One frame's poll; calls are answered at once, by `answer` (default: their arguments back).
  std::vector<Message> frame() {
    std::vector<Message> messages;
    // Each poll appends what the sub-scripts sent since the last frame.
    poll_sub_scripts(list_, messages);
    for (auto& m : messages) {
      if (auto* call = std::get_if<Message::Call>(&m.kind)) {
        CallReply reply = answer_ ? answer_(*call) : CallReply(call->args);
        // The reply is moved out of the message and sent here; a call whose reply handle is
        // dropped unsent fails inside the script, as
        // ACallTakenButNeverAnsweredFailsLikeADroppedOne shows. The default echo is what lets
        // "return echo(...)" return its own arguments.
        std::move(call->reply).send(std::move(reply));
      }
    }
    return messages;
  }

  // Frames until the list is empty; every message described, in order.
  std::vector<std::string> run_to_end() {
    Watchdog dog("sub-scripts ending");
    std::vector<std::string> seen;
    while (!list_.running.empty()) {
      auto messages = frame();
      for (const auto& m : messages) seen.push_back(describe(m));
      // An empty frame yields so the sub-script threads get time to produce more; the watchdog
      // bounds a script that never ends.
      if (messages.empty()) std::this_thread::yield();
    }
    return seen;
  }

  SubScriptList list_;
  std::function<CallReply(const Message::Call&)> answer_;
};

TEST(TransferValue, TakesNilBooleansNumbersAndStringsAndRefusesTheRest) {
  using namespace std::string_literals;
  struct Case {
    const char* expr;
    std::string expected;
  };
  // Whole doubles within the 64-bit range become integers: 2^53 and -2^63 are exact, and 2^53 + 1
  // rounds to 2^53 as a double, so it also lands as that integer. 2^63 lies just past the integer
  // range and negative zero would lose its sign, so both stay numbers. Strings keep embedded zeros
  // and high bytes.
  const Case cases[] = {
      {"0", "i:0"},
      {"3", "i:3"},
      {"2^53", "i:9007199254740992"},
      {"-2^63", "i:-9223372036854775808"},
      {"2^53 + 1", "i:9007199254740992"},  // the double itself is whole
      {"-tonumber('0')", "n:-0"},
      {"2^63", "n:9.223372036854776e+18"},
      {"0/0", "n:nan"},
      {"1/0", "n:inf"},
      {"-1/0", "n:-inf"},
      {"1.5", "n:1.5"},
      {"'a\\0b'", "s:a\0b"s},
      {"'\\255'", "s:\xff"},
      {"true", "true"},
      {"false", "false"},
      {"nil", "nil"},
      {"{}", "Unsupported value type: table"},
      {"print", "Unsupported value type: function"},
      {"coroutine.create(print)", "Unsupported value type: thread"},
      {"io.stdout", "Unsupported value type: userdata"},
      {"require('ffi').new('int')", "Unsupported value type: other"},
  };
  auto state = lua::State::open();
  ASSERT_TRUE(state);
  lua_State* L = state->get();
  // Converts the top of the stack, then empties the stack so each case starts from nothing; the
  // result is the description or the conversion error's text.
  auto convert = [L] {
    auto v = TransferValue::from_lua(L, -1);
    lua_settop(L, 0);
    return v ? describe(*v) : v.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string code = std::string("return ") + c.expr;
    // A nonzero result means the chunk failed and left its message on top of the stack, which is
    // shown.
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
    EXPECT_EQ(convert(), c.expected);
  }
  // A light userdata and an error object cannot be written as Lua expressions, so they are pushed
  // directly.
  lua_pushlightuserdata(L, L);
  EXPECT_EQ(convert(), "Unsupported value type: lightuserdata");
  lua::push_error_object(L, lua::Failure("caught"));
  EXPECT_EQ(convert(), "Unsupported value type: error");
}

TEST(TransferValue, NamesSplitAtEveryCommaUntrimmed) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a, b", {"a", " b"}},
      {",a,,", {"", "a", "", ""}},
  };
  // Every comma splits and nothing is trimmed: "" gives one empty name and ",a,," gives four.
  for (const auto& c : cases) EXPECT_EQ(split_names(c.list), c.names) << c.list;
}

// Twelve values covering each kind and its edge cases: 2^53, the smallest integer, negative zero,
// 2^63 as a double, NaN, infinity, a string holding a zero byte, and a trailing nil.
const TransferValues kAllKinds = {I(0),
                                  I(3),
                                  I(std::int64_t{1} << 53),
                                  I(std::numeric_limits<std::int64_t>::min()),
                                  N(-0.0),
                                  N(9223372036854775808.0),
                                  N(std::nan("")),
                                  N(HUGE_VAL),
                                  N(1.5),
                                  S(std::string("a\0b", 3)),
                                  B(true),
                                  Nil};
const std::string kAllKindsText =
    "i:0, i:3, i:9007199254740992, i:-9223372036854775808, n:-0, n:9.223372036854776e+18, n:nan, "
    "n:inf, n:1.5, s:" +
    std::string("a\0b", 3) + ", true, nil";

TEST_F(SubScripts, ValuesCrossBothWaysWithTheirKinds) {
  struct Case {
    const char* script;
    std::vector<std::string> expected;
  };
  // Ids run 0, 1, 2 because each case launches into the same fixture list. select('#', ...)
  // counting 12 shows the trailing nil arrives as an argument and is not dropped.
  const Case cases[] = {
      {"return ...", {"finished 0: " + kAllKindsText}},
      {"return echo(...)", {"call echo(" + kAllKindsText + ")", "finished 1: " + kAllKindsText}},
      {"return select('#', ...)", {"finished 2: i:12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    launch(c.script, "echo", "", kAllKinds);
    EXPECT_EQ(run_to_end(), c.expected);
  }
}

// The chunk is named after the host's loading site, by its path in the repository: no text a
// script sees carries the folder the program was built in.
TEST_F(SubScripts, AFailureNamesTheHostSourceFromTheRepositoryFolder) {
  // A runtime failure's text embeds this chunk name ahead of the line number.
  const std::string name = sub_script_chunk_name();
  ASSERT_TRUE(name.starts_with("src/kvx/sub_script.cpp:")) << name;
  std::uint64_t id = launch("error('boom')", "");
  auto seen = run_to_end();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(
      fmt::format("failed {}: runtime error: {}:1: boom\nstack traceback:", id, name)))
      << seen[0];
}

TEST_F(SubScripts, OutcomesReachTheMainSideAsFinishedOrFailed) {
  const std::string name = sub_script_chunk_name();
  struct Case {
    std::string script;
    std::vector<std::string> starts;  // the failed text begins with the first and holds the rest
    std::string finished;
  };
  // A first line starting with "#@" is commented out by the loader, even after a UTF-8 byte-order
  // mark. For the syntax error only the last 40 characters of the chunk name are expected, as the
  // message may shorten a long name from its front. In the last case the refused call leaves an
  // error object in `e`, which cannot be returned.
  const Case cases[] = {
      {"return 1.5, 3, 's', nil", {}, "n:1.5, i:3, s:s, nil"},
      {"return", {}, ""},
      {"#@ a first line the loader comments out\nreturn 2", {}, "i:2"},
      {"\xEF\xBB\xBF#@ after a byte-order mark\nreturn 2", {}, "i:2"},
      {"return (",
       {"syntax error: ", name.substr(name.size() > 40 ? name.size() - 40 : 0) + ":1:"},
       ""},
      {"error('x')", {"runtime error: ", "x", "stack traceback:"}, ""},
      {"return {}", {"Unsupported value type: table"}, ""},
      {"return 1, print", {"Unsupported value type: function"}, ""},
      {"local ok, e = pcall(f); return e", {"Unsupported value type: error"}, ""},
  };
  // Every call is refused, so calling `f` raises an error inside the script.
  answer_ = [](const Message::Call&) { return CallReply(std::unexpected(std::string("refused"))); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::uint64_t id = launch(c.script, "f");
    auto seen = run_to_end();
    // The pcall(f) case first sends its call; dropping it leaves every case with exactly one
    // outcome message.
    if (!seen.empty() && seen.front().starts_with("call ")) seen.erase(seen.begin());
    ASSERT_EQ(seen.size(), 1u);
    if (c.starts.empty()) {
      EXPECT_EQ(seen[0], fmt::format("finished {}: {}", id, c.finished));
      continue;
    }
    std::string prefix = fmt::format("failed {}: ", id);
    ASSERT_TRUE(seen[0].starts_with(prefix + c.starts[0])) << seen[0];
    for (const auto& part : c.starts) EXPECT_NE(seen[0].find(part), std::string::npos) << seen[0];
  }
}

TEST_F(SubScripts, AThrowingModuleSetupEndsOnlyTheThread) {
  list_.setup_modules = &throwing_modules;
  // The throwing setup fails only this sub-script; the list goes on, and the next launch runs
  // normally with the next id.
  std::uint64_t id = launch("return 1");
  EXPECT_EQ(run_to_end(),
            std::vector<std::string>{fmt::format("failed {}: Subscript thread panicked!", id)});
  list_.setup_modules = &modules_and_report;
  id = launch("return 1");
  EXPECT_EQ(run_to_end(), std::vector<std::string>{fmt::format("finished {}: i:1", id)});
}

TEST_F(SubScripts, EachFrameTakesOneMessageAndTheEndComesAfterAll) {
  Watchdog dog("three callbacks");
  // Each frame hands over at most one message per sub-script, so three callbacks take three frames
  // and the end comes in a fourth.
  std::uint64_t id = launch("cb(1) cb(2) cb(3) return 'done'", "", "cb");
  std::vector<std::vector<std::string>> frames;
  while (!list_.running.empty()) {
    std::vector<std::string> seen;
    for (const auto& m : frame()) seen.push_back(describe(m));
    if (!seen.empty()) {
      EXPECT_EQ(seen.size(), 1u);
      frames.push_back(seen);
    }
    bool ended = seen.size() == 1 && seen[0].starts_with("finished");
    // The id stays running up to the frame that delivers its finished message and stops being
    // found from then on.
    EXPECT_EQ(list_.is_running(id), !ended);
  }
  const std::vector<std::vector<std::string>> expected = {{"callback cb(i:1)"},
                                                          {"callback cb(i:2)"},
                                                          {"callback cb(i:3)"},
                                                          {fmt::format("finished {}: s:done", id)}};
  EXPECT_EQ(frames, expected);
}

TEST_F(SubScripts, RepliesAndErrorsOfCallsReachTheScript) {
  // "fails" is answered with an error text; any other call gets back its name and its argument
  // count, so ask(1, 2) returns "ask", 2.
  answer_ = [](const Message::Call& call) -> CallReply {
    if (call.name == "fails")
      return std::unexpected(
          std::string("runtime error: main side\nstack traceback:\n\t[C]: in ?"));
    return TransferValues{S(call.name), I(static_cast<std::int64_t>(call.args.size()))};
  };
  struct Case {
    const char* script;
    std::string outcome;
  };
  // A caught main-side error reaches the script with its text intact. An uncaught one fails the
  // script with that text. A table argument cannot be sent, so the call raises in the script with
  // a traceback.
  const Case cases[] = {
      {"return ask(1, 2)", "finished {}: s:ask, i:2"},
      {"local ok, e = pcall(fails); return ok, tostring(e):match('^[^\\n]*\\n[^\\n]*')",
       "finished {}: false, s:runtime error: main side\nstack traceback:"},
      {"fails()", "failed {}: runtime error: main side"},
      {"local ok, e = pcall(ask, {}) return ok, tostring(e)",
       "finished {}: false, s:Unsupported value type: table\nstack traceback:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::uint64_t id = launch(c.script, "ask,fails");
    auto seen = run_to_end();
    ASSERT_FALSE(seen.empty());
    // fmt::runtime is needed because the case's pattern is not a compile-time format string.
    EXPECT_TRUE(seen.back().starts_with(fmt::format(fmt::runtime(c.outcome), id))) << seen.back();
  }
}

TEST_F(SubScripts, NamesAreTakenAsWrittenAndCallbacksWinOverFunctions) {
  // " b" with its leading space becomes a global of that exact name and "b" stays unset.
  // SetWindowTitle and IsSubScriptRunning exist only when listed. "both" appears in both lists and
  // arrives as a callback. `a()` is echoed with no arguments, so the script finishes with nothing.
  std::uint64_t id = launch(
      "assert(rawget(_G, 'b') == nil and type(_G[' b']) == 'function')\n"
      "assert(SetWindowTitle == nil and IsSubScriptRunning == nil)\n"
      "both('x')\n"
      "return a()",
      "a, b,both", "both");
  EXPECT_EQ(run_to_end(), (std::vector<std::string>{"callback both(s:x)", "call a()",
                                                    fmt::format("finished {}: ", id)}));
  id = launch("return SetWindowTitle('t')", "SetWindowTitle");
  EXPECT_EQ(run_to_end(), (std::vector<std::string>{"call SetWindowTitle(s:t)",
                                                    fmt::format("finished {}: s:t", id)}));
}

TEST_F(SubScripts, IdsCountFromZeroAndAFailedSpawnTakesNone) {
  EXPECT_EQ(launch("return 1"), 0u);
  EXPECT_EQ(launch("return 1"), 1u);
  run_to_end();

  // A default stack no system can map makes the next thread creation fail.
  pthread_attr_t saved, huge;
  // The current default thread attributes are saved so they can be restored right after the single
  // spawn attempt, leaving every later thread creation normal.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  // A 2^50-byte stack cannot be mapped, so creating the next thread with these defaults fails.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto failed = start_sub_script(list_, "/", {"return 1", {""}, {""}, {}});
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  // The failure carries a system reason after the fixed prefix and adds nothing to the list.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to spawn thread: "))
      << failed.error().message();
  EXPECT_GT(failed.error().message().size(), std::string_view("failed to spawn thread: ").size());
  EXPECT_TRUE(list_.running.empty());

  // The next id is 2, so the failed spawn used no id. Id 1 has already finished and 99 was never
  // issued.
  EXPECT_EQ(launch("return 1"), 2u);
  EXPECT_FALSE(list_.is_running(1));
  EXPECT_FALSE(list_.is_running(99));
  run_to_end();
}

// The script reports how its blocked call and its next callback end once the main side is gone.
constexpr const char* kBlockedScript =
    "local ok, e = pcall(wait) report(tostring(e))\n"
    "ok, e = pcall(note) report(tostring(e))";

TEST_F(SubScripts, DroppingTheListFailsABlockedCallAndLaterCallbacks) {
  launch(kBlockedScript, "wait", "note");
  // One queued message means the blocking `wait` call has been sent and the script is waiting for
  // its reply.
  ASSERT_TRUE(wait_until([&] { return list_.running[0].queued() == 1; }));
  list_ = SubScriptList{};
  ASSERT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }));
  auto seen = take_reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("receiving on a closed channel\nstack traceback:")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("sending on a closed channel\nstack traceback:")) << seen[1];
}

TEST_F(SubScripts, ACallTakenButNeverAnsweredFailsLikeADroppedOne) {
  launch(kBlockedScript, "wait", "note");
  Watchdog dog("the call arriving");
  std::vector<Message> messages;
  while (messages.empty()) poll_sub_scripts(list_, messages);
  ASSERT_TRUE(std::holds_alternative<Message::Call>(messages[0].kind));
  // Destroying the message destroys its reply handle unsent, which fails the script's blocked
  // call.
  messages.clear();  // as a frame that ends early drops the rest of its messages
  ASSERT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }));
  auto seen = take_reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("receiving on a closed channel\nstack traceback:")) << seen[0];
}

TEST_F(SubScripts, AbortRemovesASubScriptAtOnceAndStopsIt) {
  Watchdog dog("aborts");
  struct Case {
    const char* name;
    const char* script;
    // Waiting for the first queued message makes sure the script has reached its call or callback
    // before the abort.
    bool wait_for_queued;  // abort once its first message waits
    std::vector<std::string> reported;
  };
  // jit.off keeps the busy loops in the interpreter, where the abort check can run. In the last
  // case the script catches its first abort, reports it, and is stopped again at its next check.
  const Case cases[] = {
      {"blocked in a call",
       kBlockedScript,
       true,
       {"receiving on a closed channel", "sending on a closed channel"}},
      {"busy interpreted loop", "jit.off() while true do end", false, {}},
      {"callbacks in a loop", "while true do note(1) end", true, {}},
      {"caught abort goes on to its next check",
       "jit.off() local ok, e = pcall(function() note(1) while true do end end) report(e)\n"
       "while true do end",
       true,
       {"sub-script aborted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t id = launch(c.script, "wait", "note");
    if (c.wait_for_queued) {
      ASSERT_TRUE(wait_until([&] { return list_.find(id)->queued() > 0; }));
    }
    // Abort takes the id out at once: it is no longer running, a second abort finds nothing, and
    // the next frame brings no message from it.
    EXPECT_TRUE(list_.abort(id));
    EXPECT_FALSE(list_.is_running(id));
    EXPECT_FALSE(list_.abort(id));
    EXPECT_TRUE(frame().empty());
    ASSERT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }));
    auto seen = take_reports();
    ASSERT_EQ(seen.size(), c.reported.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i].starts_with(c.reported[i])) << seen[i];
  }
  EXPECT_FALSE(list_.abort(12345));
}

TEST_F(SubScripts, AbortStopsATransferWaitingForAPeerThatNeverAnswers) {
  // Proxy variables are cleared so the transfer connects straight to the local peer.
  for (const char* name : {"http_proxy", "all_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(name);
  test::TcpPeer peer;
  // Without the count hook only the transfer itself can notice the abort; the handle has the
  // full stall limit, far beyond the wait below.
  std::uint64_t id = launch(
      fmt::format("debug.sethook() local e = require('lcurl.safe').easy() e:setopt_url('{}')\n"
                  "local ok, err = pcall(e.perform, e) report(tostring(err))",
                  peer.url()));
  ASSERT_TRUE(wait_until([&] { return peer.accepted() == 1; }));
  EXPECT_TRUE(list_.abort(id));
  ASSERT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }));
  auto seen = take_reports();
  ASSERT_EQ(seen.size(), 1u);
  // The failed transfer reports an lcurl error, shown with its code in brackets, not the
  // sub-script's abort text.
  EXPECT_TRUE(seen[0].starts_with("[42] ")) << seen[0];
}

// Whether a new listener may take the port on 127.0.0.1 (no address reuse asked for).
bool port_is_free(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = test::loopback_address(port);
  return s && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

TEST_F(SubScripts, AbortEndsAnAcceptWaitingWithoutLimitAndFreesItsPort) {
  // Without the count hook only the accept itself can notice the abort.
  std::uint64_t id = launch(
      "debug.sethook() local server = require('socket').tcp4() server:bind('127.0.0.1', 0)\n"
      "note(select(2, server:getsockname()))\n"
      "local ok, err = pcall(server.accept, server) report(tostring(err))",
      "", "note");
  std::uint16_t port = 0;
  ASSERT_TRUE(wait_until([&] {
    for (auto& m : frame())
      if (auto* c = std::get_if<Message::Callback>(&m.kind))
        port = static_cast<std::uint16_t>(std::get<std::int64_t>(c->args.at(0).data));
    return port != 0;
  }));
  // The listening socket holds the port while accept waits.
  EXPECT_FALSE(port_is_free(port));
  EXPECT_TRUE(list_.abort(id));
  ASSERT_TRUE(wait_until([] { return live_sub_script_threads() == 0; }));
  auto seen = take_reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("sub-script aborted\nstack traceback:")) << seen[0];
  // After the abort the listening socket is closed, so the port can be bound again.
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(SubScripts, ManyShortSubScriptsLoseNothingAndKeepTheirOrder) {
  for (int round = 0; round < 20; ++round) {
    Watchdog dog("a round of 200 sub-scripts", 30s);
    std::map<std::uint64_t, int> seen;  // 1: its callback came, 2: then its end
    // Launches in one round get consecutive ids, so the smallest id in the map plus a script's
    // argument gives that script's id.
    for (int i = 0; i < 200; ++i) seen[launch("note(...) return", "", "note", {I(i)})] = 0;
    while (!list_.running.empty()) {
      for (const auto& m : frame()) {
        if (const auto* cb = std::get_if<Message::Callback>(&m.kind)) {
          ASSERT_EQ(cb->args.size(), 1u);
          std::uint64_t id = seen.begin()->first +
                             static_cast<std::uint64_t>(std::get<std::int64_t>(cb->args[0].data));
          // Each script sends exactly one callback, and only before its end; any other message
          // fails the test.
          ASSERT_EQ(seen[id], 0);
          seen[id] = 1;
        } else {
          const auto* done = std::get_if<Message::Finished>(&m.kind);
          ASSERT_NE(done, nullptr) << describe(m);
          ASSERT_EQ(seen[done->id], 1) << "end before its callback";
          seen[done->id] = 2;
        }
      }
    }
    // Every script of the round must have sent its callback and then finished.
    for (const auto& [id, state] : seen) ASSERT_EQ(state, 2) << "round " << round << " id " << id;
  }
}

TEST_F(SubScripts, ALongStreamOfCallbacksIsDeliveredInOrderWithinTheBound) {
  Watchdog dog("20000 callbacks", 60s);
  // With no frames taken, the script fills its queue up to the bound and waits there.
  std::uint64_t id = launch("for i = 1, 20000 do note(i) end return 'end'", "", "note");
  std::size_t largest = 0;
  // Left alone, the script fills its queue to the bound and waits there.
  ASSERT_TRUE(wait_until([&] {
    largest = std::max(largest, list_.find(id)->queued());
    return largest >= kSubScriptQueueBound;
  }));
  std::int64_t next = 1;
  bool finished = false;
  while (!finished) {
    // After its finished message is delivered the id is gone and find returns null, hence the
    // check.
    if (SubScript* s = list_.find(id)) largest = std::max(largest, s->queued());
    for (const auto& m : frame()) {
      if (const auto* cb = std::get_if<Message::Callback>(&m.kind)) {
        ASSERT_EQ(std::get<std::int64_t>(cb->args.at(0).data), next);
        ++next;
      } else {
        EXPECT_EQ(describe(m), fmt::format("finished {}: s:end", id));
        finished = true;
      }
    }
  }
  EXPECT_EQ(next, 20001);
  // The largest queue length seen must equal the bound exactly, so the queue never grew past it.
  EXPECT_EQ(largest, kSubScriptQueueBound);
}

}  // namespace
}  // namespace ostrafel::kvx
