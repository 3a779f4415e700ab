// The Lua values of a match: captures as strings or character positions.
#pragma once
#include <string_view>

#include <lua.hpp>

#include "args.hpp"
#include "lua_pattern/matching.hpp"

namespace lua_utf8::pattern {

// A text capture as a new string; a position capture as its one-based character position.
inline void push_capture_value(lua_State* L, std::string_view subject, const Capture& c) {
  if (c.position)
    lua_pushnumber(L, static_cast<double>(c.start.chr + 1));
  else
    lua_pushlstring(L, subject.data() + c.start.byte, c.end.byte - c.start.byte);
}

inline void push_whole_match(lua_State* L, std::string_view subject, const MatchResult& m) {
  lua_pushlstring(L, subject.data() + m.start.byte, m.end.byte - m.start.byte);
}

// The whole match when there are no captures, otherwise every capture in order.
inline Pushed push_match_values(lua_State* L, std::string_view subject, const MatchResult& m) {
  if (m.captures.empty()) {
    push_whole_match(L, subject, m);
    return 1;
  }
  if (auto room = reserve_results(L, m.captures.size()); !room)
    return std::unexpected(room.error());
  for (const Capture& c : m.captures) push_capture_value(L, subject, c);
  return static_cast<int>(m.captures.size());
}

// The runtime error for a pattern that the parser refused.
inline std::unexpected<Failure> pattern_failure(const PatternError& e) {
  return runtime_error(e.too_complex ? e.message : "malformed pattern");
}

}  // namespace lua_utf8::pattern
