// isnfc, normalize_nfc and grapheme_indices as module functions.
#include <string>

#include "args.hpp"
#include "grapheme.hpp"
#include "normalize.hpp"
#include "unicode_functions.hpp"
#include "utf8.hpp"

namespace lua_utf8 {
namespace {

// The bodies first fix the stack at their declared arguments: converting a number to a string
// pushes a copy, which must not take the place of a missing later argument.

constexpr const char* kNotText = "string is not valid UTF-8";

// Pushes the Lua string that argument idx stands for (itself, or the string form of a number).
void push_subject(lua_State* L, int idx, std::string_view converted) {
  if (lua_type(L, idx) == LUA_TSTRING) {
    lua_pushvalue(L, idx);
  } else {
    lua_pushlstring(L, converted.data(), converted.size());
  }
}

Pushed isnfc_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  const std::optional<bool> nfc = utf8_is_nfc(*s);
  if (!nfc) return runtime_error(kNotText);
  lua_pushboolean(L, *nfc);
  return 1;
}

Pushed normalize_nfc_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  const std::optional<NfcResult> nfc = utf8_to_nfc(*s);
  if (!nfc) return runtime_error(kNotText);
  if (nfc->unchanged) {
    push_subject(L, 1, *s);
  } else {
    lua_pushlstring(L, nfc->nfc.data(), nfc->nfc.size());
  }
  lua_pushboolean(L, nfc->unchanged);
  return 2;
}

struct GraphemeIndicesState {
  std::uint64_t next;
  std::uint64_t end;
};

Pushed grapheme_step_body(lua_State* L) {
  auto* st = static_cast<GraphemeIndicesState*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::size_t n = 0;
  const char* bytes = lua_tolstring(L, lua_upvalueindex(2), &n);
  if (st->next >= st->end || st->next >= n) {
    lua_pushnil(L);
    return 1;
  }
  const std::uint64_t start = st->next;
  st->next = grapheme_cluster_end(std::string_view(bytes, n), start);
  lua_pushnumber(L, static_cast<double>(start + 1));
  lua_pushnumber(L, static_cast<double>(st->next));
  return 2;
}

Pushed grapheme_indices_body(lua_State* L) {
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i_arg, j_arg] = *args;
  if (!utf8_is_valid(s)) return runtime_error("invalid UTF-8 code");
  const std::uint64_t len = s.size();
  const std::uint64_t i = i_arg.has_value() ? relative_position(*i_arg, len) : 1;
  const std::uint64_t j = j_arg.has_value() ? relative_position(*j_arg, len) : len;
  if (i == 0) return arg_error("grapheme_indices", 2, "out of range");
  if (j > len) return arg_error("grapheme_indices", 3, "out of range");
  // A start inside a character would begin a cluster with a continuation byte.
  if (i - 1 < j && is_continuation(static_cast<unsigned char>(s[i - 1]))) {
    return arg_error("grapheme_indices", 2, "out of range");
  }
  auto* st = static_cast<GraphemeIndicesState*>(lua_newuserdata(L, sizeof(GraphemeIndicesState)));
  *st = GraphemeIndicesState{i - 1, j};
  push_subject(L, 1, s);
  lua_pushcclosure(L, lua_entry<grapheme_step_body>, 2);
  return 1;
}

}  // namespace

int utf8_isnfc(lua_State* L) { return lua_entry<isnfc_body>(L); }
int utf8_normalize_nfc(lua_State* L) { return lua_entry<normalize_nfc_body>(L); }
int utf8_grapheme_indices(lua_State* L) { return lua_entry<grapheme_indices_body>(L); }

}  // namespace lua_utf8
