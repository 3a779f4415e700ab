// Sub-scripts: Lua source texts that run on threads of their own, each in a fresh Lua state with
// the standard libraries and the built-in modules but none of the host API. A sub-script talks to
// the main state only through messages: calls that wait for the main state's answer, callbacks
// that do not, and its end (results or an error). Only plain values cross, as TransferValues.
//
// The main thread owns the SubScriptList and never waits for a sub-script: poll_sub_scripts takes
// at most one message from each sub-script per frame, and reports a sub-script's end only when its
// channel is found disconnected, which the thread makes so only after its state is closed, so
// every message it sent has been delivered first.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kvx/modules/sub_script_abort.hpp"
#include "kvx/sub_script_threads.hpp"
#include "lua/binding.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx {

// A value that crosses between Lua states.
struct TransferValue {
  using Data = std::variant<lua::Nil, bool, std::int64_t, double, std::string>;
  Data data;

  // Fails with "Unsupported value type: {}" for any value but nil, booleans, numbers and strings.
  // A number is an integer when it converts to a signed 64-bit integer and back to the same
  // double, so -0.0, fractions, NaN, infinities and 2^63 stay numbers.
  static std::expected<TransferValue, std::string> from_lua(lua_State* L, int index);
  // Pushes the value; the caller has made room on the stack.
  void push(lua_State* L) const;

  bool operator==(const TransferValue&) const = default;
};

using TransferValues = std::vector<TransferValue>;

// Converts the `count` values from `first` on; the first failure is the result.
std::expected<TransferValues, std::string> transfer_values_from_lua(lua_State* L, int first,
                                                                    int count);
// Pushes the values after making room for them (false, nothing pushed, when there is none).
bool push_transfer_values(lua_State* L, const TransferValues& values);

// The main side's answer to a call: the callback's results, or its error text.
using CallReply = std::expected<TransferValues, std::string>;

struct SubScriptMessage {
  struct Call {
    std::string name;
    TransferValues args;
    OneshotSender<CallReply> reply;
  };
  struct Callback {
    std::string name;
    TransferValues args;
  };
  struct Finished {
    std::uint64_t id;
    TransferValues values;
  };
  struct Failed {
    std::uint64_t id;
    std::string message;
  };
  std::variant<Call, Callback, Finished, Failed> kind;
};

// At most this many values cross in one message from a sub-script (its results, or the arguments
// of one call or callback); past it the sub-script fails with "too many values from a sub-script
// (N)". LuaJIT gives a C function at most LUAI_MAXCSTACK stack slots, and the main side pushes
// the values in such a frame beside the callback table, the callback, its object, the id or name
// and a text, so every message within the bound can be delivered.
inline constexpr int kMaxSubScriptValues = LUAI_MAXCSTACK - 8;

// At most this many messages wait in one sub-script's channel; a sender at the bound waits.
inline constexpr std::size_t kSubScriptQueueBound = 4096;

inline constexpr std::string_view kSubScriptPanicked = "Subscript thread panicked!";
inline constexpr std::string_view kSendClosed = "sending on a closed channel";
inline constexpr std::string_view kReceiveClosed = "receiving on a closed channel";

// Places the modules in a sub-script's package.loaded; register_modules unless a test says else.
using ModuleSetup = Result<> (*)(lua_State* L);

// What a sub-script's thread gets, owned by it. The thread never learns its id.
struct SubScriptLaunch {
  Sender<SubScriptMessage> sender;
  std::filesystem::path script_folder;
  std::vector<std::string> functions;  // exposed: they wait for the main state's answer
  std::vector<std::string> callbacks;  // they do not wait
  std::string script;
  TransferValues args;
  ModuleSetup setup_modules;
  std::shared_ptr<const std::atomic<bool>> abort;  // set: the state's hook raises at its next check
};

// The thread's result: the script's results, or the error text that OnSubError gets.
using SubScriptResult = std::expected<TransferValues, std::string>;

// The thread body: builds the state, runs the script, converts its results, closes the state
// (a full collection first), and only then drops the launch record's sender. Never throws: a C++
// exception or a failed allocation gives nothing, which reads "Subscript thread panicked!".
std::optional<SubScriptResult> sub_script_thread_main(SubScriptLaunch launch) noexcept;

// The name every sub-script chunk gets (that of its loading site), as LuaJIT shows it after "@".
const std::string& sub_script_chunk_name();

// One running sub-script, owned by the SubScriptList.
class SubScript {
 public:
  SubScript(std::uint64_t id, Receiver<SubScriptMessage> receiver, std::thread thread,
            std::shared_ptr<std::atomic<bool>> abort,
            std::shared_ptr<std::optional<SubScriptResult>> result);
  SubScript(SubScript&&) noexcept = default;
  SubScript& operator=(SubScript&& other) noexcept;
  // A sub-script dropped while running is asked to stop and left to end by itself.
  ~SubScript();

  std::uint64_t id() const { return id_; }
  // At most one message, without waiting; else why there was none.
  std::expected<SubScriptMessage, RecvError> poll_message();
  // The Finished or Failed message. Only once poll_message answered Disconnected: the thread
  // has then dropped its last sender, so it is at its very end and the join is immediate.
  SubScriptMessage collect_result();
  // Messages waiting in the channel.
  std::size_t queued() const { return receiver_.size(); }

 private:
  void release();

  Receiver<SubScriptMessage> receiver_;
  std::uint64_t id_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> abort_;
  std::shared_ptr<std::optional<SubScriptResult>> result_;  // written by the thread before it ends
};

// The running sub-scripts of the main state, in launch order, and the next id. Kept across
// restarts of the main state.
struct SubScriptList {
  std::vector<SubScript> running;
  std::uint64_t next_id = 0;
  ModuleSetup setup_modules = nullptr;  // null: the built-in modules
  // Bytes of the strings that came from sub-scripts since the heap was last given back.
  std::size_t received_bytes = 0;

  bool is_running(std::uint64_t id) const;
  // Removes a running sub-script at once; none of its messages is delivered any more, its
  // receiver goes (so its calls fail) and its Lua code is asked to stop. False when not running.
  bool abort(std::uint64_t id);
  SubScript* find(std::uint64_t id);
};

struct SubScriptSpec {
  std::string script;
  std::vector<std::string> functions;
  std::vector<std::string> callbacks;
  TransferValues args;
};

// Starts the thread and lists it; the id is taken only when the thread started. The failure is
// "failed to spawn thread: " with the system's text.
Result<std::uint64_t> start_sub_script(SubScriptList& list, const std::filesystem::path& folder,
                                       SubScriptSpec spec);

// The pieces between the commas, empty ones included, nothing trimmed.
std::vector<std::string> split_names(std::string_view list);

// One pass over the list, in order: appends at most one message per sub-script, or, when its
// channel is disconnected, its Finished or Failed message, and then removes it.
void poll_sub_scripts(SubScriptList& list, std::vector<SubScriptMessage>& out);

// The strings a sub-script sends are copied on its thread and freed on the main one, so a burst
// of them leaves their bytes free in the heaps of threads that have ended. Past this many since
// the last trim the heaps are trimmed once no sub-script runs any more: less stays within a
// heap's own padding.
inline constexpr std::size_t kSubScriptTrimBytes = std::size_t{64} << 20;

// After the messages of a poll are delivered and dropped: true, once, when no sub-script runs and
// they sent more than kSubScriptTrimBytes since the last time.
bool take_heap_trim(SubScriptList& list);

}  // namespace ostrafel::kvx
