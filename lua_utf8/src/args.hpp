// How a call of a module function reaches its body and comes back: argument conversion by kind,
// the texts of conversion causes and argument errors, and the trampoline that raises a failure
// only after the body's C++ objects are gone. Every function of the module is written on these.
#pragma once
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "lua/binding.hpp"
#include "utf8.hpp"

namespace lua_utf8 {

// A failure of a module function, carried as a value until the trampoline raises it as the
// binding layer's error object.
using Failure = ostrafel::lua::Failure;
template <class T>
using Outcome = std::expected<T, Failure>;
// What a body returns: the number of results it pushed.
using Pushed = Outcome<int>;

inline std::unexpected<Failure> failed(std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message)));
}

// The binding layer's texts: the stack error, "error converting Lua <type> to <target>
// (<detail>)", and the position report of ill-formed UTF-8.
using ostrafel::lua::conversion_cause;
using ostrafel::lua::kStackError;
using ostrafel::lua::utf8_error;
// Whether x is exactly a signed 64-bit integer (negative zero excluded).
inline bool is_integral_number(double x) { return ostrafel::lua::is_integer_number(x); }

// "runtime error: <message>"
std::string runtime_text(std::string_view message);
// "bad argument #k: <cause>" (conversion failures of the call layer name no function)
std::string conversion_arg_text(int position, std::string_view cause);

std::unexpected<Failure> runtime_error(std::string_view message);
// "bad argument #k to `name`: runtime error: <message>"
std::unexpected<Failure> arg_error(std::string_view function, int position,
                                   std::string_view message);

// The Lua type name of the value at idx as the module's texts show it: the binding layer's name,
// except "error" for an error object and "other" for FFI data.
std::string_view value_type_name(lua_State* L, int idx);
// Truncation toward zero when x lies in [-2^63, 2^63).
inline std::optional<std::int64_t> number_to_i64(double x) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}
// The shortest decimal text that reads back as x, without exponent ("NaN", "inf", "-inf", "-0").
std::string format_number(double x);

// Conversions by argument kind. On failure the error is the conversion cause alone; the
// arg_* helpers below wrap it as the call layer reports it.
std::expected<std::int64_t, std::string> to_integer(lua_State* L, int idx);
// A number becomes its Lua string form in the argument's stack slot, which keeps the bytes alive
// until the call returns.
std::expected<std::string_view, std::string> to_byte_string(lua_State* L, int idx);
std::expected<std::string_view, std::string> to_text_string(lua_State* L, int idx);

// The call layer's failure for argument idx, made from the conversion that failed.
std::unexpected<Failure> integer_arg_failure(lua_State* L, int idx);
std::unexpected<Failure> byte_string_arg_failure(lua_State* L, int idx);

// The common cases inline: a plain number, a string.
// A nonzero lua_tonumber is a number or a numeric string: one call of the C API in the common
// case, which is most of the cost of a short call.
[[gnu::always_inline]] inline Outcome<std::int64_t> arg_integer(lua_State* L, int idx) {
  const lua_Number x = lua_tonumber(L, idx);
  if (x != 0)
    if (auto v = number_to_i64(x)) return *v;
  auto v = to_integer(L, idx);
  if (v) return *v;
  return integer_arg_failure(L, idx);
}
[[gnu::always_inline]] inline Outcome<std::optional<std::int64_t>> arg_opt_integer(lua_State* L,
                                                                                   int idx) {
  const lua_Number x = lua_tonumber(L, idx);
  if (x != 0)
    if (auto v = number_to_i64(x)) return std::optional<std::int64_t>(*v);
  if (lua_isnoneornil(L, idx)) return std::optional<std::int64_t>();
  auto v = to_integer(L, idx);
  if (v) return std::optional<std::int64_t>(*v);
  return integer_arg_failure(L, idx);
}
// lua_tolstring gives the bytes of a string, and of a number its Lua string form in the
// argument's own slot; any other value gives null.
inline Outcome<std::string_view> arg_byte_string(lua_State* L, int idx) {
  std::size_t len = 0;
  if (const char* s = lua_tolstring(L, idx, &len)) return std::string_view(s, len);
  return byte_string_arg_failure(L, idx);
}
// The (s [, i [, j]]) head that several functions share: a byte string and two optional positions.
struct StringRangeArgs {
  std::string_view s;
  std::optional<std::int64_t> i;
  std::optional<std::int64_t> j;
};
[[gnu::always_inline]] inline Outcome<StringRangeArgs> arg_string_range(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto i = arg_opt_integer(L, 2);
  if (!i) return std::unexpected(i.error());
  auto j = arg_opt_integer(L, 3);
  if (!j) return std::unexpected(j.error());
  return StringRangeArgs{*s, *i, *j};
}
Outcome<std::optional<std::string_view>> arg_opt_byte_string(lua_State* L, int idx);

// Text strings (well-formed UTF-8). The common case is inline, so that the bytes stay in
// registers; the failure re-reads the argument to say what is wrong with it.
std::unexpected<Failure> text_string_arg_failure(lua_State* L, int idx);
inline Outcome<std::string_view> arg_text_string(lua_State* L, int idx) {
  std::size_t len = 0;
  if (const char* s = lua_tolstring(L, idx, &len)) {
    const std::string_view bytes(s, len);
    if (utf8_valid_prefix(bytes) == len) return bytes;
  }
  return text_string_arg_failure(L, idx);
}
// Whether the subject string at idx is well-formed; the last long one found so is remembered in
// the calling function's first upvalue, so that a subject searched again and again is
// validated once. Only for functions opened with that upvalue.
bool subject_is_valid(lua_State* L, int idx, std::string_view bytes);
// The subject of find, match and gsub, a text string.
inline Outcome<std::string_view> arg_subject_text(lua_State* L, int idx) {
  std::size_t len = 0;
  if (const char* s = lua_tolstring(L, idx, &len)) {
    const std::string_view bytes(s, len);
    if (subject_is_valid(L, idx, bytes)) return bytes;
  }
  return text_string_arg_failure(L, idx);
}
enum class Flag : std::uint8_t { Absent, False, True };
Flag arg_flag(lua_State* L, int idx);
inline bool flag_set(Flag f) { return f == Flag::True; }

// Whether the stack has room for n results (and one more), making it if it can.
bool room_for_results(lua_State* L, std::uint64_t n);
// The same, with the stack error when there is none.
Outcome<void> reserve_results(lua_State* L, std::uint64_t n);

// The error object of a failure pushed onto the stack, ready for lua_error.
void push_failure(lua_State* L, const Failure& failure);
// Calls the function below nargs arguments in protected mode, leaving nresults results; a
// failure keeps the callback's message and traceback, to be raised again as a nested failure.
Outcome<void> call_protected(lua_State* L, int nargs, int nresults);

using Body = Pushed (*)(lua_State* L);

// The native function of a body: the body pushes its results and returns their count, or
// returns a failure; the failure is raised after the body's locals are destroyed.
// A C++ exception from a body (an allocation that fails) becomes its failure; Lua's own errors
// are no std::exception and pass through untouched.
template <Body B>
Pushed run_body(lua_State* L) {
  return ostrafel::lua::guarded(B, L);
}

template <Body B>
int lua_entry(lua_State* L) {
  {
    Pushed pushed = run_body<B>(L);
    if (pushed) return *pushed;
    push_failure(L, pushed.error());
  }
  return lua_error(L);
}

}  // namespace lua_utf8
