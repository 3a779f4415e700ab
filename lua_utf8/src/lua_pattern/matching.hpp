// The backtracking matcher: runs a parsed pattern over a well-formed UTF-8 subject, one code
// point at a time, keeping every position as a byte offset and a character index.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lua_pattern/pattern.hpp"

namespace lua_utf8::pattern {

struct SubjectPos {
  std::uint64_t byte = 0;
  std::uint64_t chr = 0;  // code points before byte
};

struct Capture {
  bool position = false;  // a position capture holds start only
  SubjectPos start;
  SubjectPos end;
};

struct MatchResult {
  SmallVector<Capture, 8> captures;
  SubjectPos start;
  SubjectPos end;
};

// The first match from start (on a code point boundary). With anchor_at_subject_start a leading
// "^" holds only at byte 0 of the subject, otherwise at start itself.
std::optional<MatchResult> lua_pattern_find(std::string_view subject, const LuaPattern& pattern,
                                            SubjectPos start, bool anchor_at_subject_start);

// Successive non-overlapping matches; an empty match where the previous one ended is skipped.
struct MatchIterator {
  std::string_view subject;
  const LuaPattern* pattern = nullptr;
  SubjectPos next;
  std::optional<SubjectPos> last_end;
};
std::optional<MatchResult> next_match(MatchIterator& it);

// Code points in bytes [from, to) of UTF-8 text.
std::uint64_t count_chars(std::string_view s, std::uint64_t from, std::uint64_t to);

}  // namespace lua_utf8::pattern
