/*
 * Converts arguments and builds error texts for the module's functions. Each to_* conversion
 * returns only the cause, such as "error converting Lua table to i64 (...)". The *_arg_failure
 * helpers wrap that cause as a Failure with the argument's position, and lua_entry raises it
 * later. format_number gives numbers a positional text, and subject_is_valid lets a long subject
 * be validated once across calls through the calling function's first upvalue.
 */
#include "args.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "utf8.hpp"

namespace lua_utf8 {

std::string runtime_text(std::string_view message) {
  return fmt::format("runtime error: {}", message);
}

std::string conversion_arg_text(int position, std::string_view cause) {
  return ostrafel::lua::arg_error_text(position, "", cause);
}

std::unexpected<Failure> runtime_error(std::string_view message) {
  return failed(runtime_text(message));
}

std::unexpected<Failure> arg_error(std::string_view function, int position,
                                   std::string_view message) {
  return failed(ostrafel::lua::arg_error_text(position, function, runtime_text(message)));
}

// Example: 0.00125 becomes "1.25e-03" in scientific form, so the digits are "125" and point is -2,
// giving "0." + "00" + "125". 1.5e20 lies outside the int64 range, so it is not integral and
// becomes "1.5e+20". Its digits "15" with point 21 take 19 trailing zeros.
std::string format_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  // Integral values print with no fractional part and no exponent, through the int64 cast.
  if (is_integral_number(x)) return fmt::format("{}", static_cast<std::int64_t>(x));
  char buf[64];
  // The shortest round-trip digits and their exponent, written out positionally.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // std::from_chars does not accept a leading '+', so it is skipped before parsing the exponent.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  const long point = 1L + exponent;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view value_type_name(lua_State* L, int idx) {
  // Error objects are userdata, so they must be picked out before the plain type name would say
  // "userdata".
  if (lua_type(L, idx) == LUA_TUSERDATA && ostrafel::lua::to_error_object(L, idx)) return "error";
  const std::string_view name = ostrafel::lua::type_name(L, idx);
  return name == "cdata" ? "other" : name;
}

namespace {
constexpr std::string_view kNotNumber = "expected number or string coercible to number";
}

std::expected<std::int64_t, std::string> to_integer(lua_State* L, int idx) {
  const int type = lua_type(L, idx);
  // Numeric strings such as "12" are accepted like numbers; any other type fails with kNotNumber.
  if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, idx))) {
    const double x = lua_tonumber(L, idx);
    // A fractional value is truncated toward zero, not rejected; only values outside [-2^63, 2^63)
    // give "out of range".
    if (auto v = number_to_i64(x)) return *v;
    return std::unexpected(conversion_cause(value_type_name(L, idx), "i64", "out of range"));
  }
  return std::unexpected(conversion_cause(value_type_name(L, idx), "i64", kNotNumber));
}

std::expected<std::string_view, std::string> to_byte_string(lua_State* L, int idx) {
  const int type = lua_type(L, idx);
  std::size_t len = 0;
  if (type == LUA_TSTRING) {
    const char* s = lua_tolstring(L, idx, &len);
    return std::string_view(s, len);
  }
  if (type == LUA_TNUMBER) {
    // Converts the argument's own stack slot, never the caller's variable.
    const char* s = lua_tolstring(L, idx, &len);
    return std::string_view(s, len);
  }
  return std::unexpected(
      conversion_cause(value_type_name(L, idx), "string", "expected string or number"));
}

namespace {
// Subjects shorter than this are validated again on every call; only longer ones are worth
// remembering.
constexpr std::size_t kRememberFrom = 4096;
}  // namespace

std::expected<std::string_view, std::string> to_text_string(lua_State* L, int idx) {
  // lua_tolstring reads a string, and a number as its Lua string form in the argument's own
  // slot; any other value gives null.
  std::size_t len = 0;
  const char* s = lua_tolstring(L, idx, &len);
  if (!s)
    return std::unexpected(
        conversion_cause(value_type_name(L, idx), "String", "expected string or number"));
  const std::string_view bytes(s, len);
  if (auto detail = utf8_error(bytes))
    return std::unexpected(conversion_cause("string", "String", *detail));
  return bytes;
}

// Precondition: the conversion at idx must fail, because error() of a successful result cannot be
// read. Callers use it only after their fast path has failed.
std::unexpected<Failure> text_string_arg_failure(lua_State* L, int idx) {
  return failed(conversion_arg_text(idx, to_text_string(L, idx).error()));
}

bool subject_is_valid(lua_State* L, int idx, std::string_view bytes) {
  // The upvalue holds the string, and so keeps its address alive: equal means the same bytes.
  const bool long_text = bytes.size() >= kRememberFrom;
  if (long_text && lua_rawequal(L, lua_upvalueindex(1), idx)) return true;
  if (utf8_valid_prefix(bytes) != bytes.size()) return false;
  // If the stack cannot grow, the subject is still reported valid and is just not remembered.
  if (long_text && lua_checkstack(L, 1)) {
    lua_pushvalue(L, idx);
    lua_replace(L, lua_upvalueindex(1));
  }
  return true;
}

std::unexpected<Failure> integer_arg_failure(lua_State* L, int idx) {
  return failed(conversion_arg_text(idx, to_integer(L, idx).error()));
}

std::unexpected<Failure> byte_string_arg_failure(lua_State* L, int idx) {
  return failed(conversion_arg_text(idx, to_byte_string(L, idx).error()));
}

Outcome<std::optional<std::string_view>> arg_opt_byte_string(lua_State* L, int idx) {
  if (lua_isnoneornil(L, idx)) return std::optional<std::string_view>();
  auto v = to_byte_string(L, idx);
  if (!v) return failed(conversion_arg_text(idx, v.error()));
  return std::optional<std::string_view>(*v);
}

Flag arg_flag(lua_State* L, int idx) {
  if (lua_isnoneornil(L, idx)) return Flag::Absent;
  // Only boolean false counts as False; any other present value, including 0 or "", is True.
  if (lua_type(L, idx) == LUA_TBOOLEAN && !lua_toboolean(L, idx)) return Flag::False;
  return Flag::True;
}

bool room_for_results(lua_State* L, std::uint64_t n) {
  // The cap keeps the int cast from overflowing. The extra slot leaves room for one more value
  // beyond the n results.
  return n < 1000000 && lua_checkstack(L, static_cast<int>(n) + 1);
}

Outcome<void> reserve_results(lua_State* L, std::uint64_t n) {
  if (!room_for_results(L, n)) return failed(std::string(kStackError));
  return {};
}

}  // namespace lua_utf8

namespace lua_utf8 {

void push_failure(lua_State* L, const Failure& failure) {
  ostrafel::lua::push_error_object(L, failure);
}

Outcome<void> call_protected(lua_State* L, int nargs, int nresults) {
  // The protected call and its failure, which carries the callback's message and traceback, come
  // from the binding Context. Here that Context is built with both of its other arguments null.
  return ostrafel::lua::Context(L, nullptr, nullptr).call(nargs, nresults);
}

}  // namespace lua_utf8
