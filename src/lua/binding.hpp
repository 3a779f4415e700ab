// Room src/lua: the binding layer over LuaJIT's C API. It knows nothing of the host and stands on
// util only; lua_utf8/, the extension modules and the host API stand on it.
//
// The binding layer between LuaJIT's C API and everything the host hands to Lua: the extension
// modules (lzip, socket, lcurl.safe, lua-utf8) and the plain host API functions.
//
// A body is ordinary C++: it takes C++ values, returns `lua::Ret<R>` (or `Result<R>`), and never
// touches the Lua stack to read its arguments or raise. The generated trampoline converts the
// arguments, checks self, takes the borrow, runs the body, drops every C++ object it made, and
// only then pushes the results or raises. No Lua error unwinds through a live body and no C++
// exception reaches Lua (a std::exception from a body becomes a Lua error with its what()).
//
// Usage, as a module writes it (tests/lua/example_test.cpp compiles and runs this very code):
//
//   #include "lua/binding.hpp"
//   namespace lua = ostrafel::lua;
//
//   struct Counter { std::optional<std::int64_t> value; };        // the handle value
//
//   // Shared methods take `const T&`, exclusive ones `T&`. An optional `lua::Context&` may follow
//   // self (or come first in a module function): it gives the state, argument errors and calls.
//   lua::Ret<std::int64_t> counter_get(const Counter& self) {
//     if (!self.value) return ostrafel::fail("counter is closed");       // a plain message
//     return *self.value;
//   }
//   lua::Ret<> counter_add(Counter& self, lua::Context& cx, std::int64_t by,
//                          std::optional<std::string> label) {
//     if (by < 0) return std::unexpected(cx.arg_error(2, "must not be negative"));
//     // -> bad argument #2 to `Counter.Add`: must not be negative
//     if (!self.value) return ostrafel::fail("counter is closed");
//     *self.value += by;
//     return {};
//   }
//   lua::Ret<> counter_close(Counter& self) { self.value.reset(); return {}; }
//
//   // One descriptor per type; its metatable is built once per Lua state on first use.
//   const lua::UserType<Counter> counter_type{"Counter", {
//       lua::shared_method<&counter_get>("Get"),
//       lua::exclusive_method<&counter_add>("Add"),
//       lua::exclusive_method<&counter_close>("Close"),
//   }};
//
//   // A constructor returns lua::New<T>; the userdata gets the type's metatable.
//   lua::Ret<lua::New<Counter>> counter_new(std::int64_t start) {
//     return lua::New<Counter>{counter_type, Counter{start}};
//   }
//
//   // The opener is a lua_CFunction run in protected mode: it pushes the module table.
//   int counter_module_open(lua_State* L) {
//     lua::new_module(L, {{"new", lua::function<&counter_new>}});
//     return 1;
//   }
//
// Argument kinds by parameter type: std::int64_t "i64", std::int32_t "i32", std::uint16_t "u16",
// std::uint32_t "u32", std::uint64_t "u64", double "f64", std::string / std::string_view "String"
// (valid UTF-8, or a number in its Lua string form), lua::Bytes (any bytes, or a number),
// lua::Value (any value), lua::Table, lua::Function, bool (Lua truth), std::optional<K> (nil or
// missing gives nullopt), lua::Rest (every argument from here on). Results: nothing (Ret<>),
// integers, double, bool, std::string / std::string_view (exact bytes), lua::SharedBytes (exact
// bytes with their owner), lua::Nil, std::optional<R> (nil when empty), std::tuple<R...>,
// std::variant<R...>, std::vector<R> (stack-checked), lua::New<T>, lua::Top (the body pushed them
// itself). Results are pushed after the borrow ends, and a finaliser may run (and close the handle)
// while they are pushed: a std::string_view result never points into the handle value; a
// lua::SharedBytes may, when its owner keeps those bytes alive and unchanged.
//
// Supplied parameters: after the optional `lua::Context&`, a module or host function may take
// parameters that come from the caller's side instead of from Lua arguments, for each type P
// for which `lua::Supplied<P>` is specialised (the host supplies its record this way, borrowed
// shared for `const HostState&` and exclusive for `HostState&`). Each is acquired, in order,
// after the arguments are converted; a failure to acquire is raised like the body's own; the
// values are held while the body runs and let go before the results are pushed.
//
// Failures: `fail("text")` / ostrafel::Error (its message, e.g. "... (os error 2)"),
// `cx.arg_error(pos, cause)`, and the failure of a Lua callback run through `cx.call`, which
// keeps the callback's traceback (the nested ">" form). All are raised as the error object: a
// userdata whose tostring is message + "\n" + traceback + "\n" and whose metatable has
// __type = "error".
#pragma once
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/borrow.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace ostrafel::lua {

// ---------------------------------------------------------------------------------------------
// Failures

class Failure {
 public:
  Failure(std::string message) : message_(std::move(message)) {}
  Failure(const char* message) : message_(message) {}
  Failure(const Error& error) : message_(error.message()) {}
  // A failure that passed through a Lua callback: the callback's message and traceback.
  static Failure nested(std::string message, std::string inner_traceback) {
    Failure f(std::move(message));
    f.inner_traceback_ = std::move(inner_traceback);
    return f;
  }
  const std::string& message() const { return message_; }
  const std::string& inner_traceback() const { return inner_traceback_; }

 private:
  std::string message_;
  std::string inner_traceback_;
};

template <class T = void>
using Ret = std::expected<T, Failure>;

inline constexpr std::string_view kStackError =
    "out of Lua stack, too many arguments to a Lua function or too many return values from a "
    "callback";

// ---------------------------------------------------------------------------------------------
// Argument and result value kinds

struct Value {
  int index = 0;
};  // any Lua value, nil included
struct Table {
  int index = 0;
};  // a table, nothing else
struct Function {
  int index = 0;
};  // a function, nothing else
struct Rest {
  int first = 0;
  int count = 0;
};  // the arguments from `first` on
struct Bytes {
  std::string_view bytes;
};  // a string of any bytes, or a number
struct Nil {};
struct Top {
  int count = 0;
};  // result: the top `count` values the body pushed
// Result: a string of these bytes, which `owner` keeps alive until they are pushed. For a view
// into a handle's buffer, which a finaliser run by the push may close or refill.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

template <class T>
class UserType;

// The result of a constructor: the new handle value and its type.
template <class T>
struct New {
  const UserType<T>& type;
  T value;
};

// ---------------------------------------------------------------------------------------------
// Type names, conversion causes, UTF-8

// "nil", "boolean", "integer" (a whole number in [-2^63, 2^63), not -0), "number", "string", ...
const char* type_name(lua_State* L, int index);
bool is_integer_number(double d);
// "error converting Lua <from> to <to>" plus " (<detail>)" when detail is not empty.
std::string conversion_cause(std::string_view from, std::string_view to, std::string_view detail);
// "bad argument #<position> to `<function>`: <cause>", without the " to " part when unnamed.
std::string arg_error_text(int position, std::string_view function, std::string_view cause);
// Nothing for valid UTF-8; else "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);
// The bytes with each invalid sequence replaced by U+FFFD.
using ostrafel::utf8_lossy;

// ---------------------------------------------------------------------------------------------
// Per-state data: one record per Lua state, found from any of its coroutines, freed with it.

namespace detail {
template <class T>
inline const char app_key = 0;
std::shared_ptr<void>* app_slot(lua_State* L, const void* key);
// Allocates nothing, in C++ or in Lua.
void* find_app_data(lua_State* L, const void* key);
void* find_app_data_in_call(lua_State* L, const void* key);
}  // namespace detail

template <class T>
void set_app_data(lua_State* L, std::shared_ptr<T> data) {
  *detail::app_slot(L, &detail::app_key<T>) = std::move(data);
}
// Null when none is set; allocates nothing, so API bodies and finalisers may ask at any time.
template <class T>
T* app_data(lua_State* L) {
  return static_cast<T*>(detail::find_app_data(L, &detail::app_key<T>));
}
// The same from inside a running C function: one pushed by push_function (whose upvalue 2 is the
// state's data record) finds it without a registry lookup; any other C function falls back to
// app_data. Never between calls, where there is no running C function to ask, nor from a C
// function of our own whose upvalue 2 is some other userdata.
template <class T>
T* app_data_in_call(lua_State* L) {
  return static_cast<T*>(detail::find_app_data_in_call(L, &detail::app_key<T>));
}

class Context;
// Null when none is set; from a function pushed by push_function or new_module, whose upvalue 2
// is the state's data record (a lua::function closure has no upvalues of its own), without a
// registry lookup.
void* find_app_data(const Context& cx, const void* key);

// A view of a Lua string's bytes that keeps the string alive (a registry reference) until the
// view is dropped. Copies share the reference.
class OwnedString {
 public:
  OwnedString() = default;
  std::string_view view() const { return view_; }
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }

 private:
  friend OwnedString own_lua_string(lua_State* L, int index);
  struct Anchor;
  std::shared_ptr<Anchor> anchor_;
  std::string_view view_;
};
// `index` must hold a string (a method's argument).
OwnedString own_lua_string(lua_State* L, int index);

// A registry reference to one value, removed when the reference is dropped (or left alone when
// the state is already gone). Move-only.
class RegistryRef {
 public:
  RegistryRef() = default;
  // References the value at `index`.
  explicit RegistryRef(lua_State* L, int index);
  RegistryRef(RegistryRef&& o) noexcept;
  RegistryRef& operator=(RegistryRef&& o) noexcept;
  RegistryRef(const RegistryRef&) = delete;
  RegistryRef& operator=(const RegistryRef&) = delete;
  ~RegistryRef() { reset(); }
  explicit operator bool() const { return ref_ != LUA_NOREF; }
  // Pushes the value (nil when empty) onto L, a thread of the same state.
  void push(lua_State* L) const;
  void reset();

 private:
  std::shared_ptr<bool> alive_;
  lua_State* anchor_ = nullptr;
  int ref_ = LUA_NOREF;
};

// ---------------------------------------------------------------------------------------------
// Paths and nested calls

// The path a host function acts on for a text from Lua. A zero byte would end the name the
// system sees, which then names another, shorter path: such a text fails with kPathZeroByte.
// Every function that takes a path makes it here and fails in its own way.
inline constexpr std::string_view kPathZeroByte = "file name contains a NUL byte";
Result<std::filesystem::path> to_path(std::string_view text);

// Each call from a host function back into Lua (a protected call, a module load, a callback)
// nests on the C stack, which Lua code could otherwise exhaust: a module that loads itself, PCall
// of PCall. At most kMaxNestedCalls of them are open at once on one state (all its coroutines
// share the C stack); each holds a NestedCall while Lua runs below it.
inline constexpr int kMaxNestedCalls = 200;
inline constexpr std::string_view kCallNestingTooDeep = "call nesting too deep";
inline constexpr std::string_view kModuleNestingTooDeep = "module nesting too deep";
class NestedCall {
 public:
  // Empty when kMaxNestedCalls are already open on the state.
  static std::optional<NestedCall> enter(lua_State* L);
  NestedCall(NestedCall&& o) noexcept : depth_(std::exchange(o.depth_, nullptr)) {}
  NestedCall& operator=(NestedCall&&) = delete;
  ~NestedCall() {
    if (depth_) --*depth_;
  }

 private:
  friend class Context;
  explicit NestedCall(int* depth) : depth_(depth) {}
  static std::optional<NestedCall> enter(int& depth);
  int* depth_;
};

// ---------------------------------------------------------------------------------------------
// Context: what a body may ask of the call it runs in.

// The name of a module or host function is its closure's upvalue 1, read only when needed.
inline constexpr const char* kNameFromUpvalue = "\x01";

class Context {
 public:
  Context(lua_State* L, const char* owner, const char* name) : L_(L), owner_(owner), name_(name) {}
  lua_State* state() const { return L_; }
  // A module or host function (not a method): its upvalues are the binding layer's own.
  bool is_function() const { return owner_ == nullptr && name_ == kNameFromUpvalue; }
  // "Type.method" for a method, the function name (possibly empty) otherwise.
  std::string function_name() const;
  // "bad argument #<position> to `<name>`: <cause>" (without the " to " part when unnamed).
  Failure arg_error(int position, std::string_view cause) const;
  // Calls the function below `nargs` arguments at the top of the stack in protected mode. On
  // success the stack holds `nresults` results (LUA_MULTRET for all); on failure nothing, and
  // the failure carries the callback's message and traceback, or is kCallNestingTooDeep.
  Ret<> call(int nargs, int nresults) const;
  // The state's app data of type T (see app_data), found quicker from a module or host function.
  template <class T>
  T* app_data() const;

 private:
  lua_State* L_;
  const char* owner_;
  const char* name_;
};

template <class T>
T* Context::app_data() const {
  return static_cast<T*>(find_app_data(*this, &detail::app_key<T>));
}

// ---------------------------------------------------------------------------------------------
// Error objects

// Pushes a new error object; its traceback is taken at the current call.
void push_error_object(lua_State* L, const Failure& failure);
struct ErrorObject {
  std::string message;
  std::string traceback;  // "stack traceback:..." without trailing white space
};
// The error object at `index`, or null when the value is something else.
const ErrorObject* to_error_object(lua_State* L, int index);
// Message handler for lua_pcall: error objects pass through; any other value becomes an error
// object "runtime error: " + tostring(value) with the traceback where it was raised.
int traceback_handler(lua_State* L);
// The display text of a failed protected call whose error value is on top (and stays there):
// "runtime error: ...", "syntax error: ...", "memory error: ...", or an error object's text.
std::string error_text(lua_State* L, int status);
// The same without calling Lua or allocating in it (no __tostring, no number conversion), for an
// error caught outside any Lua call: a value other than a string or error object is described.
std::string error_text_of_value(lua_State* L, int status);
// tostring(value) in protected mode; a failing __tostring gives a description instead.
std::string safe_tostring(lua_State* L, int index);

// ---------------------------------------------------------------------------------------------
// States

// An owned Lua state with every standard library open (debug, jit and ffi included).
class State {
 public:
  static Result<State> open();
  State(State&& o) noexcept : L_(std::exchange(o.L_, nullptr)) {}
  State& operator=(State&& o) noexcept {
    std::swap(L_, o.L_);
    return *this;
  }
  ~State();
  lua_State* get() const { return L_; }

 private:
  explicit State(lua_State* L) : L_(L) {}
  lua_State* L_ = nullptr;
};

// Runs `fn(L)` (with `ud` as its light userdata argument 1) in protected mode, for host code that
// touches Lua values outside a Lua call. The failure is the error's display text.
Result<> protect(lua_State* L, lua_CFunction fn, void* ud = nullptr);

// ---------------------------------------------------------------------------------------------
// Modules

struct ModuleEntry {
  const char* name;
  lua_CFunction fn;
};
// Pushes a new table holding the functions in order.
void new_module(lua_State* L, std::initializer_list<ModuleEntry> functions);
// Pushes one function (a lua::function<&f>) that knows its name for argument errors.
void push_function(lua_State* L, const char* name, lua_CFunction fn);

// A closure for a C function of one's own: upvalue 1 is its name (for argument errors), upvalue 2
// the state's record (so app_data_in_call and Context::app_data find it without a registry
// lookup), and the top `upvalues` values, popped, are its own upvalues from own_upvalue(1) on.
void push_closure(lua_State* L, const char* name, lua_CFunction fn, int upvalues);
// The pseudo-index of a closure's own upvalue k (from 1), as push_closure arranges them.
constexpr int own_upvalue(int k) { return lua_upvalueindex(2 + k); }

// Runs a body that returns a std::expected whose error is made from a string: a std::bad_alloc
// becomes "not enough memory" and any other std::exception its what(), so none reaches Lua.
template <class F, class... A>
auto guarded(F f, A&&... a) -> decltype(f(std::forward<A>(a)...)) {
  using R = decltype(f(std::forward<A>(a)...));
  try {
    return f(std::forward<A>(a)...);
  } catch (const std::bad_alloc&) {
    return R(std::unexpect, std::string("not enough memory"));
  } catch (const std::exception& e) {
    return R(std::unexpect, std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Supplied parameters (see the top of this file). A specialisation reads:
//
//   template <> struct lua::Supplied<const Record&> {
//     using Hold = ...;                                 // keeps the value valid (a borrow)
//     static lua::Ret<Hold> acquire(const lua::Context& cx);
//     static const Record& get(Hold& hold);
//   };
template <class P>
struct Supplied;

template <class P>
concept SuppliedParameter = requires {
  typename Supplied<P>::Hold;
};

// ---------------------------------------------------------------------------------------------
// Implementation of the trampolines

namespace detail {

struct CellHeader {
  BorrowFlag borrows;
  bool alive = true;
};
template <class T>
struct Cell {
  CellHeader header;
  T value;
};

// Upvalue 2 of every method closure: the method's own slot in this state.
struct MethodSlot {
  const char* type_name;
  const char* method_name;
  bool running;
};

struct MethodDefBase {
  const char* name;
  lua_CFunction fn;
  bool exclusive;
};

struct UserTypeBase {
  const char* name;
  std::vector<MethodDefBase> methods;
  lua_CFunction gc;
};

// Pushes the type's metatable in this state, building it on first use.
void push_metatable(lua_State* L, const UserTypeBase& type);

// Each of these pushes an error object and returns -1 for the entry point to raise.
int raise(lua_State* L, const Failure& failure);
int raise_self(lua_State* L, const MethodSlot& slot, std::string_view cause);
int raise_arg(lua_State* L, const char* owner, const char* name, int position,
              std::string_view cause);
bool check_stack(lua_State* L, int extra);

// --- argument conversion

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

enum class IntStatus { ok, out_of_range, not_number };
IntStatus to_integer(lua_State* L, int index, double lo, double hi_exclusive, std::int64_t& out);
// The same for the range [0, 2^64), which an i64 cannot carry.
IntStatus to_unsigned(lua_State* L, int index, std::uint64_t& out);
bool to_string_kind(lua_State* L, int index, std::string_view& out, std::string& cause,
                    bool check_utf8, const char* target);

template <class T>
constexpr const char* int_target() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else
    static_assert(sizeof(T) == 0, "unsupported integer argument type");
}

// Converts the argument at `index` into `out`; on failure fills `cause` and returns false.
template <class T>
bool convert_arg(lua_State* L, int index, T& out, std::string& cause) {
  if constexpr (is_optional<T>::value) {
    if (lua_isnoneornil(L, index)) {
      out.reset();
      return true;
    }
    if constexpr (std::is_same_v<typename T::value_type, bool>) {
      out = lua_toboolean(L, index) != 0;
      return true;
    } else {
      typename T::value_type v{};
      if (!convert_arg(L, index, v, cause)) return false;
      out = std::move(v);
      return true;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out = lua_toboolean(L, index) != 0;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    [[maybe_unused]] constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // max + 1 is exact in a double for every supported width (2^63 for i64).
    [[maybe_unused]] constexpr double hi =
        static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    IntStatus status;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      status = to_unsigned(L, index, out);
    } else {
      std::int64_t v = 0;
      status = to_integer(L, index, lo, hi, v);
      if (status == IntStatus::ok) out = static_cast<T>(v);
    }
    switch (status) {
      case IntStatus::ok: return true;
      case IntStatus::out_of_range:
        cause = conversion_cause(type_name(L, index), int_target<T>(), "out of range");
        return false;
      case IntStatus::not_number:
        cause = conversion_cause(type_name(L, index), int_target<T>(),
                                 "expected number or string coercible to number");
        return false;
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    if (lua_isnumber(L, index)) {  // numbers and numeric strings
      out = lua_tonumber(L, index);
      return true;
    }
    cause = conversion_cause(type_name(L, index), "f64",
                             "expected number or string coercible to number");
    return false;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return to_string_kind(L, index, out, cause, true, "String");
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view v;
    if (!to_string_kind(L, index, v, cause, true, "String")) return false;
    out.assign(v);
    return true;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return to_string_kind(L, index, out.bytes, cause, false, "bytes");
  } else if constexpr (std::is_same_v<T, Value>) {
    out.index = index;
    return true;
  } else if constexpr (std::is_same_v<T, Table>) {
    if (lua_type(L, index) != LUA_TTABLE) {
      cause = conversion_cause(type_name(L, index), "table", "");
      return false;
    }
    out.index = index;
    return true;
  } else if constexpr (std::is_same_v<T, Function>) {
    if (lua_type(L, index) != LUA_TFUNCTION) {
      cause = conversion_cause(type_name(L, index), "function", "");
      return false;
    }
    out.index = index;
    return true;
  } else if constexpr (std::is_same_v<T, Rest>) {
    int top = lua_gettop(L);
    out.first = index;
    out.count = top >= index ? top - index + 1 : 0;
    return true;
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
}

// Converts every argument; the first failure's position and cause are kept, not raised.
template <class Tuple, std::size_t... I>
void convert_all(lua_State* L, int first, Tuple& args, int& bad_position, std::string& cause,
                 std::index_sequence<I...>) {
  auto one = [&](auto& slot, int index) {
    if (bad_position != 0) return;
    if (!convert_arg(L, index, slot, cause)) bad_position = index;
  };
  (one(std::get<I>(args), first + static_cast<int>(I)), ...);
  (void)one;
}

// --- results

template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_new : std::false_type {};
template <class T>
struct is_new<New<T>> : std::true_type {};

template <class T>
int result_count(const T& v) {
  if constexpr (is_tuple<T>::value) {
    return std::apply([](const auto&... e) { return (0 + ... + result_count(e)); }, v);
  } else if constexpr (is_vector<T>::value) {
    int n = 0;
    for (const auto& e : v) n += result_count(e);
    return n;
  } else if constexpr (is_variant<T>::value) {
    return std::visit([](const auto& e) { return result_count(e); }, v);
  } else if constexpr (std::is_same_v<T, Top>) {
    return 0;  // already on the stack
  } else {
    return 1;
  }
}

template <class T>
int push_value(lua_State* L, T&& v);

template <class T>
void push_new(lua_State* L, New<T>&& n) {
  push_metatable(L, n.type.base());
  auto* cell = static_cast<Cell<T>*>(lua_newuserdata(L, sizeof(Cell<T>)));
  new (cell) Cell<T>{CellHeader{}, std::move(n.value)};
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
}

template <class T>
int push_value(lua_State* L, T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    lua_pushboolean(L, v ? 1 : 0);
    return 1;
  } else if constexpr (std::is_integral_v<D>) {
    lua_pushnumber(L, static_cast<lua_Number>(v));
    return 1;
  } else if constexpr (std::is_floating_point_v<D>) {
    lua_pushnumber(L, static_cast<lua_Number>(v));
    return 1;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    lua_pushlstring(L, v.data(), v.size());
    return 1;
  } else if constexpr (std::is_same_v<D, SharedBytes>) {
    lua_pushlstring(L, v.bytes.data(), v.bytes.size());
    return 1;
  } else if constexpr (std::is_same_v<D, Nil> || std::is_same_v<D, std::nullopt_t>) {
    lua_pushnil(L);
    return 1;
  } else if constexpr (std::is_same_v<D, Value>) {
    lua_pushvalue(L, v.index);
    return 1;
  } else if constexpr (std::is_same_v<D, Top>) {
    return v.count;
  } else if constexpr (is_optional<D>::value) {
    if (!v) {
      lua_pushnil(L);
      return 1;
    }
    return push_value(L, std::move(*v));
  } else if constexpr (is_tuple<D>::value) {
    return std::apply([L](auto&&... e) { return (0 + ... + push_value(L, std::move(e))); },
                      std::move(v));
  } else if constexpr (is_vector<D>::value) {
    int n = 0;
    for (auto& e : v) n += push_value(L, std::move(e));
    return n;
  } else if constexpr (is_variant<D>::value) {
    return std::visit([L](auto&& e) { return push_value(L, std::move(e)); }, std::move(v));
  } else if constexpr (is_new<D>::value) {
    push_new(L, std::move(v));
    return 1;
  } else {
    static_assert(sizeof(D) == 0, "unsupported result type");
  }
}

// --- signatures

template <class F>
struct Sig;
template <class R, class... A>
struct Sig<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<A...>;
};

template <class E>
struct ret_value;
template <class R, class E>
struct ret_value<std::expected<R, E>> {
  using type = R;
};

template <class Tuple>
struct tail {
  using type = std::tuple<>;
};
template <class H, class... T>
struct tail<std::tuple<H, T...>> {
  using type = std::tuple<T...>;
};

template <class Tuple>
constexpr bool starts_with_context() {
  if constexpr (std::tuple_size_v<Tuple> == 0)
    return false;
  else
    return std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, Tuple>>, Context>;
}

template <class Tuple>
struct decay_tuple;
template <class... A>
struct decay_tuple<std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
constexpr bool fixed_small_count() {
  if constexpr (is_tuple<T>::value)
    return std::tuple_size_v<T> <= 8;
  else
    return !is_vector<T>::value && !is_variant<T>::value && !std::is_same_v<T, Top>;
}

// Pushes the body's results (after a stack check) or its error object; returns the count or -1.
template <class R>
int finish(lua_State* L, R& result) {
  using V = typename ret_value<R>::type;
  if (!result) return raise(L, Failure(result.error()));
  if constexpr (std::is_void_v<V>) {
    return 0;
  } else {
    // A C function starts with LUA_MINSTACK free slots; only longer result lists are checked.
    if constexpr (!fixed_small_count<V>()) {
      if (!check_stack(L, result_count(*result) + 3))
        return raise(L, Failure(std::string(kStackError)));
    }
    return push_value(L, std::move(*result));
  }
}

// The leading supplied parameters of a parameter list, and the Lua arguments after them.
template <class Tuple, class Acc = std::tuple<>>
struct split_supplied {
  using supplied = Acc;
  using rest = Tuple;
};
template <class H, class... T, class... S>
requires SuppliedParameter<H>
struct split_supplied<std::tuple<H, T...>, std::tuple<S...>>
    : split_supplied<std::tuple<T...>, std::tuple<S..., H>> {
};

// Acquires the supplied parameters I.. of Tuple in order and calls body(got..., those), holding
// each until the body returns; the first failure to acquire is the result.
template <class R, class Tuple, std::size_t I, class Body, class... Got>
R with_supplied(const Context& cx, Body& body, Got&&... got) {
  static_assert(std::is_same_v<typename R::error_type, Failure>,
                "a body with supplied parameters returns lua::Ret");
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return body(std::forward<Got>(got)...);
  } else {
    using P = std::tuple_element_t<I, Tuple>;
    auto hold = Supplied<P>::acquire(cx);
    if (!hold) [[unlikely]]
      return R(std::unexpect, Failure(std::move(hold.error())));
    return with_supplied<R, Tuple, I + 1>(cx, body, std::forward<Got>(got)...,
                                          Supplied<P>::get(*hold));
  }
}

// Module function or plain host function: arguments from position 1.
template <auto F>
int run_function(lua_State* L) {
  using S = Sig<decltype(F)>;
  using P = typename S::Params;
  constexpr bool with_cx = starts_with_context<P>();
  using Split = split_supplied<std::conditional_t<with_cx, typename tail<P>::type, P>>;
  using SuppliedTuple = typename Split::supplied;
  using ArgTuple = typename decay_tuple<typename Split::rest>::type;
  ArgTuple args{};
  int bad = 0;
  std::string cause;
  convert_all(L, 1, args, bad, cause, std::make_index_sequence<std::tuple_size_v<ArgTuple>>{});
  if (bad != 0) return raise_arg(L, nullptr, nullptr, bad, cause);
  Context cx(L, nullptr, kNameFromUpvalue);
  auto result = std::apply(
      [&](auto&... a) {
        if constexpr (std::tuple_size_v<SuppliedTuple> == 0) {
          if constexpr (with_cx)
            return guarded(F, cx, a...);
          else
            return guarded(F, a...);
        } else {
          using R = typename S::Return;
          auto body = [&](auto&&... supplied) -> R {
            if constexpr (with_cx)
              return guarded(F, cx, supplied..., a...);
            else
              return guarded(F, supplied..., a...);
          };
          return with_supplied<R, SuppliedTuple, 0>(cx, body);
        }
      },
      args);
  return finish(L, result);
}

template <auto F>
int function_entry(lua_State* L) {
  int n = run_function<F>(L);
  if (n < 0) return lua_error(L);
  return n;
}

struct RunningGuard {
  MethodSlot* slot;
  ~RunningGuard() {
    if (slot) slot->running = false;
  }
};

template <auto F, bool Exclusive>
int run_method(lua_State* L) {
  using S = Sig<decltype(F)>;
  using P = typename S::Params;
  using SelfRef = std::tuple_element_t<0, P>;
  using T = std::remove_cvref_t<SelfRef>;
  static_assert(std::is_lvalue_reference_v<SelfRef>, "self must be a reference");
  static_assert(Exclusive != std::is_const_v<std::remove_reference_t<SelfRef>>,
                "shared methods take const T&, exclusive methods T&");
  using Rest0 = typename tail<P>::type;
  constexpr bool with_cx = starts_with_context<Rest0>();
  using ArgTuple =
      typename decay_tuple<std::conditional_t<with_cx, typename tail<Rest0>::type, Rest0>>::type;

  auto* slot = static_cast<MethodSlot*>(lua_touserdata(L, lua_upvalueindex(2)));
  if (Exclusive && slot->running) return raise(L, Failure("mutable callback called recursively"));
  if (lua_gettop(L) == 0)
    return raise_self(L, *slot, conversion_cause("missing argument", "userdata", ""));

  ArgTuple args{};
  int bad = 0;
  std::string cause;
  convert_all(L, 2, args, bad, cause, std::make_index_sequence<std::tuple_size_v<ArgTuple>>{});

  Cell<T>* cell = nullptr;
  if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
    if (lua_rawequal(L, -1, lua_upvalueindex(1)))
      cell = static_cast<Cell<T>*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
  }
  if (!cell) return raise_self(L, *slot, "userdata is not expected type");
  if (!cell->header.alive) return raise_self(L, *slot, "userdata has been destructed");
  if (Exclusive ? !cell->header.borrows.is_free() : !cell->header.borrows.can_share())
    return raise_self(L, *slot,
                      Exclusive ? "error mutably borrowing userdata" : "error borrowing userdata");
  if (bad != 0) return raise_arg(L, slot->type_name, slot->method_name, bad, cause);

  auto result = [&] {
    if (Exclusive)
      cell->header.borrows.try_exclusive();
    else
      cell->header.borrows.try_share();
    Borrow<Exclusive> borrow(cell->header.borrows);
    if (Exclusive) slot->running = true;
    RunningGuard running{Exclusive ? slot : nullptr};
    Context cx(L, slot->type_name, slot->method_name);
    return std::apply(
        [&](auto&... a) {
          if constexpr (with_cx)
            return guarded(F, cell->value, cx, a...);
          else
            return guarded(F, cell->value, a...);
        },
        args);
  }();
  return finish(L, result);
}

template <auto F, bool Exclusive>
int method_entry(lua_State* L) {
  int n = run_method<F, Exclusive>(L);
  if (n < 0) return lua_error(L);
  return n;
}

template <class T>
int gc_entry(lua_State* L) {
  // Only a userdata of this very metatable is destroyed: debug.getmetatable could hand the
  // finaliser anything.
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return 0;
  bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
  lua_pop(L, 1);
  if (!ours) return 0;
  auto* cell = static_cast<Cell<T>*>(lua_touserdata(L, 1));
  // A borrowed handle is on a running call's stack, so only a direct call gets here.
  if (!cell->header.alive || !cell->header.borrows.is_free()) return 0;
  cell->header.alive = false;
  std::destroy_at(&cell->value);
  return 0;
}

// A function pushed as a C closure whose upvalue 1 is its name (a light pointer).
void push_named_function(lua_State* L, const char* name, lua_CFunction fn);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Values by kind, for bodies that read or push more than their declared arguments and results

// Converts the value at `index` as an argument of kind T (see the kinds above); on failure the
// conversion cause, e.g. "error converting Lua nil to String (expected string or number)".
template <class T>
std::expected<T, std::string> convert(lua_State* L, int index) {
  T out{};
  std::string cause;
  if (!detail::convert_arg(L, index, out, cause)) return std::unexpected(std::move(cause));
  return out;
}
// Pushes a value of any result kind; the number of values pushed. The caller makes room.
template <class T>
int push(lua_State* L, T&& value) {
  return detail::push_value(L, std::forward<T>(value));
}

// ---------------------------------------------------------------------------------------------
// Declaring functions and types

// The lua_CFunction of a module function or plain host function.
template <auto F>
inline constexpr lua_CFunction function = &detail::function_entry<F>;

template <class T>
struct MethodDef : detail::MethodDefBase {};

template <auto F>
auto shared_method(const char* name) {
  using T = std::remove_cvref_t<std::tuple_element_t<0, typename detail::Sig<decltype(F)>::Params>>;
  return MethodDef<T>{{name, &detail::method_entry<F, false>, false}};
}
template <auto F>
auto exclusive_method(const char* name) {
  using T = std::remove_cvref_t<std::tuple_element_t<0, typename detail::Sig<decltype(F)>::Params>>;
  return MethodDef<T>{{name, &detail::method_entry<F, true>, true}};
}

// A userdata type: its short name and its methods in order. Define one per type with static
// storage duration; its address identifies the type in every Lua state.
template <class T>
class UserType {
 public:
  UserType(const char* name, std::initializer_list<MethodDef<T>> methods) {
    base_.name = name;
    base_.gc = &detail::gc_entry<T>;
    for (const auto& m : methods) base_.methods.push_back(m);
  }
  UserType(const UserType&) = delete;
  UserType& operator=(const UserType&) = delete;
  const detail::UserTypeBase& base() const { return base_; }

 private:
  detail::UserTypeBase base_;
};

// The handle value behind a userdata of this type, or null (another value, or destroyed). For
// bodies that take another handle as a lua::Value argument; no borrow is taken.
template <class T>
T* to_handle(lua_State* L, int index, const UserType<T>& type) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  detail::push_metatable(L, type.base());
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  if (!same) return nullptr;
  auto* cell = static_cast<detail::Cell<T>*>(lua_touserdata(L, index));
  return cell->header.alive ? &cell->value : nullptr;
}

}  // namespace ostrafel::lua
