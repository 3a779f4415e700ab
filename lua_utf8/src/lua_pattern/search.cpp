// find, match and gmatch.
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "args.hpp"
#include "functions.hpp"
#include "lua_pattern/lua_values.hpp"
#include "lua_pattern/matching.hpp"
#include "lua_pattern/pattern.hpp"
#include "utf8.hpp"

namespace lua_utf8 {
namespace {

using namespace pattern;

// init in characters (0 as 1, negative from the end) as a start position; nothing when init
// lies beyond the end plus one character.
std::optional<SubjectPos> find_start_position(std::string_view s, std::int64_t init) {
  if (init == 0) init = 1;
  if (init > 0) {
    SubjectPos p;
    for (std::uint64_t k = static_cast<std::uint64_t>(init) - 1; k > 0; --k) {
      if (p.byte >= s.size()) return std::nullopt;
      p.byte = next_boundary(s, p.byte);
      ++p.chr;
    }
    return p;
  }
  std::uint64_t b = s.size();
  walk_backward(s, b, magnitude(init));
  return SubjectPos{b, count_chars(s, 0, b)};
}

// The parsed form of the last short pattern that find or match took on this thread: a user
// interface asks the same few patterns again and again, and parsing one costs more than an
// anchored match. Longer patterns are parsed each time, so the cache never holds much.
constexpr std::size_t kCachedPatternBytes = 256;

struct CachedPattern {
  std::string text;
  LuaPattern pattern;
  bool filled = false;
};

// The first match of the pattern text from start, the pattern parsed or taken from the cache.
// Neither find nor match runs Lua code while it matches, so nothing replaces the cached pattern
// meanwhile.
std::expected<std::optional<MatchResult>, PatternError> find_pattern(std::string_view s,
                                                                     std::string_view text,
                                                                     SubjectPos start) {
  if (text.size() > kCachedPatternBytes) {
    auto parsed = lua_pattern_parse(text, false);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return lua_pattern_find(s, *parsed, start, false);
  }
  thread_local CachedPattern cache;
  if (!cache.filled || cache.text != text) {
    auto parsed = lua_pattern_parse(text, false);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    cache.filled = false;  // until both parts are in: the copy of the text may fail
    cache.text.assign(text);
    cache.pattern = std::move(*parsed);
    cache.filled = true;
  }
  return lua_pattern_find(s, cache.pattern, start, false);
}

struct SearchArgs {
  std::string_view s;
  std::string_view pattern;
  std::optional<SubjectPos> start;
};

// Inline, so that the arguments reach the body in registers rather than through memory.
[[gnu::always_inline]] inline Outcome<SearchArgs> search_args(lua_State* L) {
  auto s = arg_subject_text(L, 1);
  if (!s) return std::unexpected(s.error());
  auto pat = arg_text_string(L, 2);
  if (!pat) return std::unexpected(pat.error());
  auto init = arg_opt_integer(L, 3);
  if (!init) return std::unexpected(init.error());
  return SearchArgs{*s, *pat, find_start_position(*s, init->value_or(1))};
}

Pushed find_body(lua_State* L) {
  auto args = search_args(L);
  if (!args) return std::unexpected(args.error());
  const bool plain = flag_set(arg_flag(L, 4));
  if (!args->start) {
    lua_pushnil(L);
    return 1;
  }
  const SubjectPos start = *args->start;
  const std::string_view s = args->s;
  if (plain) {
    const void* hit = memmem(s.data() + start.byte, s.size() - start.byte, args->pattern.data(),
                             args->pattern.size());
    if (!hit) {
      lua_pushnil(L);
      return 1;
    }
    const auto at = static_cast<std::uint64_t>(static_cast<const char*>(hit) - s.data());
    const std::uint64_t k = start.chr + count_chars(s, start.byte, at);
    const std::uint64_t m = count_chars(args->pattern, 0, args->pattern.size());
    lua_pushnumber(L, static_cast<double>(k + 1));
    lua_pushnumber(L, static_cast<double>(k + m));
    return 2;
  }
  auto found = find_pattern(s, args->pattern, start);
  if (!found) return pattern_failure(found.error());
  const std::optional<MatchResult>& m = *found;
  if (!m) {
    lua_pushnil(L);
    return 1;
  }
  if (auto room = reserve_results(L, m->captures.size() + 2); !room)
    return std::unexpected(room.error());
  lua_pushnumber(L, static_cast<double>(m->start.chr + 1));
  lua_pushnumber(L, static_cast<double>(m->end.chr));
  for (const Capture& c : m->captures) push_capture_value(L, s, c);
  return static_cast<int>(m->captures.size() + 2);
}

Pushed match_body(lua_State* L) {
  auto args = search_args(L);
  if (!args) return std::unexpected(args.error());
  if (!args->start) {
    lua_pushnil(L);
    return 1;
  }
  auto found = find_pattern(args->s, args->pattern, *args->start);
  if (!found) return pattern_failure(found.error());
  const std::optional<MatchResult>& m = *found;
  if (!m) {
    lua_pushnil(L);
    return 1;
  }
  return push_match_values(L, args->s, *m);
}

// The state of one gmatch iterator, owned by a userdata upvalue of the iterator closure.
struct GmatchState {
  std::string subject;
  LuaPattern pattern;
  MatchIterator matches;
  bool in_use = false;
};

constexpr const char* kGmatchMeta = "lua_utf8.gmatch_state";

int gmatch_state_gc(lua_State* L) {
  auto* st = static_cast<GmatchState*>(lua_touserdata(L, 1));
  st->~GmatchState();
  return 0;
}

Pushed gmatch_step_body(lua_State* L) {
  auto* st = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (st->in_use) return failed("mutable callback called recursively");
  st->in_use = true;
  auto m = next_match(st->matches);
  st->in_use = false;
  if (!m) {
    lua_pushnil(L);
    return 1;
  }
  return push_match_values(L, st->subject, *m);
}

Pushed gmatch_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto pat_text = arg_byte_string(L, 2);
  if (!pat_text) return std::unexpected(pat_text.error());
  if (!utf8_is_valid(*s) || !utf8_is_valid(*pat_text)) return runtime_error("invalid UTF-8 code");
  auto pat = lua_pattern_parse(*pat_text, true);
  if (!pat) return pattern_failure(pat.error());
  if (luaL_newmetatable(L, kGmatchMeta)) {
    lua_pushcfunction(L, gmatch_state_gc);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  void* mem = lua_newuserdata(L, sizeof(GmatchState));
  auto* st = new (mem) GmatchState{std::string(*s), std::move(*pat), {}, false};
  st->matches.subject = st->subject;
  st->matches.pattern = &st->pattern;
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
  lua_pushcclosure(L, lua_entry<gmatch_step_body>, 1);
  return 1;
}

}  // namespace

int lua_find(lua_State* L) { return lua_entry<find_body>(L); }
int lua_match(lua_State* L) { return lua_entry<match_body>(L); }
int lua_gmatch(lua_State* L) { return lua_entry<gmatch_body>(L); }

}  // namespace lua_utf8
