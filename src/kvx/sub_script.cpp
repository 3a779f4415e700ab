/*
 * Runs Lua scripts on their own threads, each in a fresh Lua state, and relays messages between
 * them and the main side over one bounded channel per script. start_sub_script builds a launch
 * record and spawns a thread running sub_script_thread_main, then appends a SubScript to the list.
 * The thread installs the exposed functions and callbacks as globals whose calls send messages,
 * runs the script, and stores the outcome in a shared optional. poll_sub_scripts drains the
 * channels without blocking and joins a thread only once its channel reports disconnected. Only
 * nil, booleans, numbers and strings cross threads, and an abort flag is read by a count hook.
 */
#include "kvx/sub_script.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <type_traits>
#include <variant>

#include "kvx/script.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx {

namespace {

// Threads spawned and not yet past storing their result; end_process_if_sub_scripts_run reads it.
std::atomic<std::size_t> g_live_threads{0};

// Instructions between two looks at the abort flag. The count hook slows the interpreter a little;
// traces compiled by the JIT do not run it.
constexpr int kAbortCheckInterval = 1000;

// Installed with LUA_MASKCOUNT, so it runs every kAbortCheckInterval instructions; the raised
// error unwinds to the nearest protected call and becomes the script's failure text.
void abort_hook(lua_State* L, lua_Debug*) {
  if (this_thread_aborted()) {
    lua_pushlstring(L, kSubScriptAborted.data(), kSubScriptAborted.size());
    lua_error(L);
  }
}

std::string unsupported(std::string_view type) {
  return "Unsupported value type: " + std::string(type);
}

// The values from `first` on, which a sub-script hands to the main side, refused past what the
// main side can push. Refused, they leave the stack, so that the error raised next has room for
// its traceback.
std::expected<TransferValues, std::string> values_from_sub_script(lua_State* L, int first,
                                                                  int count) {
  // Everything from `first` up is dropped, not just the excess values.
  if (count > kMaxSubScriptValues) {
    lua_settop(L, first - 1);
    return std::unexpected("too many values from a sub-script (" + std::to_string(count) + ")");
  }
  return transfer_values_from_lua(L, first, count);
}

// ---------------------------------------------------------------------------------------------
// Functions of the sub-script's state

// The own upvalue of every exposed or callback function: its name and its own sender.
struct FunctionLink {
  std::string name;
  Sender<SubScriptMessage> sender;
};
// Each exposed or callback closure holds exactly one FunctionLink userdata of this type as its
// upvalue 1.
const lua::UserType<FunctionLink> link_type{"SubScriptFunction", {}};

using PushedValues = std::vector<TransferValue::Data>;

// A missing or wrongly typed upvalue is reported like a closed channel.
lua::Ret<FunctionLink*> link_of(lua::Context& cx) {
  auto* link = lua::to_handle(cx.state(), lua::own_upvalue(1), link_type);
  if (!link) return std::unexpected(lua::Failure(std::string(kSendClosed)));
  return link;
}

// Blocks the sub-script thread until the main side answers through the oneshot; an error answer is
// raised in Lua, and a success answer's values become the call's results.
lua::Ret<PushedValues> sub_script_call_main(lua::Context& cx, lua::Rest rest) {
  auto link = link_of(cx);
  if (!link) return std::unexpected(link.error());
  auto args = values_from_sub_script(cx.state(), rest.first, rest.count);
  if (!args) return std::unexpected(lua::Failure(args.error()));
  auto [reply_tx, reply_rx] = make_oneshot<CallReply>();
  SubScriptMessage call{
      SubScriptMessage::Call{(*link)->name, std::move(*args), std::move(reply_tx)}};
  // Send fails once the main side has dropped the receiver, as after abort erases the SubScript.
  if (!(*link)->sender.send(std::move(call))) return fail(std::string(kSendClosed));
  auto reply = reply_rx.recv();
  if (!reply) return fail(std::string(kReceiveClosed));
  if (!*reply) return std::unexpected(lua::Failure(std::move(reply->error())));
  PushedValues values;
  values.reserve((*reply)->size());
  for (auto& v : **reply) values.push_back(std::move(v.data));
  return values;
}

// Fire-and-forget: nothing comes back, so the function returns no values.
lua::Ret<> sub_script_send_callback(lua::Context& cx, lua::Rest rest) {
  auto link = link_of(cx);
  if (!link) return std::unexpected(link.error());
  auto args = values_from_sub_script(cx.state(), rest.first, rest.count);
  if (!args) return std::unexpected(lua::Failure(args.error()));
  SubScriptMessage callback{SubScriptMessage::Callback{(*link)->name, std::move(*args)}};
  if (!(*link)->sender.send(std::move(callback))) return fail(std::string(kSendClosed));
  return {};
}

// Sets one global per name: the exposed functions first, then the callbacks, so that a name in
// both lists ends up a callback.
int set_functions_impl(lua_State* L) {
  auto* launch = static_cast<SubScriptLaunch*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  auto define = [&](const std::string& name, lua_CFunction fn) {
    lua_pushlstring(L, name.data(), name.size());
    // Every function gets its own copy of the sender, so the channel stays connected while any of
    // them is still alive in the state.
    lua::push(L, lua::New<FunctionLink>{link_type, FunctionLink{name, launch->sender}});
    // The function's name for argument errors is the one the link keeps.
    lua::push_closure(L, lua::to_handle(L, -1, link_type)->name.c_str(), fn, 1);
    lua_settable(L, LUA_GLOBALSINDEX);
  };
  for (const auto& name : launch->functions) define(name, lua::function<&sub_script_call_main>);
  for (const auto& name : launch->callbacks) define(name, lua::function<&sub_script_send_callback>);
  return 0;
}

// The chunk of every sub-script, named after this one loading site.
Chunk sub_script_chunk(std::string text) { return load_chunk(std::move(text)); }

// Owned outside the protected call: a Lua error raised while the arguments are pushed (out of
// memory) unwinds through no C++ object.
struct ScriptRun {
  SubScriptLaunch* launch;
  Chunk chunk;
  // Starts as an error with empty text; run_steps overwrites it unless a C++ exception escapes.
  SubScriptResult result = std::unexpected(std::string());
  bool panicked = false;
};

// Order matters: the package path and modules come before the globals, and all three come before
// the script, so the script's require calls and function calls find them. `base` is taken before
// the arguments are pushed, so the results start at base + 1 once call_chunk has consumed the
// arguments.
SubScriptResult run_steps(lua_State* L, ScriptRun& run) {
  SubScriptLaunch& launch = *run.launch;
  if (auto r = add_package_path_dir(L, launch.script_folder / "lua"); !r)
    return std::unexpected(r.error().message());
  if (auto r = launch.setup_modules(L); !r) return std::unexpected(r.error().message());
  if (auto r = lua::protect(L, set_functions_impl, &launch); !r)
    return std::unexpected(r.error().message());
  comment_out_hash_at_line(launch.script);
  run.chunk = sub_script_chunk(std::move(launch.script));
  int base = lua_gettop(L);
  // False when there are more than 8000 values or the stack cannot grow by that many.
  if (!push_transfer_values(L, launch.args)) return std::unexpected(std::string(lua::kStackError));
  auto count = call_chunk(L, run.chunk, static_cast<int>(launch.args.size()));
  if (!count) return std::unexpected(count.error().message());
  auto results = values_from_sub_script(L, base + 1, *count);
  // Restores the stack whether or not the results converted.
  lua_settop(L, base);
  return results;
}

// Runs in protected mode: a Lua error raised by the C API (out of memory) ends it as an error;
// a C++ exception from the steps marks the run as panicked.
int run_impl(lua_State* L) {
  auto* run = static_cast<ScriptRun*>(lua_touserdata(L, 1));
  // Drops the light userdata argument so the steps start on an empty stack.
  lua_settop(L, 0);
  try {
    run->result = run_steps(L, *run);
  } catch (const std::exception&) {
    run->panicked = true;
  }
  return 0;
}

int collect_impl(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

std::expected<TransferValue, std::string> TransferValue::from_lua(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    // LUA_TNONE counts as nil, so an index past the top reads as nil.
    case LUA_TNONE:
    case LUA_TNIL: return TransferValue{lua::Nil{}};
    case LUA_TBOOLEAN: return TransferValue{lua_toboolean(L, index) != 0};
    case LUA_TNUMBER: {
      // 3.0 becomes the integer 3, while 2.5 stays a double.
      double d = lua_tonumber(L, index);
      // The range is checked before the cast, and -0.0 stays a number.
      if (lua::is_integer_number(d)) return TransferValue{static_cast<std::int64_t>(d)};
      return TransferValue{d};
    }
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      return TransferValue{std::string(s, n)};
    }
    case LUA_TTABLE: return std::unexpected(unsupported("table"));
    case LUA_TFUNCTION: return std::unexpected(unsupported("function"));
    case LUA_TTHREAD: return std::unexpected(unsupported("thread"));
    case LUA_TLIGHTUSERDATA: return std::unexpected(unsupported("lightuserdata"));
    case LUA_TUSERDATA:
      // A userdata that is an error object is named "error" in the message.
      return std::unexpected(unsupported(lua::to_error_object(L, index) ? "error" : "userdata"));
    default: return std::unexpected(unsupported("other"));
  }
}

// Integers and doubles both come back as Lua numbers; only the C++ side keeps them apart.
void TransferValue::push(lua_State* L) const {
  std::visit(
      [L](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, lua::Nil>)
          lua_pushnil(L);
        else if constexpr (std::is_same_v<V, bool>)
          lua_pushboolean(L, v ? 1 : 0);
        else if constexpr (std::is_same_v<V, std::string>)
          lua_pushlstring(L, v.data(), v.size());
        else
          lua_pushnumber(L, static_cast<lua_Number>(v));
      },
      data);
}

std::expected<TransferValues, std::string> transfer_values_from_lua(lua_State* L, int first,
                                                                    int count) {
  TransferValues values;
  // A negative count reads as zero values.
  values.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    auto v = TransferValue::from_lua(L, first + i);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return values;
}

bool push_transfer_values(lua_State* L, const TransferValues& values) {
  // The 8000 cap keeps the size small enough for the int cast; the extra three slots leave room
  // beyond the values.
  if (values.size() > 8000 || !lua_checkstack(L, static_cast<int>(values.size()) + 3)) return false;
  for (const auto& v : values) v.push(L);
  return true;
}

// No trimming: "a,,b" gives "a", "" and "b", and an empty list gives one empty name.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  while (true) {
    auto comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    list.remove_prefix(comma + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The thread

const std::string& sub_script_chunk_name() {
  static const std::string name = sub_script_chunk("").name.substr(1);
  return name;
}

// Returns no outcome when the state cannot be opened, when the run panicked, or when any exception
// escapes; collect_result turns each of these into kSubScriptPanicked.
std::optional<SubScriptResult> sub_script_thread_main(SubScriptLaunch launch) noexcept {
  std::optional<SubScriptResult> outcome;
  try {
    auto state = lua::State::open();
    if (state) {
      lua_State* L = state->get();
      // The state is used by no other thread; the module waits look at the flag themselves.
      ThreadAbortFlag abort_flag(launch.abort.get());
      // Set before the run, so the script's very first instructions can already be aborted.
      lua_sethook(L, abort_hook, LUA_MASKCOUNT, kAbortCheckInterval);
      ScriptRun run{&launch};
      auto status = lua::protect(L, run_impl, &run);
      if (!run.panicked)
        outcome = status ? std::move(run.result) : std::unexpected(status.error().message());
      // A full collection runs the finalisers while the state is complete; a failing one is
      // ignored, as lua_close ignores them.
      (void)lua::protect(L, collect_impl);
      { auto closing = std::move(*state); }
    }
  } catch (...) {
    outcome.reset();
  }
  // Only now may the channel report disconnected: every function of the state held a sender.
  { auto last = std::move(launch.sender); }
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// The main side

SubScript::SubScript(std::uint64_t id, Receiver<SubScriptMessage> receiver, std::thread thread,
                     std::shared_ptr<std::atomic<bool>> abort,
                     std::shared_ptr<std::optional<SubScriptResult>> result)
    : receiver_(std::move(receiver)),
      id_(id),
      thread_(std::move(thread)),
      abort_(std::move(abort)),
      result_(std::move(result)) {}

// The thread owned so far is released (flagged and detached) before the other one is taken over.
SubScript& SubScript::operator=(SubScript&& other) noexcept {
  if (this != &other) {
    release();
    receiver_ = std::move(other.receiver_);
    id_ = other.id_;
    thread_ = std::move(other.thread_);
    abort_ = std::move(other.abort_);
    result_ = std::move(other.result_);
  }
  return *this;
}

SubScript::~SubScript() { release(); }

// Detaches rather than joins, so dropping a SubScript never waits for its script; the thread sees
// the relaxed flag at its next hook or module wait.
void SubScript::release() {
  if (!thread_.joinable()) return;
  if (abort_) abort_->store(true, std::memory_order_relaxed);
  thread_.detach();
}

std::expected<SubScriptMessage, RecvError> SubScript::poll_message() {
  return receiver_.try_recv();
}

// Called after the channel disconnects, when the thread has already dropped its last sender, so
// the join waits only for the thread to return.
SubScriptMessage SubScript::collect_result() {
  if (thread_.joinable()) thread_.join();
  std::optional<SubScriptResult>& outcome = *result_;
  if (!outcome) return {SubScriptMessage::Failed{id_, std::string(kSubScriptPanicked)}};
  if (*outcome) return {SubScriptMessage::Finished{id_, std::move(**outcome)}};
  return {SubScriptMessage::Failed{id_, std::move(outcome->error())}};
}

SubScript* SubScriptList::find(std::uint64_t id) {
  for (auto& s : running)
    if (s.id() == id) return &s;
  return nullptr;
}

bool SubScriptList::is_running(std::uint64_t id) const {
  for (const auto& s : running)
    if (s.id() == id) return true;
  return false;
}

// The thread keeps running until it next checks the flag, and its result is never collected.
bool SubScriptList::abort(std::uint64_t id) {
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (it->id() == id) {
      running.erase(it);  // the destructor sets the flag and lets the thread go
      return true;
    }
  }
  return false;
}

Result<std::uint64_t> start_sub_script(SubScriptList& list, const std::filesystem::path& folder,
                                       SubScriptSpec spec) {
  auto [tx, rx] = make_channel<SubScriptMessage>(kSubScriptQueueBound);
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::optional<SubScriptResult>>();
  // A setup in the list replaces the built-in module registration; otherwise register_modules is
  // used.
  ModuleSetup setup =
      list.setup_modules ? list.setup_modules : static_cast<ModuleSetup>(&register_modules);
  SubScriptLaunch launch{std::move(tx),
                         folder,
                         std::move(spec.functions),
                         std::move(spec.callbacks),
                         std::move(spec.script),
                         std::move(spec.args),
                         setup,
                         abort};
  // Without room reserved, a failing emplace_back after the spawn would leave a running thread
  // that no SubScript owns.
  list.running.reserve(list.running.size() + 1);  // nothing may fail once the thread runs
  // Incremented before the spawn so the count is never low while the thread runs; the thread
  // decrements it after storing its result, and the catch below does so if the spawn fails.
  g_live_threads.fetch_add(1);
  std::thread thread;
  try {
    // The lambda holds its own pointer to the result, so the result stays alive even after the
    // SubScript is destroyed and the thread detached.
    thread = std::thread([launch = std::move(launch), result]() mutable noexcept {
      *result = sub_script_thread_main(std::move(launch));
      g_live_threads.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    g_live_threads.fetch_sub(1);
    return fail("failed to spawn thread: " + e.code().message());
  }
  // An id is used up only after a successful spawn.
  std::uint64_t id = list.next_id++;
  list.running.emplace_back(id, std::move(rx), std::move(thread), std::move(abort),
                            std::move(result));
  return id;
}

namespace {

// Counts only string payloads; numbers, booleans and nil add nothing.
std::size_t string_bytes(const TransferValues& values) {
  std::size_t n = 0;
  for (const auto& v : values)
    if (const auto* s = std::get_if<std::string>(&v.data)) n += s->size();
  return n;
}

std::size_t string_bytes(const SubScriptMessage& message) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SubScriptMessage::Finished>)
          return string_bytes(m.values);
        else if constexpr (std::is_same_v<M, SubScriptMessage::Failed>)
          return m.message.size();
        else
          return string_bytes(m.args);
      },
      message.kind);
}

}  // namespace

// Takes at most one message per script per call; a disconnected script's final message is
// appended, and the script is erased without advancing i, so the next script moves into slot i.
void poll_sub_scripts(SubScriptList& list, std::vector<SubScriptMessage>& out) {
  for (std::size_t i = 0; i < list.running.size();) {
    SubScript& s = list.running[i];
    auto message = s.poll_message();
    if (message) {
      list.received_bytes += string_bytes(*message);
      out.push_back(std::move(*message));
      ++i;
    } else if (message.error() == RecvError::Disconnected) {
      out.push_back(s.collect_result());
      list.received_bytes += string_bytes(out.back());
      list.running.erase(list.running.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// True at most once each time the counter passes kSubScriptTrimBytes while no script runs; the
// counter is then reset.
bool take_heap_trim(SubScriptList& list) {
  if (!list.running.empty() || list.received_bytes <= kSubScriptTrimBytes) return false;
  list.received_bytes = 0;
  return true;
}

std::size_t live_sub_script_threads() { return g_live_threads.load(); }

void end_process_if_sub_scripts_run(int status) {
  if (live_sub_script_threads() == 0) return;
  log::flush();
  std::cout.flush();
  std::fflush(nullptr);
  // std::_Exit does not flush stdio and runs no destructors or atexit handlers, hence the flushes
  // above; threads still running on their Lua states are never torn down under them.
  std::_Exit(status);
}

}  // namespace ostrafel::kvx
