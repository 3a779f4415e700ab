// lower, upper, title, fold and ncasecmp as module functions.
#include <string>

#include "args.hpp"
#include "case.hpp"
#include "unicode_functions.hpp"
#include "utf8.hpp"

namespace lua_utf8 {
namespace {

// The argument may be a code point or a string. A number must be a whole number. Values outside 0
// to 0x10FFFF, or in the surrogate range 0xD800 to 0xDFFF, are returned unchanged instead of being
// mapped. A string must be well-formed UTF-8 before any mapping, because the mapping code decodes
// it without checks.
template <CaseMapping M>
Pushed map_body(lua_State* L) {
  const int type = lua_type(L, 1);
  if (type == LUA_TNUMBER) {
    const double x = lua_tonumber(L, 1);
    if (!is_integral_number(x)) return runtime_error("number/string expected, got number");
    const auto c = static_cast<std::int64_t>(x);
    if (c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
      lua_pushnumber(L, map_case(M, static_cast<char32_t>(c)));
    } else {
      lua_pushvalue(L, 1);
    }
    return 1;
  }
  if (type == LUA_TSTRING) {
    std::size_t n = 0;
    const char* bytes = lua_tolstring(L, 1, &n);
    const std::string_view text(bytes, n);
    if (!utf8_is_valid(text)) return runtime_error("invalid UTF-8 code");
    // Short strings are mapped on the stack, saving an allocation per call.
    char small[512];
    // map_case_into gives up as soon as fewer than four bytes of room remain, so the stack buffer
    // is tried only when the text plus four fits. If a mapping lengthens characters and overflows
    // it, nothing is returned and map_case maps the whole text again on the heap.
    if (text.size() + 4 <= sizeof small) {
      if (auto n = map_case_into(M, text, small, sizeof small)) {
        lua_pushlstring(L, small, *n);
        return 1;
      }
    }
    const std::string out = map_case(M, text);
    lua_pushlstring(L, out.data(), out.size());
    return 1;
  }
  return runtime_error(std::string("number/string expected, got ") +
                       std::string(value_type_name(L, 1)));
}

// Both arguments are validated before comparing, since caseless_compare requires well-formed
// UTF-8. The result, -1, 0 or 1, is pushed as a Lua number.
Pushed ncasecmp_body(lua_State* L) {
  auto a = arg_byte_string(L, 1);
  if (!a) return std::unexpected(a.error());
  auto b = arg_byte_string(L, 2);
  if (!b) return std::unexpected(b.error());
  if (!utf8_is_valid(*a) || !utf8_is_valid(*b)) return runtime_error("invalid UTF-8 code");
  lua_pushnumber(L, caseless_compare(*a, *b));
  return 1;
}

}  // namespace

int utf8_lower(lua_State* L) { return lua_entry<map_body<CaseMapping::Lower>>(L); }
int utf8_upper(lua_State* L) { return lua_entry<map_body<CaseMapping::Upper>>(L); }
int utf8_title(lua_State* L) { return lua_entry<map_body<CaseMapping::Title>>(L); }
int utf8_fold(lua_State* L) { return lua_entry<map_body<CaseMapping::Fold>>(L); }
int utf8_ncasecmp(lua_State* L) { return lua_entry<ncasecmp_body>(L); }

}  // namespace lua_utf8
