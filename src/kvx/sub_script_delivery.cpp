/*
 * Turns one frame's sub-script messages into calls of the main state's callbacks. Each call gives
 * call_callback a SubArgs record, which push_sub_args pushes as the name or id, the optional text
 * and the values. OnSubCall's results come back through read_transfer_values as TransferValues.
 * deliver_sub_script_messages walks the messages in order.
 */
#include "kvx/sub_script_delivery.hpp"

#include <expected>
#include <string>
#include <type_traits>

#include "kvx/callbacks.hpp"

namespace ostrafel::kvx {

namespace {

// The first value: a string (the name) or an id; then the values.
struct SubArgs {
  // Used only when by_id is false; the views must outlive the call_callback that pushes them.
  std::string_view name;
  std::uint64_t id = 0;
  bool by_id = false;
  const TransferValues* values = nullptr;
  std::string_view text;  // OnSubError's message, after the id
  bool with_text = false;
};

// Returns the count pushed: the name or id, the text when with_text is set, then the n values;
// OnSubError for id 3 with one text pushes 2.
int push_sub_args(lua_State* L, const void* data) {
  const auto* a = static_cast<const SubArgs*>(data);
  int n = static_cast<int>(a->values ? a->values->size() : 0);
  // The two slots beyond the values hold the leading name or id and OnSubError's text.
  luaL_checkstack(L, n + 2, "too many values from a sub-script");
  if (a->by_id)
    lua_pushnumber(L, static_cast<lua_Number>(a->id));
  else
    lua_pushlstring(L, a->name.data(), a->name.size());
  if (a->with_text) lua_pushlstring(L, a->text.data(), a->text.size());
  if (a->values)
    for (const auto& v : *a->values) v.push(L);
  return 1 + (a->with_text ? 1 : 0) + n;
}

// Stores the converted results, or the first conversion failure, in the expected that data points
// to.
void read_transfer_values(lua_State* L, int first, int count, void* data) {
  *static_cast<std::expected<TransferValues, std::string>*>(data) =
      transfer_values_from_lua(L, first, count);
}

}  // namespace

Result<TransferValues> call_on_sub_call(lua_State* L, std::string_view name,
                                        const TransferValues& args) {
  // The omitted fields keep their defaults, so the name goes first, followed by the arguments,
  // with no text.
  SubArgs push{name, 0, false, &args};
  std::expected<TransferValues, std::string> results;
  auto r = call_callback(
      L, {"OnSubCall", push_sub_args, &push, LUA_MULTRET, read_transfer_values, &results});
  if (!r) return std::unexpected(r.error());
  // A result that cannot cross makes the whole call fail with the conversion's text.
  if (!results) return fail(std::move(results.error()));
  return std::move(*results);
}

Result<> call_on_sub_error(lua_State* L, std::uint64_t id, std::string_view text) {
  SubArgs push{{}, id, true, nullptr, text, true};
  return call_callback(L, {"OnSubError", push_sub_args, &push});
}

Result<> call_on_sub_finished(lua_State* L, std::uint64_t id, const TransferValues& values) {
  SubArgs push{{}, id, true, &values};
  return call_callback(L, {"OnSubFinished", push_sub_args, &push});
}

Result<> deliver_sub_script_messages(lua_State* L, std::vector<SubScriptMessage>& messages) {
  for (auto& message : messages) {
    Result<> r = std::visit(
        [L](auto& m) -> Result<> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, SubScriptMessage::Call>) {
            auto results = call_on_sub_call(L, m.name, m.args);
            // Only the failure's message is sent back; any traceback it carries stays on the main
            // side.
            CallReply reply = results ? CallReply(std::move(*results))
                                      : CallReply(std::unexpect, results.error().message());
            std::move(m.reply).send(std::move(reply));  // a sub-script gone: dropped
            return {};
          } else if constexpr (std::is_same_v<M, SubScriptMessage::Callback>) {
            (void)call_on_sub_call(L, m.name, m.args);
            return {};
          } else if constexpr (std::is_same_v<M, SubScriptMessage::Finished>) {
            return call_on_sub_finished(L, m.id, m.values);
          } else {
            return call_on_sub_error(L, m.id, m.message);
          }
        },
        message.kind);
    // Calls and callbacks always yield success here, so only OnSubFinished or OnSubError can stop
    // the loop.
    if (!r) return r;
  }
  return {};
}

}  // namespace ostrafel::kvx
