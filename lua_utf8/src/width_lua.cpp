// width, widthindex and widthlimit as module functions.
#include <string>

#include "args.hpp"
#include "unicode_functions.hpp"
#include "utf8.hpp"
#include "width.hpp"

namespace lua_utf8 {
namespace {

constexpr const char* kMalformed = "invalid UTF-8 codepoint";

// Every integer result is pushed as a Lua number, which is a double.
void push_integer(lua_State* L, std::int64_t v) { lua_pushnumber(L, static_cast<double>(v)); }

Outcome<void> check_range(std::string_view function, int position, std::uint64_t i, std::uint64_t j,
                          std::uint64_t len) {
  // i is 0 when given as 0 or when a negative position reaches before the start. i may be len + 1,
  // an empty tail, and j may be 0. position names the argument for i, and position + 1 names the
  // one for j.
  if (i == 0 || i > len + 1) return arg_error(function, position, "initial position out of bounds");
  if (j > len) return arg_error(function, position + 1, "final position out of bounds");
  return {};
}

// An optional integer of width: a failed conversion is raised as its cause alone.
Outcome<std::int64_t> width_option(lua_State* L, int idx, std::int64_t fallback) {
  // An index above the stack top and an explicit nil both take the fallback.
  if (idx > lua_gettop(L) || lua_isnil(L, idx)) return fallback;
  auto v = to_integer(L, idx);
  if (!v) return failed(v.error());
  return *v;
}

Pushed width_body(lua_State* L) {
  if (lua_gettop(L) == 0) return runtime_error("expected string or integer");
  const int type = lua_type(L, 1);
  // Only a number with an integral value is read as a code point. Any other number falls through
  // to the type error below, which reports it as a number.
  if (type == LUA_TNUMBER && is_integral_number(lua_tonumber(L, 1))) {
    const auto c = static_cast<std::int64_t>(lua_tonumber(L, 1));
    // For a code point, arguments 2 and 3 are the ambiguous and invisible widths. For a string,
    // arguments 2 and 3 are the range, and the widths move to 4 and 5.
    auto a = width_option(L, 2, 1);
    if (!a) return std::unexpected(a.error());
    auto d = width_option(L, 3, 0);
    if (!d) return std::unexpected(d.error());
    push_integer(L, char_width(c, WidthRule{*a, *d}));
    return 1;
  }
  if (type != LUA_TSTRING) {
    return runtime_error(std::string("number/string expected, got ") +
                         std::string(type == LUA_TNUMBER ? "number" : value_type_name(L, 1)));
  }
  std::size_t n = 0;
  const char* bytes = lua_tolstring(L, 1, &n);
  const std::string_view s(bytes, n);
  auto i = width_option(L, 2, 1);
  if (!i) return std::unexpected(i.error());
  auto j = width_option(L, 3, static_cast<std::int64_t>(n));
  if (!j) return std::unexpected(j.error());
  auto a = width_option(L, 4, 1);
  if (!a) return std::unexpected(a.error());
  auto d = width_option(L, 5, 0);
  if (!d) return std::unexpected(d.error());
  // The 1-based positions become the 0-based range [from - 1, to). For example, i = 2 and j = -1
  // on "abc" give from 2 and to 3, so the bytes covered are [1, 3).
  const std::uint64_t from = relative_position(*i, n);
  const std::uint64_t to = relative_position(*j, n);
  if (auto ok = check_range("width", 2, from, to, n); !ok) return std::unexpected(ok.error());
  const WidthOutcome sum = range_width(s, from - 1, to, WidthRule{*a, *d});
  // The failure offset is dropped here, and only the fixed message is raised.
  if (!sum) return runtime_error(kMalformed);
  push_integer(L, *sum);
  return 1;
}

struct RangeArgs {
  std::string_view s;
  std::int64_t target;  // location or limit
  std::uint64_t i, j;
  WidthRule rule;
};

Outcome<RangeArgs> range_args(lua_State* L, std::string_view function) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto target = arg_integer(L, 2);
  if (!target) return std::unexpected(target.error());
  // Arguments 3 to 6 are i, j, the ambiguous width and the invisible width, and each is optional.
  std::optional<std::int64_t> opt[4];
  for (int k = 0; k < 4; ++k) {
    auto v = arg_opt_integer(L, 3 + k);
    if (!v) return std::unexpected(v.error());
    opt[k] = *v;
  }
  const std::uint64_t len = s->size();
  RangeArgs r{*s, *target, relative_position(opt[0].value_or(1), len),
              relative_position(opt[1].value_or(static_cast<std::int64_t>(len)), len),
              WidthRule{opt[2].value_or(1), opt[3].value_or(0)}};
  // A bad i is reported as argument 3 and a bad j as argument 4.
  if (auto ok = check_range(function, 3, r.i, r.j, len); !ok) return std::unexpected(ok.error());
  return r;
}

Pushed widthindex_body(lua_State* L) {
  auto args = range_args(L, "widthindex");
  if (!args) return std::unexpected(args.error());
  // An empty range answers 0 alone, without decoding anything.
  if (args->i > args->j) {
    push_integer(L, 0);
    return 1;
  }
  auto found = width_index(args->s, args->i - 1, args->j, args->target, args->rule);
  if (!found) return runtime_error(kMalformed);
  push_integer(L, found->index);
  // When location lies beyond the range, only the character count is returned. Otherwise the
  // column within that character and its width follow it.
  if (!found->found) return 1;
  push_integer(L, found->column);
  push_integer(L, found->width);
  return 3;
}

Pushed widthlimit_body(lua_State* L) {
  auto args = range_args(L, "widthlimit");
  if (!args) return std::unexpected(args.error());
  if (args->i > args->j) {
    // This matches what width_limit returns when nothing fits: i - 1 going forward and j + 1 going
    // back, with the budget unchanged.
    const std::uint64_t p = args->target < 0 ? args->j + 1 : args->i - 1;
    push_integer(L, static_cast<std::int64_t>(p));
    push_integer(L, args->target);
    return 2;
  }
  auto fit = width_limit(args->s, args->i - 1, args->j, args->target, args->rule);
  if (!fit) return runtime_error(kMalformed);
  push_integer(L, fit->position);
  push_integer(L, fit->remaining);
  return 2;
}

}  // namespace

// Each exported function passes its body to lua_entry as a template argument.
int utf8_width(lua_State* L) { return lua_entry<width_body>(L); }
int utf8_widthindex(lua_State* L) { return lua_entry<widthindex_body>(L); }
int utf8_widthlimit(lua_State* L) { return lua_entry<widthlimit_body>(L); }

}  // namespace lua_utf8
