/*
 * Keeps callbacks in a registry table and calls them in protected mode. call_callback hands a
 * CallJob to call_job through lua::protect. call_job looks the name up in the table, falls back to
 * a method of MainObject, pushes arguments through the call's push hook and passes the results to
 * its read hook. It records a missing table or callback in the job rather than raising, so
 * call_callback turns these into failures afterwards. SetCallback and GetCallback likewise do
 * their table access inside a C function run by cx.call.
 */
#include "kvx/callbacks.hpp"

#include <fmt/format.h>

#include <string>

#include "util/utf8.hpp"

namespace ostrafel::kvx {

namespace {

// The request goes in, and the two outcomes that call_callback reports as failures come out.
struct CallJob {
  const CallbackCall* call;
  const char* missing_table = nullptr;  // the type found instead of the callback table
  bool not_found = false;
};

// Leaves the callback (and, for a method, the object as its first argument) on the stack.
int call_job(lua_State* L) {
  auto* job = static_cast<CallJob*>(lua_touserdata(L, 1));
  const CallbackCall& call = *job->call;
  // Clears the job pointer, so that index 1 becomes the callback table and index 2 the looked-up
  // value.
  lua_settop(L, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, kCallbackTableKey);
  if (lua_type(L, 1) != LUA_TTABLE) {
    job->missing_table = lua::type_name(L, 1);
    return 0;
  }
  lua_pushlstring(L, call.name.data(), call.name.size());
  lua_gettable(L, 1);
  int self = 0;
  // If the table holds no function under the name, MainObject[name] is tried, which leaves the
  // stack as table, object, method.
  if (lua_type(L, 2) != LUA_TFUNCTION) {
    lua_settop(L, 1);
    lua_getfield(L, 1, "MainObject");
    bool found = false;
    if (lua_type(L, 2) == LUA_TTABLE) {
      lua_pushlstring(L, call.name.data(), call.name.size());
      lua_gettable(L, 2);
      found = lua_type(L, 3) == LUA_TFUNCTION;
    }
    if (!found) {
      job->not_found = true;
      return 0;
    }
    lua_insert(L, 2);  // the method, then the object as its self
    self = 1;
  }
  // self is 1 only for a method, so the object goes in as the first argument, ahead of the pushed
  // ones.
  int nargs = call.push ? call.push(L, call.push_data) : 0;
  lua_call(L, self + nargs, call.nresults);
  // The results stand where the callback stood, above the callback table.
  if (call.read) call.read(L, 2, lua_gettop(L) - 1, call.read_data);
  return 0;
}

struct KeyArgs {
  std::string_view name;
  bool double_click;
};

int push_key_down(lua_State* L, const void* data) {
  const auto* a = static_cast<const KeyArgs*>(data);
  lua_pushlstring(L, a->name.data(), a->name.size());
  lua_pushboolean(L, a->double_click ? 1 : 0);
  return 2;
}

int push_key_up(lua_State* L, const void* data) {
  const auto* a = static_cast<const KeyArgs*>(data);
  lua_pushlstring(L, a->name.data(), a->name.size());
  return 1;
}

int push_string(lua_State* L, const void* data) {
  const auto* s = static_cast<const std::string*>(data);
  lua_pushlstring(L, s->data(), s->size());
  return 1;
}

void read_truth(lua_State* L, int first, int count, void* data) {
  *static_cast<bool*>(data) = count > 0 && lua_toboolean(L, first);
}

// The callback table at the top of the stack, or the conversion error of what stands there
// instead (the value is popped then).
lua::Ret<> push_callback_table(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kCallbackTableKey);
  if (lua_type(L, -1) == LUA_TTABLE) return {};
  // The cause is formed while the wrong value is still on the stack, because its type name comes
  // from that value.
  std::string cause = lua::conversion_cause(lua::type_name(L, -1), "table", "");
  lua_pop(L, 1);
  return std::unexpected(lua::Failure(std::move(cause)));
}

// Called with the table as argument 1, so the table access runs inside the called function.
int settable_op(lua_State* L) {
  lua_settable(L, 1);
  return 0;
}

int gettable_op(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

}  // namespace

// Replaces the whole callback table, so callbacks stored earlier by SetCallback are dropped.
lua::Ret<> SetMainObject(lua::Context& cx, lua::Table object) {
  lua_State* L = cx.state();
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, object.index);
  lua_setfield(L, -2, "MainObject");
  lua_setfield(L, LUA_REGISTRYINDEX, kCallbackTableKey);
  return {};
}

lua::Ret<> SetCallback(lua::Context& cx, std::string_view name, lua::Function func) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, 6)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  lua_pushcfunction(L, settable_op);
  // push_callback_table has already popped its own value, and this pop removes settable_op.
  if (auto t = push_callback_table(L); !t) {
    lua_pop(L, 1);
    return t;
  }
  lua_pushlstring(L, name.data(), name.size());
  lua_pushvalue(L, func.index);
  return cx.call(3, 0);
}

lua::Ret<lua::Top> GetCallback(lua::Context& cx, std::string_view name) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, 6)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  lua_pushcfunction(L, gettable_op);
  if (auto t = push_callback_table(L); !t) {
    lua_pop(L, 1);
    return std::unexpected(t.error());
  }
  lua_pushlstring(L, name.data(), name.size());
  if (auto r = cx.call(2, 1); !r) return std::unexpected(r.error());
  // The one result of gettable_op, the stored value, is left on the stack for the caller.
  return lua::Top{1};
}

Result<> call_callback(lua_State* L, const CallbackCall& call) {
  CallJob job{&call};
  auto ran = lua::protect(L, call_job, &job);
  if (!ran) return ran;
  // A missing table is checked before a missing callback, and both are reported only once the
  // protected call has returned.
  if (job.missing_table) return fail(lua::conversion_cause(job.missing_table, "table", ""));
  if (job.not_found && call.not_found) *call.not_found = true;
  if (job.not_found) return fail(fmt::format("Callback '{}' not found", call.name));
  return {};
}

Result<> call_on_init(lua_State* L) { return call_callback(L, {"OnInit"}); }
Result<> call_on_frame(lua_State* L) { return call_callback(L, {"OnFrame"}); }
Result<> call_on_exit(lua_State* L) { return call_callback(L, {"OnExit"}); }

Result<bool> call_can_exit(lua_State* L, bool* not_found) {
  bool allowed = false;
  // One result is asked for, and read_truth writes its truth into allowed, which stays false when
  // the call fails.
  auto r = call_callback(L, {"CanExit", nullptr, nullptr, 1, read_truth, &allowed, not_found});
  if (!r) return std::unexpected(r.error());
  return allowed;
}

Result<> call_on_key_down(lua_State* L, const api::InputKey& key, bool double_click) {
  auto name = api::key_name(key);
  if (!name) return {};
  KeyArgs args{*name, double_click};
  return call_callback(L, {"OnKeyDown", push_key_down, &args});
}

Result<> call_on_key_up(lua_State* L, const api::InputKey& key) {
  auto name = api::key_name(key);
  if (!name) return {};
  KeyArgs args{*name, false};
  return call_callback(L, {"OnKeyUp", push_key_up, &args});
}

Result<> call_on_char(lua_State* L, char32_t code_point) {
  std::string text;
  // The code point is encoded as UTF-8 and passed to OnChar as a one-character string.
  append_utf8(text, code_point);
  return call_callback(L, {"OnChar", push_string, &text});
}

}  // namespace ostrafel::kvx
