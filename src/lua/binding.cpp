#include "lua/binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace ostrafel::lua {

namespace {

// One per Lua state, owned by a registry userdata whose finaliser runs at lua_close.
struct StateData {
  // A state carries a handful of values at most: a flat list is quicker to search than a map.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> app;
  std::unordered_map<const void*, int> metatables;  // type identity -> registry reference
  int error_metatable = LUA_NOREF;
  int traceback_handler = LUA_NOREF;  // the message handler of Context::call, made once
  lua_State* anchor = nullptr;        // a thread of this state that lives as long as the state
  int nested_calls = 0;               // open NestedCalls
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

const char kStateDataKey = 0;

int state_data_gc(lua_State* L) {
  auto* data = static_cast<StateData*>(lua_touserdata(L, 1));
  *data->alive = false;
  std::destroy_at(data);
  return 0;
}

// Null before the first use; creates nothing.
StateData* find_state_data(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kStateDataKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* data = static_cast<StateData*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return data;
}

StateData& state_data(lua_State* L) {
  if (auto* data = find_state_data(L)) return *data;
  // Every allocation may run a finaliser that raises: the record is built only once its
  // finaliser is in place, and registered only once it is complete (a record left behind is
  // garbage that its finaliser frees).
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, state_data_gc);
  lua_setfield(L, -2, "__gc");
  void* cell = lua_newuserdata(L, sizeof(StateData));
  auto* data = new (cell) StateData();
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  lua_State* anchor = lua_newthread(L);
  luaL_ref(L, LUA_REGISTRYINDEX);
  data->anchor = anchor;
  lua_pushcfunction(L, traceback_handler);
  data->traceback_handler = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&kStateDataKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return *data;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

// The inner traceback, with ">" in front of the lines it shares with the outer one (its tail).
std::string merge_tracebacks(std::string_view inner, std::string_view outer) {
  auto in = split_lines(inner);
  auto out = split_lines(outer);
  std::size_t shared = 0;
  while (shared + 1 < in.size() && shared + 1 < out.size() &&
         in[in.size() - 1 - shared] == out[out.size() - 1 - shared])
    ++shared;
  std::string text;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i) text += '\n';
    if (shared && i == in.size() - shared) text += '>';
    text += in[i];
  }
  return text;
}

// Both metamethods carry the error metatable as upvalue 1, so they need no state lookup (the
// finaliser may run while the state closes) and refuse any other userdata.
ErrorObject* own_error_object(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return nullptr;
  bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
  lua_pop(L, 1);
  return ours ? static_cast<ErrorObject*>(lua_touserdata(L, 1)) : nullptr;
}

int error_object_tostring(lua_State* L) {
  if (auto* e = own_error_object(L)) {
    std::string text = e->message + "\n" + e->traceback + "\n";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  }
  lua_pushliteral(L, "error");
  return 1;
}

int error_object_gc(lua_State* L) {
  if (auto* e = own_error_object(L)) {
    std::destroy_at(e);
    // A second call (debug.getmetatable hands the finaliser out) must find nothing to free.
    lua_pushnil(L);
    lua_setmetatable(L, 1);
  }
  return 0;
}

void push_error_metatable(lua_State* L) {
  StateData& data = state_data(L);
  if (data.error_metatable != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, data.error_metatable);
    return;
  }
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, error_object_tostring, 1);
  lua_setfield(L, -2, "__tostring");
  lua_pushliteral(L, "error");
  lua_setfield(L, -2, "__type");
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, error_object_gc, 1);
  lua_setfield(L, -2, "__gc");
  lua_pushvalue(L, -1);
  data.error_metatable = luaL_ref(L, LUA_REGISTRYINDEX);
}

// LuaJIT names a function after the call instruction in its caller. A finaliser that the
// collector step at the exit of a compiled trace runs can find its caller's saved position
// outside the caller's bytecode; LuaJIT then gives the caller's current line as 0, and naming
// the finaliser reads past that bytecode (luaL_traceback crashes there). Stripped bytecode,
// which has no lines at all, counts as such a caller too: it only loses a name.
bool has_position(lua_State* L, int level) {
  lua_Debug ar;
  if (!lua_getstack(L, level, &ar)) return true;
  return !lua_getinfo(L, "Sl", &ar) || ar.what[0] == 'C' || ar.currentline != 0;
}

// luaL_traceback's limits: the first 12 levels, "...", the last 10.
constexpr int kTracebackHead = 12, kTracebackTail = 10;
constexpr int kEllipsis = -1;

// LuaJIT finds a level by walking the stack from the top, so a walk level by level costs the
// square of the depth. Asked for a level that does not exist, LuaJIT leaves the number of levels in
// i_ci (its own traceback finds the end so); that number is checked, and otherwise the end is
// found by doubling, then halving.
int stack_end(lua_State* L, int level) {
  lua_Debug ar;
  if (!lua_getstack(L, level, &ar)) return level;
  if (!lua_getstack(L, -1, &ar)) {
    const int told = ar.i_ci;
    if (told > level && lua_getstack(L, told - 1, &ar) && !lua_getstack(L, told, &ar)) return told;
  }
  int found = level;  // a level that exists
  int step = 1;
  while (step < (1 << 24) && lua_getstack(L, found + step, &ar)) {
    found += step;
    step *= 2;
  }
  int missing = found + step;  // a level that does not
  while (missing - found > 1) {
    int mid = found + (missing - found) / 2;
    (lua_getstack(L, mid, &ar) ? found : missing) = mid;
  }
  return missing;
}

// The levels from `first` up to `end` (the first without a frame) that luaL_traceback prints:
// every one, or those before `cut`, "...", and those from `resume` on.
struct PrintedLevels {
  int first, cut, resume, end;
  PrintedLevels(int level, int end_) : first(level), cut(end_), resume(end_), end(end_) {
    int at = std::max(level, kTracebackHead);
    if (at + kTracebackTail + 1 < end) {
      cut = at;
      resume = end - kTracebackTail;
    }
  }
  // Calls f with each printed level in order, kEllipsis for "...", while it answers true.
  template <class F>
  bool each(F f) const {
    for (int i = first; i < cut; ++i)
      if (!f(i)) return false;
    if (cut == end) return true;
    if (!f(kEllipsis)) return false;
    for (int i = resume; i < end; ++i)
      if (!f(i)) return false;
    return true;
  }
};

// The form luaL_traceback writes, without the names LuaJIT cannot give and the numbers of
// builtins, which it does not tell. Allocates nothing in Lua.
std::string traceback_without_unsafe_names(lua_State* L, const PrintedLevels& levels) {
  lua_Debug ar;
  std::string out = "stack traceback:";
  levels.each([&](int i) {
    if (i == kEllipsis) {
      out += "\n\t...";
      return true;
    }
    bool named = has_position(L, i + 1);
    if (!lua_getstack(L, i, &ar) || !lua_getinfo(L, named ? "Snlf" : "Slf", &ar)) return false;
    lua_CFunction c = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    const char* namewhat = named && ar.namewhat ? ar.namewhat : "";
    if (ar.what[0] == 'C' && !c && !*namewhat) {
      out += "\n\t[builtin]:";
      return true;
    }
    out += fmt::format("\n\t{}:", ar.short_src);
    if (ar.currentline > 0) out += fmt::format("{}:", ar.currentline);
    if (*namewhat)
      out += fmt::format(" in function '{}'", ar.name ? ar.name : "?");
    else if (ar.what[0] == 'm')
      out += " in main chunk";
    else if (ar.what[0] == 'C')
      out += fmt::format(" at {}", fmt::ptr(c));
    else
      out += fmt::format(" in function <{}:{}>", ar.short_src, ar.linedefined);
    return true;
  });
  return out;
}

// Naming a printed level reads its caller's position, so only the callers of printed levels
// need the check; luaL_traceback looks at no other level.
std::string current_traceback(lua_State* L, int level) {
  if (!lua_checkstack(L, 8)) return "<traceback unavailable>";
  PrintedLevels levels(level, stack_end(L, level));
  if (!levels.each([&](int i) { return i == kEllipsis || has_position(L, i + 1); }))
    return traceback_without_unsafe_names(L, levels);
  luaL_traceback(L, L, nullptr, level);
  std::size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string text = s ? std::string(trim_end(std::string_view(s, n))) : std::string();
  lua_pop(L, 1);
  if (text.empty()) return "<traceback unavailable>";
  return text;
}

void push_error_object_with(lua_State* L, std::string message, std::string traceback) {
  auto* e = static_cast<ErrorObject*>(lua_newuserdata(L, sizeof(ErrorObject)));
  new (e) ErrorObject{std::move(message), std::move(traceback)};
  push_error_metatable(L);
  lua_setmetatable(L, -2);
}

std::string error_prefix(int status) {
  switch (status) {
    case LUA_ERRSYNTAX: return "syntax error: ";
    case LUA_ERRMEM: return "memory error: ";
    default: return "runtime error: ";
  }
}

// tostring without the global function: __tostring if present, else the default forms.
int tostring_impl(lua_State* L) {
  if (luaL_callmeta(L, 1, "__tostring")) {
    if (!lua_isstring(L, -1)) return luaL_error(L, "'__tostring' must return a string");
    return 1;
  }
  switch (lua_type(L, 1)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      lua_pushvalue(L, 1);
      lua_tostring(L, -1);
      return 1;
    case LUA_TBOOLEAN: lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false"); return 1;
    case LUA_TNIL: lua_pushliteral(L, "nil"); return 1;
    default: lua_pushfstring(L, "%s: %p", luaL_typename(L, 1), lua_topointer(L, 1)); return 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool is_integer_number(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (d != std::trunc(d)) return false;
  return !(d == 0.0 && std::signbit(d));
}

const char* type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return is_integer_number(lua_tonumber(L, index)) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return "userdata";
    default: return "cdata";
  }
}

std::string conversion_cause(std::string_view from, std::string_view to, std::string_view detail) {
  std::string s = fmt::format("error converting Lua {} to {}", from, to);
  if (!detail.empty()) s += fmt::format(" ({})", detail);
  return s;
}

std::optional<std::string> utf8_error(std::string_view s) {
  auto fault = first_utf8_fault(s);
  if (!fault) return std::nullopt;
  if (fault->length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

std::shared_ptr<void>* detail::app_slot(lua_State* L, const void* key) {
  auto& app = state_data(L).app;
  for (auto& [k, v] : app)
    if (k == key) return &v;
  return &app.emplace_back(key, nullptr).second;
}

namespace {
void* find_in(StateData* data, const void* key) {
  if (!data) return nullptr;
  for (auto& [k, v] : data->app)
    if (k == key) return v.get();
  return nullptr;
}

// The record of the running C function's state: functions pushed by push_named_function carry
// it in upvalue 2 (a C function with fewer upvalues reads nil there); others ask the registry.
StateData* state_data_in_call(lua_State* L) {
  if (auto* data = static_cast<StateData*>(lua_touserdata(L, lua_upvalueindex(2)))) return data;
  return find_state_data(L);
}
}  // namespace

void* detail::find_app_data(lua_State* L, const void* key) {
  return find_in(find_state_data(L), key);
}

void* detail::find_app_data_in_call(lua_State* L, const void* key) {
  return find_in(state_data_in_call(L), key);
}

void* find_app_data(const Context& cx, const void* key) {
  if (cx.is_function()) return detail::find_app_data_in_call(cx.state(), key);
  return find_in(find_state_data(cx.state()), key);
}

struct OwnedString::Anchor {
  std::shared_ptr<bool> alive;
  lua_State* anchor;
  int ref;
  ~Anchor() {
    if (*alive) luaL_unref(anchor, LUA_REGISTRYINDEX, ref);
  }
};

OwnedString own_lua_string(lua_State* L, int index) {
  StateData& data = state_data(L);
  OwnedString s;
  std::size_t n = 0;
  const char* p = lua_tolstring(L, index, &n);
  s.view_ = std::string_view(p ? p : "", p ? n : 0);
  lua_pushvalue(L, index);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  s.anchor_ = std::make_shared<OwnedString::Anchor>(data.alive, data.anchor, ref);
  return s;
}

RegistryRef::RegistryRef(lua_State* L, int index) {
  StateData& data = state_data(L);
  lua_pushvalue(L, index);
  ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  alive_ = data.alive;
  anchor_ = data.anchor;
}

RegistryRef::RegistryRef(RegistryRef&& o) noexcept
    : alive_(std::move(o.alive_)), anchor_(o.anchor_), ref_(std::exchange(o.ref_, LUA_NOREF)) {}

RegistryRef& RegistryRef::operator=(RegistryRef&& o) noexcept {
  if (this != &o) {
    reset();
    alive_ = std::move(o.alive_);
    anchor_ = o.anchor_;
    ref_ = std::exchange(o.ref_, LUA_NOREF);
  }
  return *this;
}

void RegistryRef::push(lua_State* L) const {
  if (ref_ == LUA_NOREF)
    lua_pushnil(L);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

void RegistryRef::reset() {
  if (ref_ != LUA_NOREF && alive_ && *alive_) luaL_unref(anchor_, LUA_REGISTRYINDEX, ref_);
  ref_ = LUA_NOREF;
  alive_.reset();
}

// ---------------------------------------------------------------------------------------------

std::string Context::function_name() const {
  const char* name = name_;
  if (name == kNameFromUpvalue)
    name = static_cast<const char*>(lua_touserdata(L_, lua_upvalueindex(1)));
  if (owner_) return fmt::format("{}.{}", owner_, name ? name : "");
  return name ? name : "";
}

std::string arg_error_text(int position, std::string_view function, std::string_view cause) {
  if (function.empty()) return fmt::format("bad argument #{}: {}", position, cause);
  return fmt::format("bad argument #{} to `{}`: {}", position, function, cause);
}

Failure Context::arg_error(int position, std::string_view cause) const {
  return Failure(arg_error_text(position, function_name(), cause));
}

Result<std::filesystem::path> to_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kPathZeroByte));
  return std::filesystem::path(text);
}

std::optional<NestedCall> NestedCall::enter(int& depth) {
  if (depth >= kMaxNestedCalls) return std::nullopt;
  ++depth;
  return NestedCall(&depth);
}

std::optional<NestedCall> NestedCall::enter(lua_State* L) {
  // A state without its record has run no host function, so nothing nests yet; none is made
  // here, since that could raise a memory error under a running body.
  StateData* data = find_state_data(L);
  if (!data) return NestedCall(nullptr);
  return enter(data->nested_calls);
}

Ret<> Context::call(int nargs, int nresults) const {
  if (!lua_checkstack(L_, 4)) return std::unexpected(Failure(std::string(kStackError)));
  int fn = lua_gettop(L_) - nargs;
  // The state's own handler when its record is at hand: a fresh C function per call is an
  // allocation each.
  StateData* data = is_function() ? state_data_in_call(L_) : find_state_data(L_);
  // Without its record no host function has run on this state yet, so none can nest.
  auto nested = data ? NestedCall::enter(data->nested_calls) : std::optional(NestedCall(nullptr));
  if (!nested) {
    lua_settop(L_, fn - 1);
    return std::unexpected(Failure(std::string(kCallNestingTooDeep)));
  }
  if (data)
    lua_rawgeti(L_, LUA_REGISTRYINDEX, data->traceback_handler);
  else
    lua_pushcfunction(L_, traceback_handler);
  lua_insert(L_, fn);
  int status = lua_pcall(L_, nargs, nresults, fn);
  lua_remove(L_, fn);
  if (status == 0) return {};
  Failure f("");
  if (const ErrorObject* e = to_error_object(L_, -1)) {
    f = Failure::nested(e->message, e->traceback);
  } else {
    f = Failure(error_text(L_, status));
  }
  lua_pop(L_, 1);
  return std::unexpected(std::move(f));
}

// ---------------------------------------------------------------------------------------------

void push_error_object(lua_State* L, const Failure& failure) {
  std::string traceback = current_traceback(L, 1);
  if (!failure.inner_traceback().empty())
    traceback = merge_tracebacks(failure.inner_traceback(), traceback);
  push_error_object_with(L, failure.message(), std::move(traceback));
}

const ErrorObject* to_error_object(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
  if (!lua_getmetatable(L, index)) return nullptr;
  // Allocates nothing: without its record the state has made no error object.
  StateData* data = find_state_data(L);
  bool ours = false;
  if (data && data->error_metatable != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, data->error_metatable);
    ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return ours ? static_cast<const ErrorObject*>(lua_touserdata(L, index)) : nullptr;
}

int traceback_handler(lua_State* L) {
  if (to_error_object(L, 1)) return 1;
  std::string message = "runtime error: " + safe_tostring(L, 1);
  std::string traceback = current_traceback(L, 1);
  push_error_object_with(L, std::move(message), std::move(traceback));
  return 1;
}

std::string safe_tostring(lua_State* L, int index) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  if (!lua_checkstack(L, 4)) return "(value not convertible: out of Lua stack)";
  lua_pushcfunction(L, tostring_impl);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) == 0 && lua_type(L, -1) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string text(s, n);
    lua_pop(L, 1);
    return text;
  }
  lua_pop(L, 1);
  return fmt::format("(error object is a {} value)", luaL_typename(L, index));
}

std::string error_text_of_value(lua_State* L, int status) {
  if (const ErrorObject* e = to_error_object(L, -1)) return e->message + "\n" + e->traceback + "\n";
  std::string value;
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    value.assign(s, n);
  } else {
    value = fmt::format("(error object is a {} value)", luaL_typename(L, -1));
  }
  return error_prefix(status) + value;
}

std::string error_text(lua_State* L, int status) {
  if (const ErrorObject* e = to_error_object(L, -1)) return e->message + "\n" + e->traceback + "\n";
  return error_prefix(status) + safe_tostring(L, -1);
}

void push_function(lua_State* L, const char* name, lua_CFunction fn) {
  detail::push_named_function(L, name, fn);
}

void push_closure(lua_State* L, const char* name, lua_CFunction fn, int upvalues) {
  StateData& data = state_data(L);
  lua_pushlightuserdata(L, const_cast<char*>(name));
  lua_pushlightuserdata(L, &data);
  // The binding layer's two go below the function's own.
  if (upvalues > 0) {
    lua_insert(L, -2 - upvalues);
    lua_insert(L, -2 - upvalues);
  }
  lua_pushcclosure(L, fn, 2 + upvalues);
}

void new_module(lua_State* L, std::initializer_list<ModuleEntry> functions) {
  lua_createtable(L, 0, static_cast<int>(functions.size()));
  for (const auto& f : functions) {
    detail::push_named_function(L, f.name, f.fn);
    lua_setfield(L, -2, f.name);
  }
}

// ---------------------------------------------------------------------------------------------

namespace detail {

void push_named_function(lua_State* L, const char* name, lua_CFunction fn) {
  push_closure(L, name, fn, 0);
}

void push_metatable(lua_State* L, const UserTypeBase& type) {
  StateData& data = state_data(L);
  if (auto it = data.metatables.find(&type); it != data.metatables.end()) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->second);
    return;
  }
  lua_createtable(L, 0, 4);
  int mt = lua_gettop(L);
  lua_createtable(L, 0, static_cast<int>(type.methods.size()));
  for (const auto& m : type.methods) {
    lua_pushvalue(L, mt);
    auto* slot = static_cast<MethodSlot*>(lua_newuserdata(L, sizeof(MethodSlot)));
    *slot = MethodSlot{type.name, m.name, false};
    lua_pushcclosure(L, m.fn, 2);
    lua_setfield(L, -2, m.name);
  }
  lua_setfield(L, mt, "__index");
  lua_pushstring(L, type.name);
  lua_setfield(L, mt, "__name");
  lua_pushvalue(L, mt);
  lua_pushcclosure(L, type.gc, 1);
  lua_setfield(L, mt, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, mt, "__metatable");
  lua_pushvalue(L, mt);
  data.metatables[&type] = luaL_ref(L, LUA_REGISTRYINDEX);
}

int raise(lua_State* L, const Failure& failure) {
  push_error_object(L, failure);
  return -1;
}

int raise_self(lua_State* L, const MethodSlot& slot, std::string_view cause) {
  return raise(L, Failure(fmt::format("bad argument `self` to `{}.{}`: {}", slot.type_name,
                                      slot.method_name, cause)));
}

int raise_arg(lua_State* L, const char* owner, const char* name, int position,
              std::string_view cause) {
  return raise(L, Context(L, owner, name).arg_error(position, cause));
}

bool check_stack(lua_State* L, int extra) { return extra < 8000 && lua_checkstack(L, extra); }

IntStatus to_integer(lua_State* L, int index, double lo, double hi_exclusive, std::int64_t& out) {
  int t = lua_type(L, index);
  if (t != LUA_TNUMBER && !(t == LUA_TSTRING && lua_isnumber(L, index)))
    return IntStatus::not_number;
  double d = lua_tonumber(L, index);
  if (std::isnan(d)) return IntStatus::out_of_range;
  double truncated = std::trunc(d);
  if (!(truncated >= lo && truncated < hi_exclusive)) return IntStatus::out_of_range;
  out = static_cast<std::int64_t>(truncated);
  return IntStatus::ok;
}

IntStatus to_unsigned(lua_State* L, int index, std::uint64_t& out) {
  std::int64_t unused = 0;
  // Below 2^63 the signed path converts; only [2^63, 2^64) needs the unsigned cast.
  IntStatus status = to_integer(L, index, 0.0, 9223372036854775808.0, unused);
  if (status == IntStatus::ok) {
    out = static_cast<std::uint64_t>(unused);
    return status;
  }
  if (status == IntStatus::not_number) return status;
  double truncated = std::trunc(lua_tonumber(L, index));
  if (!(truncated >= 9223372036854775808.0 && truncated < 18446744073709551616.0))
    return IntStatus::out_of_range;
  out = static_cast<std::uint64_t>(truncated);
  return IntStatus::ok;
}

bool to_string_kind(lua_State* L, int index, std::string_view& out, std::string& cause,
                    bool check_utf8, const char* target) {
  int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    cause = conversion_cause(type_name(L, index), target, "expected string or number");
    return false;
  }
  std::size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);  // a number slot becomes its string form
  out = std::string_view(s, n);
  if (check_utf8) {
    if (auto bad = utf8_error(out)) {
      cause = conversion_cause("string", target, *bad);
      return false;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace ostrafel::lua

namespace ostrafel::lua {

namespace {
int panic(lua_State* L) {
  fatal(fmt::format("unprotected Lua error: {}", lua_tostring(L, -1) ? lua_tostring(L, -1) : "?"));
}
int open_libs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}
}  // namespace

Result<State> State::open() {
  lua_State* L = luaL_newstate();
  if (!L) return fail("not enough memory for a Lua state");
  lua_atpanic(L, panic);
  State state(L);
  if (auto r = protect(L, open_libs); !r) return std::unexpected(r.error());
  return state;
}

State::~State() {
  if (L_) lua_close(L_);
}

namespace {
struct ProtectedJob {
  lua_CFunction fn;
  void* ud;
  std::optional<std::string> error;
};

// Runs under lua_cpcall: every allocation here (the handler's and the function's closures, the
// error text) may run a finaliser whose error LuaJIT passes on, and cpcall catches that too.
int protected_job(lua_State* L) {
  auto* job = static_cast<ProtectedJob*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushcfunction(L, traceback_handler);
  lua_pushcfunction(L, job->fn);
  lua_pushlightuserdata(L, job->ud);
  int status = lua_pcall(L, 1, 0, 1);
  if (status != 0) job->error = error_text(L, status);
  return 0;
}
}  // namespace

Result<> protect(lua_State* L, lua_CFunction fn, void* ud) {
  // Host code outside a Lua call allocates nothing of Lua before it is protected: a finaliser's
  // error there would have no catcher, and LuaJIT would unwind it through the host's frames.
  ProtectedJob job{fn, ud, std::nullopt};
  int status = lua_cpcall(L, protected_job, &job);
  if (status != 0) {
    std::string text = error_text_of_value(L, status);
    lua_pop(L, 1);
    return fail(std::move(text));
  }
  if (job.error) return fail(std::move(*job.error));
  return {};
}

}  // namespace ostrafel::lua
