/*
 * Implements most of the module's functions and builds the module table. Each body reads its
 * arguments through the args.hpp helpers, pushes its results and returns their count or an error.
 * lua_entry turns each body into a Lua C function. sub and byte first try quick forms that read
 * the stack directly, and fall back to the general body when those return kGeneral. Character
 * walks move a 0-based byte offset with walk_forward and walk_backward, and results are reported
 * as 1-based positions. utf8_module_open fills the table from kFunctions.
 */
#include "lua_utf8/lib.hpp"

#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "functions.hpp"
#include "unicode_functions.hpp"
#include "utf8.hpp"

namespace lua_utf8 {
namespace {

// The module's charpattern, "[%z\x01-\x7F\xC2-\xF4][\x80-\xBF]*": a lead byte (%z is the zero byte
// in Lua 5.1 patterns) and its continuation bytes: one UTF-8 sequence. 16 bytes, no terminator.
constexpr char kCharPattern[16] = {'\x5B', '\x25', '\x7A', '\x01', '\x2D', '\x7F', '\xC2', '\x2D',
                                   '\xF4', '\x5D', '\x5B', '\x80', '\x2D', '\xBF', '\x5D', '\x2A'};

void push_bytes(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }

// Pushes the Lua string that argument idx was converted to (the argument itself for a string).
void push_same_string(lua_State* L, int idx, std::string_view converted) {
  // A string argument is pushed as the existing Lua value, so its bytes are not rebuilt. A number
  // argument is pushed as its converted text.
  if (lua_type(L, idx) == LUA_TSTRING)
    lua_pushvalue(L, idx);
  else
    push_bytes(L, converted);
}

// The number of characters in the decoder's range, or nothing when one does not decode.
std::optional<std::uint64_t> count_codepoints(Utf8Decoder counter) {
  // The decoder is taken by value, so the caller's copy stays at the start of the range and can be
  // reused for the pushing pass.
  std::uint64_t count = 0;
  for (;;) {
    const DecodeStep step = counter.next();
    if (step.kind == DecodeStep::End) return count;
    if (step.kind == DecodeStep::Failure) return std::nullopt;
    ++count;
  }
}

void push_counted_codepoints(lua_State* L, Utf8Decoder decoder, std::uint64_t count) {
  // Relies on count coming from count_codepoints over the same range, so each call to next yields
  // a character.
  for (std::uint64_t k = 0; k < count; ++k) lua_pushnumber(L, decoder.next().cp);
}

// Decodes every character of the decoder's range as a result: a first pass validates and
// counts, so that nothing is pushed before the whole range is known to decode and fit.
Pushed push_codepoints(lua_State* L, Utf8Decoder decoder) {
  const std::optional<std::uint64_t> count = count_codepoints(decoder);
  if (!count) return runtime_error("invalid UTF-8 codepoint");
  // Stack room for every result is reserved before the first push, so a failure leaves nothing
  // half pushed.
  if (auto room = reserve_results(L, *count); !room) return std::unexpected(room.error());
  push_counted_codepoints(L, decoder, *count);
  return static_cast<int>(*count);
}

Outcome<void> check_byte_range(std::string_view function, int position, std::uint64_t i,
                               std::uint64_t j, std::uint64_t len) {
  // i is 1-based and may be len + 1, an empty range at the end, and j may be 0. Example: for "abc"
  // (len 3), i = 4 and j = 3 passes and counts nothing, while i = 5 fails on argument position.
  if (i == 0 || i > len + 1) return arg_error(function, position, "initial position out of bounds");
  if (j > len) return arg_error(function, position + 1, "final position out of bounds");
  return {};
}

// The lax read of charpos and next: 0 where the bytes do not decode.
std::uint32_t lax_read(std::string_view s, std::uint64_t p) {
  std::uint32_t cp = 0;
  return decode_at(s, p, false, cp) ? cp : 0;
}

int push_position_and_char(lua_State* L, std::string_view s, std::uint64_t p) {
  // p is a 0-based byte offset, so position p + 1 is pushed.
  lua_pushnumber(L, static_cast<double>(p + 1));
  lua_pushnumber(L, lax_read(s, p));
  return 2;
}

// --- codec and validation ---

Pushed isvalid_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  lua_pushboolean(L, utf8_is_valid(*s));
  return 1;
}

// The optional start goes through relative_position and is clamped up to 1. The result is the
// 1-based offset of the first byte after the valid prefix of the tail, or nil when the tail is
// wholly valid. Example: for "a\xFF" with no start, pos is 1, the valid prefix is 1 byte and 2 is
// returned.
Pushed invalidoffset_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto i = arg_opt_integer(L, 2);
  if (!i) return std::unexpected(i.error());
  const std::uint64_t len = s->size();
  std::uint64_t pos = i->has_value() ? relative_position(**i, len) : 1;
  if (pos < 1) pos = 1;
  // A start exactly one past the end gives an empty tail, which is valid, so it also reaches nil
  // below.
  if (pos - 1 > len) {
    lua_pushnil(L);
    return 1;
  }
  const std::string_view tail = s->substr(pos - 1);
  const std::size_t bad = utf8_valid_prefix(tail);
  if (bad == tail.size())
    lua_pushnil(L);
  else
    lua_pushnumber(L, static_cast<double>(pos + bad));
  return 1;
}

// Replaces each stretch of invalid bytes with the replacement, by default the bytes in repl, or
// the second argument, which must itself be valid. The second result is true only when nothing was
// replaced.
Pushed clean_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto repl_arg = arg_opt_byte_string(L, 2);
  if (!repl_arg) return std::unexpected(repl_arg.error());
  std::string_view repl = "\xEF\xBF\xBD";
  if (repl_arg->has_value()) {
    repl = **repl_arg;
    if (!utf8_is_valid(repl)) return runtime_error("replacement string must be valid UTF-8");
  }
  Chunk piece = utf8_next_chunk(*s, 0);
  // The first chunk covers the whole string, so the original value is returned with true and no
  // copy is made.
  if (piece.invalid_len == 0) {
    push_same_string(L, 1, *s);
    lua_pushboolean(L, 1);
    return 2;
  }
  std::string out;
  out.reserve(s->size());
  out.append(s->substr(0, piece.valid_end));
  // pending marks invalid bytes not yet replaced. The replacement is written only before the next
  // valid bytes or at the end, so invalid chunks with nothing valid between them give one
  // replacement. Example: "a\xFF\xFEb" becomes "a", the replacement, then "b".
  bool pending = true;
  std::size_t at = piece.valid_end + piece.invalid_len;
  while (at < s->size()) {
    piece = utf8_next_chunk(*s, at);
    if (piece.valid_end > at) {
      if (pending) out.append(repl);
      out.append(s->substr(at, piece.valid_end - at));
      pending = false;
    }
    if (piece.invalid_len != 0) pending = true;
    at = piece.valid_end + piece.invalid_len;
  }
  if (pending) out.append(repl);
  push_bytes(L, out);
  lua_pushboolean(L, 0);
  return 2;
}

// --- reading characters and positions ---

Pushed len_body(lua_State* L) {
  // Defaults 1 and -1 cover the whole string. A set fourth argument selects lax counting of lead
  // bytes without decoding. Strict counting stops at the first bad byte and returns nil and its
  // 1-based position.
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i_arg, j_arg] = *args;
  const bool lax = flag_set(arg_flag(L, 4));
  const std::uint64_t len = s.size();
  const std::uint64_t i = relative_position(i_arg.value_or(1), len);
  const std::uint64_t j = relative_position(j_arg.value_or(-1), len);
  if (auto ok = check_byte_range("len", 2, i, j, len); !ok) return std::unexpected(ok.error());
  if (lax) {
    std::uint64_t count = 0;
    // i - 1 < j means the range holds at least one byte. The byte at i - 1 counts as a character
    // whatever it is, and each later byte that is not a continuation byte adds one. Example: bytes
    // 61 C3 A9 with i = 1 and j = 3 give 1, then +1 for C3 and +0 for A9, so 2.
    if (i - 1 < j) {
      count = 1;
      for (std::uint64_t p = i; p < j; ++p)
        count += !is_continuation(static_cast<unsigned char>(s[p]));
    }
    lua_pushnumber(L, static_cast<double>(count));
    return 1;
  }
  std::uint64_t count = 0;
  if (auto bad = utf8_count_strict(s, i - 1, j, count)) {
    lua_pushnil(L);
    // The bad offset from utf8_count_strict is 0-based and is pushed as 1-based.
    lua_pushnumber(L, static_cast<double>(*bad + 1));
    return 2;
  }
  lua_pushnumber(L, static_cast<double>(count));
  return 1;
}

// --- sub and byte ---
// A user interface calls these most, mostly on short strings, where the general argument layer
// (values handed back wrapped in expected, through memory) costs more than the work itself. So
// each has a quick form for its common call, a string and nonzero whole-number positions read
// with plain locals; any other call returns kGeneral, with nothing pushed, and takes the
// general body, which reads the arguments with their conversions and errors. Both share the
// results code.
constexpr int kGeneral = -1;

// Character positions i and j become a byte range. A range whose start is not below its end pushes
// an empty string.
int push_sub(lua_State* L, std::string_view s, std::int64_t i, std::int64_t j) {
  const ByteRange r = char_range_to_byte_range(s, i, j);
  lua_pushlstring(L, s.data() + r.start, r.start < r.end ? r.end - r.start : 0);
  return 1;
}

// The code points of characters i to j, or kGeneral, with nothing pushed, when one of them
// does not decode or they do not fit on the stack (the general body then raises the error).
int push_byte(lua_State* L, std::string_view s, std::int64_t i, std::int64_t j) {
  // Tries, in order, one character counted from the front, then a range whose first character
  // fills it, then a full count-and-push over the range. The first two need no decoder pass. A
  // position past the end pushes no values (0).
  std::uint32_t cp = 0;
  if (i > 0 && j == i) {
    // One character from the front, the most common call: the short walk is inline.
    std::uint64_t p = 0;
    if (!walk_forward(s, p, static_cast<std::uint64_t>(i) - 1) || p >= s.size()) return 0;
    const int n = decode_at(s, p, false, cp);
    // The decoded length must reach the next boundary. Otherwise a lead byte followed by stray
    // continuation bytes would pass as one character, so that case falls through to the range
    // path.
    if (n != 0 && p + static_cast<std::uint64_t>(n) >= next_boundary(s, p)) {
      lua_pushnumber(L, cp);
      return 1;
    }
  }
  const ByteRange r = char_range_to_byte_range(s, i, j);
  // An empty or inverted range gives no results.
  if (r.start >= r.end) return 0;
  const int n = decode_at(s, r.start, false, cp);
  if (n != 0 && r.start + static_cast<std::uint64_t>(n) >= r.end) {
    lua_pushnumber(L, cp);
    return 1;
  }
  const Utf8Decoder decoder{s, r.start, r.end, false};
  const std::optional<std::uint64_t> count = count_codepoints(decoder);
  // Returning kGeneral with nothing pushed lets byte_body rerun the range through push_codepoints,
  // which raises the decode or stack error.
  if (!count || !room_for_results(L, *count)) return kGeneral;
  push_counted_codepoints(L, decoder, *count);
  return static_cast<int>(*count);
}

Pushed sub_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto i = arg_integer(L, 2);
  if (!i) return std::unexpected(i.error());
  auto j = arg_opt_integer(L, 3);
  if (!j) return std::unexpected(j.error());
  // j defaults to -1, the last character.
  return push_sub(L, *s, *i, j->value_or(-1));
}

Pushed byte_body(lua_State* L) {
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i_arg, j_arg] = *args;
  const std::int64_t i = i_arg.value_or(1);
  // j defaults to i, so byte(s, i) returns the one character at i.
  const std::int64_t j = j_arg.value_or(i);
  const int pushed = push_byte(L, s, i, j);
  if (pushed != kGeneral) return pushed;
  const ByteRange r = char_range_to_byte_range(s, i, j);
  return push_codepoints(L, Utf8Decoder{s, r.start, r.end, false});
}

// A separate out-of-line instance, so the cost of lua_entry is paid only on the fallback path.
template <Body B>
[[gnu::noinline]] int general(lua_State* L) {
  return lua_entry<B>(L);
}

[[gnu::always_inline]] inline bool quick_string(lua_State* L, std::string_view& out) {
  std::size_t len = 0;
  // lua_tolstring also accepts a number, turning that stack slot into a string. It gives null for
  // other types, including a missing argument.
  const char* s = lua_tolstring(L, 1, &len);
  if (!s) return false;
  out = std::string_view(s, len);
  return true;
}
// Zero goes to the general body too: it is what lua_tonumber gives for nil and non-numbers.
[[gnu::always_inline]] inline bool quick_position(lua_State* L, int idx, std::int64_t& out) {
  const lua_Number x = lua_tonumber(L, idx);
  // number_to_i64 gives nothing for values it cannot take as whole integers. Those also go to the
  // general body, which reports them.
  if (x == 0) return false;
  const std::optional<std::int64_t> v = number_to_i64(x);
  if (!v) return false;
  out = *v;
  return true;
}

// Without a look at the stack's top: a missing argument reads as 0 or no string, which the
// checks refuse, and only a third argument that reads as 0 needs its type (none or nil: -1).
int sub_quick(lua_State* L) {
  std::string_view s;
  std::int64_t i = 0, j = -1;
  if (!quick_string(L, s) || !quick_position(L, 2, i)) return kGeneral;
  // When quick_position refuses the third argument it leaves j at -1. That default is kept only
  // for none or nil, whose types are not above LUA_TNIL. A real 0 or any other value goes to the
  // general body.
  if (!quick_position(L, 3, j) && lua_type(L, 3) > LUA_TNIL) return kGeneral;
  return push_sub(L, s, i, j);
}

int byte_quick(lua_State* L) {
  // Unlike sub, byte reads the stack height, because absent positions have defaults (1, then i)
  // instead of being refused. Example: byte(s) runs with i = 1 and j = 1.
  const int top = lua_gettop(L);
  std::string_view s;
  std::int64_t i = 1;
  if (top < 1 || !quick_string(L, s) || (top >= 2 && !quick_position(L, 2, i))) return kGeneral;
  std::int64_t j = i;
  if (top >= 3 && !quick_position(L, 3, j)) return kGeneral;
  return push_byte(L, s, i, j);
}

// Positions here are bytes, not characters, and j defaults to i. Decoding is strict unless the
// fourth argument is set. Example: codepoint("abc", 2) decodes the byte range [1, 2) and returns
// 98.
Pushed codepoint_body(lua_State* L) {
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i_arg, j_arg] = *args;
  const bool lax = flag_set(arg_flag(L, 4));
  const std::uint64_t len = s.size();
  const std::uint64_t i = relative_position(i_arg.value_or(1), len);
  const std::uint64_t j = j_arg.has_value() ? relative_position(*j_arg, len) : i;
  if (i == 0) return arg_error("codepoint", 2, "out of bounds");
  if (j > len) return arg_error("codepoint", 3, "out of bounds");
  // i may be len + 1, which makes i > j with a j within bounds, so there are no results.
  if (i > j) return 0;
  return push_codepoints(L, Utf8Decoder{s, i - 1, j, !lax});
}

// The iteration state of one codes loop, kept in a userdata upvalue of the iterator. offset is the
// next byte to decode, end is the limit and strict is the decode mode.
struct CodesState {
  std::uint64_t offset;
  std::uint64_t end;
  bool strict;
};

Pushed codes_step_body(lua_State* L) {
  auto* st = static_cast<CodesState*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::size_t n = 0;
  const char* bytes = lua_tolstring(L, lua_upvalueindex(2), &n);
  // A decoder is rebuilt from the saved state on each call, and its advanced offset and end are
  // stored back before any result. The string comes from upvalue 2, which keeps it alive for the
  // whole loop.
  Utf8Decoder d{std::string_view(bytes, n), st->offset, st->end, st->strict};
  const DecodeStep step = d.next();
  st->offset = d.offset;
  st->end = d.end;
  if (step.kind == DecodeStep::End) {
    lua_pushnil(L);
    return 1;
  }
  if (step.kind == DecodeStep::Failure) return runtime_error("invalid UTF-8 codepoint");
  // step.offset is the 0-based start of the character, so the first result is its 1-based
  // position.
  lua_pushnumber(L, static_cast<double>(step.offset + 1));
  lua_pushnumber(L, step.cp);
  return 2;
}

Pushed codes_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  const bool lax = flag_set(arg_flag(L, 2));
  auto* st = static_cast<CodesState*>(lua_newuserdata(L, sizeof(CodesState)));
  *st = CodesState{0, s->size(), !lax};
  push_same_string(L, 1, *s);
  // The order of the two pushes above must match upvalue 1 (state) and upvalue 2 (string) in
  // codes_step_body.
  lua_pushcclosure(L, lua_entry<codes_step_body>, 2);
  return 1;
}

Pushed offset_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto n_arg = arg_integer(L, 2);
  if (!n_arg) return std::unexpected(n_arg.error());
  auto i_arg = arg_opt_integer(L, 3);
  if (!i_arg) return std::unexpected(i_arg.error());
  const std::uint64_t len = s->size();
  const std::int64_t n = *n_arg;
  std::uint64_t i;
  if (!i_arg->has_value()) {
    // Without a start, n >= 0 counts from the first byte and n < 0 from just past the end.
    i = n >= 0 ? 1 : len + 1;
  } else if (**i_arg >= 0) {
    i = static_cast<std::uint64_t>(**i_arg);
  } else {
    const std::uint64_t back = magnitude(**i_arg);
    // A negative start counts back from the end. Example: len 5 and i = -2 give back 2 and i = 4.
    // Going further back than the string gives 0, which fails the bounds check.
    i = back <= len ? len + 1 - back : 0;
  }
  if (i < 1 || i > len + 1) return arg_error("offset", 3, "position out of bounds");
  std::uint64_t p = i - 1;
  // For a nonzero n the start must be a character boundary. n = 0 may start inside a character.
  if (n != 0 && p < len && is_continuation(static_cast<unsigned char>((*s)[p])))
    return runtime_error("initial position is a continuation byte");
  bool moved = true;
  // For n > 0 the character at i is the first, so only n - 1 steps are walked. n < 0 walks back
  // |n| characters. n = 0 stays and finds the start of the character holding i below.
  if (n > 0)
    moved = walk_forward(*s, p, static_cast<std::uint64_t>(n) - 1);
  else if (n < 0)
    moved = walk_backward(*s, p, magnitude(n));
  if (!moved) {
    lua_pushnil(L);
    return 1;
  }
  // Landing exactly at the end gives len + 1 as both results.
  if (p == len) {
    lua_pushnumber(L, static_cast<double>(len + 1));
    lua_pushnumber(L, static_cast<double>(len + 1));
    return 2;
  }
  while (p > 0 && is_continuation(static_cast<unsigned char>((*s)[p]))) --p;
  lua_pushnumber(L, static_cast<double>(p + 1));
  lua_pushnumber(L, static_cast<double>(next_boundary(*s, p)));
  return 2;
}

// Walks |n| steps in the direction of n's sign.
bool walk_by(std::string_view s, std::uint64_t& p, std::int64_t n) {
  if (n > 0) return walk_forward(s, p, static_cast<std::uint64_t>(n));
  if (n < 0) return walk_backward(s, p, magnitude(n));
  return true;
}

// Without a position, charpos and next walk n characters (none when absent) from the start.
bool walk_from_start(std::string_view s, std::uint64_t& p, std::optional<std::int64_t> n) {
  const std::int64_t count = n.value_or(0);
  // A negative count cannot be walked from the start, so it fails.
  return count >= 0 && walk_forward(s, p, static_cast<std::uint64_t>(count));
}

// With no i, it walks n characters from the start. With i only, it goes to the i-th character:
// negative counts from the end and 0 stays at the first byte. With both, it walks n characters
// from byte position i. Past the end it gives nil. Otherwise it gives the position and a lax code
// point.
Pushed charpos_body(lua_State* L) {
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i, n] = *args;
  const std::uint64_t len = s.size();
  std::uint64_t p = 0;
  bool moved = true;
  if (!i.has_value()) {
    moved = walk_from_start(s, p, n);
  } else if (!n.has_value()) {
    const std::int64_t index = *i;
    if (index > 0) {
      moved = walk_forward(s, p, static_cast<std::uint64_t>(index) - 1);
    } else if (index < 0) {
      p = len;
      moved = walk_backward(s, p, magnitude(index));
    }
  } else {
    const std::uint64_t pos = relative_position(*i, len);
    // The byte position is clamped into [0, len] before walking.
    p = pos == 0 ? 0 : (pos - 1 < len ? pos - 1 : len);
    moved = walk_by(s, p, *n);
  }
  if (!moved || p >= len) {
    lua_pushnil(L);
    return 1;
  }
  return push_position_and_char(L, s, p);
}

// Like charpos, but with no n it moves to the character after byte i, and n = 0 returns the start
// of the character holding i. When i resolves to 0, n = 0 gives 0 and 0, n > 0 gives the n-th
// character, and no n gives the first character.
Pushed next_body(lua_State* L) {
  auto args = arg_string_range(L);
  if (!args) return std::unexpected(args.error());
  const auto& [s, i_arg, n] = *args;
  const std::uint64_t len = s.size();
  std::uint64_t p = 0;
  bool moved = true;
  if (!i_arg.has_value()) {
    moved = walk_from_start(s, p, n);
  } else {
    const std::uint64_t i = relative_position(*i_arg, len);
    if (i == 0) {
      if (n.has_value()) {
        if (*n == 0) {
          lua_pushnumber(L, 0);
          lua_pushnumber(L, 0);
          return 2;
        }
        moved = *n > 0 && walk_forward(s, p, static_cast<std::uint64_t>(*n) - 1);
      }
    } else {
      const std::uint64_t from = i - 1 < len ? i - 1 : len;
      if (!n.has_value()) {
        p = next_boundary(s, from);
      } else if (*n == 0) {
        // For n = 0, a position at or past the end has no character to return.
        if (i - 1 >= len) {
          lua_pushnil(L);
          return 1;
        }
        p = from;
        while (p > 0 && is_continuation(static_cast<unsigned char>(s[p]))) --p;
      } else {
        p = from;
        moved = walk_by(s, p, *n);
      }
    }
  }
  if (!moved || p >= len) {
    lua_pushnil(L);
    return 1;
  }
  return push_position_and_char(L, s, p);
}

// --- building strings ---

Pushed char_body(lua_State* L) {
  // Every argument is converted before any is encoded, so a conversion error is raised first. A
  // value out of range names its argument position k + 1.
  const int top = lua_gettop(L);
  std::vector<std::int64_t> values;
  values.reserve(static_cast<std::size_t>(top));
  for (int k = 1; k <= top; ++k) {
    auto v = to_integer(L, k);
    if (!v) return failed(v.error());
    values.push_back(*v);
  }
  std::string out;
  // One byte per value is only a lower bound. Longer characters grow the string.
  out.reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] < 0 || values[k] >= 0x110000)
      return arg_error("char", static_cast<int>(k + 1), "value out of range");
    utf8_encode(static_cast<std::uint32_t>(values[k]), out);
  }
  push_bytes(L, out);
  return 1;
}

// Also accepts hex letters. The caller compares the result with the base, so a decimal escape
// stops at or refuses 'a' to 'f'.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an escape number at i; the message of a failure otherwise.
std::expected<std::uint64_t, std::string> parse_escape_number(std::string_view s, std::size_t& i,
                                                              int base) {
  // On entry i is just after the escape letter, or at the digit or brace. There are two forms:
  // braced digits up to '}', at least one, where any other byte is an error; or a bare run that
  // ends at the first non-digit. The value is capped at 0xFFFFFFFF while it accumulates, so the
  // 64-bit arithmetic cannot overflow. Example: "%x41" reads "41" in base 16, giving 65.
  constexpr std::string_view kExpected = "invalid escape: expected digit";
  if (i >= s.size()) return std::unexpected(std::string(kExpected));
  std::uint64_t value = 0;
  if (s[i] == '{') {
    ++i;
    if (i >= s.size()) return std::unexpected(std::string(kExpected));
    bool any = false;
    for (;;) {
      if (i >= s.size()) return std::unexpected(std::string("unfinished escape"));
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '}') {
        ++i;
        if (!any) return std::unexpected(std::string(kExpected));
        return value;
      }
      const int d = digit_value(c);
      // The message gives the offending byte as a decimal number.
      if (d < 0) return std::unexpected("invalid escape '" + std::to_string(c) + "'");
      if (d >= base) return std::unexpected(std::string("invalid escape"));
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (value > 0xFFFFFFFF) return std::unexpected(std::string("invalid codepoint"));
      any = true;
      ++i;
    }
  }
  bool any = false;
  while (i < s.size()) {
    const int d = digit_value(static_cast<unsigned char>(s[i]));
    if (d < 0 || d >= base) break;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFF) return std::unexpected(std::string("invalid codepoint"));
    any = true;
    ++i;
  }
  if (!any) return std::unexpected(std::string(kExpected));
  return value;
}

// Copies each character, expanding escapes: % followed by digits or {…} is decimal, %u or %U is
// decimal, and %x or %X is hexadecimal. Any other character after % is copied literally without
// the %, so "%%" gives "%". Every character, including the one after %, must decode.
Pushed escape_body(lua_State* L) {
  auto s_arg = arg_byte_string(L, 1);
  if (!s_arg) return std::unexpected(s_arg.error());
  const std::string_view s = *s_arg;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    int n = decode_at(s, i, false, cp);
    if (n == 0) return runtime_error("invalid UTF-8 codepoint");
    if (cp != '%') {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
      continue;
    }
    ++i;
    if (i >= s.size()) return runtime_error("unfinished escape");
    const char c = s[i];
    int base = 0;
    // A digit or brace is not skipped, because parse_escape_number reads it.
    if ((c >= '0' && c <= '9') || c == '{') {
      base = 10;
    } else if (c == 'u' || c == 'U') {
      base = 10;
      ++i;
    } else if (c == 'x' || c == 'X') {
      base = 16;
      ++i;
    }
    if (base == 0) {
      n = decode_at(s, i, false, cp);
      if (n == 0) return runtime_error("invalid UTF-8 codepoint");
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
      continue;
    }
    auto value = parse_escape_number(s, i, base);
    if (!value) return runtime_error(value.error());
    // Values above 0x7FFFFFFF are refused before encoding.
    if (*value > 0x7FFFFFFF) return runtime_error("invalid codepoint");
    utf8_encode(static_cast<std::uint32_t>(*value), out);
  }
  push_bytes(L, out);
  return 1;
}

// A non-integral number as an insertion index: truncated, saturating, NaN as 0.
std::int64_t saturating_index(double x) {
  // Examples: 2.7 gives 2, and -1.5 gives -1.
  if (x != x) return 0;
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

// Handles insert(s, [index,] sub). A number as the second argument means an index is given and sub
// is third. sub may be a string or a number formatted with format_number. Index 0 or absent
// appends at the end, and 1 inserts at the start. A larger index walks index - 1 characters, and a
// negative one walks back |index| characters from the end. Example: "abc" with index 2 walks to p
// = 1, giving "a" + sub + "bc".
Pushed insert_body(lua_State* L) {
  auto s_arg = arg_byte_string(L, 1);
  if (!s_arg) return std::unexpected(s_arg.error());
  const std::string_view s = *s_arg;
  const bool indexed = lua_type(L, 2) == LUA_TNUMBER;
  const int sub_pos = indexed ? 3 : 2;
  std::int64_t index = 0;
  if (indexed) index = saturating_index(lua_tonumber(L, 2));
  std::string number_text;
  std::string_view sub;
  switch (lua_type(L, sub_pos)) {
    case LUA_TNONE: return arg_error("insert", sub_pos, "string expected, got no value");
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* p = lua_tolstring(L, sub_pos, &n);
      sub = std::string_view(p, n);
      break;
    }
    case LUA_TNUMBER:
      number_text = format_number(lua_tonumber(L, sub_pos));
      sub = number_text;
      break;
    default:
      return arg_error("insert", sub_pos,
                       "string expected, got " + std::string(value_type_name(L, sub_pos)));
  }
  std::uint64_t p = s.size();
  if (index == 1) {
    p = 0;
  } else if (index > 1) {
    p = 0;
    if (!walk_forward(s, p, static_cast<std::uint64_t>(index) - 1))
      return arg_error("insert", 2, "invalid index");
  } else if (index < 0) {
    if (!walk_backward(s, p, magnitude(index))) return arg_error("insert", 2, "invalid index");
  }
  std::string out;
  out.reserve(s.size() + sub.size());
  out.append(s.substr(0, p));
  out.append(sub);
  out.append(s.substr(p));
  push_bytes(L, out);
  return 1;
}

Pushed remove_body(lua_State* L) {
  auto s = arg_byte_string(L, 1);
  if (!s) return std::unexpected(s.error());
  auto i = arg_opt_integer(L, 2);
  if (!i) return std::unexpected(i.error());
  auto j = arg_opt_integer(L, 3);
  if (!j) return std::unexpected(j.error());
  // Both defaults are -1, so remove(s) drops the last character.
  const ByteRange r = char_range_to_byte_range(*s, i->value_or(-1), j->value_or(-1));
  // An empty range removes nothing, and the original value is returned.
  if (r.start >= r.end) {
    push_same_string(L, 1, *s);
    return 1;
  }
  std::string out;
  out.reserve(s->size() - (r.end - r.start));
  out.append(s->substr(0, r.start));
  out.append(s->substr(r.end));
  push_bytes(L, out);
  return 1;
}

// Reverses the order of characters by filling out from its back. Each character keeps its own byte
// order. Invalid bytes are refused unless the second argument is set, and are then copied as one
// block. Example: 61 C3 A9 becomes C3 A9 61.
Pushed reverse_body(lua_State* L) {
  auto s_arg = arg_byte_string(L, 1);
  if (!s_arg) return std::unexpected(s_arg.error());
  const bool lax = flag_set(arg_flag(L, 2));
  const std::string_view s = *s_arg;
  std::string out(s.size(), '\0');
  std::size_t w = s.size();
  std::size_t at = 0;
  while (at < s.size()) {
    const Chunk piece = utf8_next_chunk(s, at);
    while (at < piece.valid_end) {
      const auto b = static_cast<unsigned char>(s[at]);
      // The length comes from the lead byte alone. Inside a valid chunk every lead byte begins a
      // complete character, so the copy never crosses valid_end.
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      w -= n;
      s.copy(out.data() + w, n, at);
      at += n;
    }
    if (piece.invalid_len != 0) {
      if (!lax) return runtime_error("invalid UTF-8 code");
      w -= piece.invalid_len;
      s.copy(out.data() + w, piece.invalid_len, at);
      at += piece.invalid_len;
    }
  }
  push_bytes(L, out);
  return 1;
}

struct Field {
  const char* name;
  lua_CFunction fn;
  // find, match and gsub remember their last long well-formed subject in an upvalue.
  bool remembers_subject = false;
};

// The function fields in the order of the module table.
constexpr Field kFunctions[] = {
    {"offset", utf8_offset},
    {"codepoint", utf8_codepoint},
    {"codes", utf8_codes},
    {"byte", utf8_byte},
    {"char", utf8_char},
    {"find", utf8_find, true},
    {"gmatch", utf8_gmatch},
    {"gsub", utf8_gsub, true},
    {"len", utf8_len},
    {"lower", utf8_lower},
    {"match", utf8_match, true},
    {"reverse", utf8_reverse},
    {"sub", utf8_sub},
    {"upper", utf8_upper},
    {"escape", utf8_escape},
    {"charpos", utf8_charpos},
    {"next", utf8_next},
    {"insert", utf8_insert},
    {"remove", utf8_remove},
    {"width", utf8_width},
    {"widthindex", utf8_widthindex},
    {"widthlimit", utf8_widthlimit},
    {"title", utf8_title},
    {"fold", utf8_fold},
    {"ncasecmp", utf8_ncasecmp},
    {"isvalid", utf8_isvalid},
    {"clean", utf8_clean},
    {"invalidoffset", utf8_invalidoffset},
    {"isnfc", utf8_isnfc},
    {"normalize_nfc", utf8_normalize_nfc},
    {"grapheme_indices", utf8_grapheme_indices},
};

}  // namespace

int utf8_isvalid(lua_State* L) { return lua_entry<isvalid_body>(L); }
int utf8_invalidoffset(lua_State* L) { return lua_entry<invalidoffset_body>(L); }
int utf8_clean(lua_State* L) { return lua_entry<clean_body>(L); }
int utf8_len(lua_State* L) { return lua_entry<len_body>(L); }
// The general bodies stay out of line, so that the quick forms need no large frame.
int utf8_sub(lua_State* L) {
  const int pushed = sub_quick(L);
  return pushed != kGeneral ? pushed : general<sub_body>(L);
}
int utf8_byte(lua_State* L) {
  const int pushed = byte_quick(L);
  return pushed != kGeneral ? pushed : general<byte_body>(L);
}
int utf8_codepoint(lua_State* L) { return lua_entry<codepoint_body>(L); }
int utf8_codes(lua_State* L) { return lua_entry<codes_body>(L); }
int utf8_offset(lua_State* L) { return lua_entry<offset_body>(L); }
int utf8_charpos(lua_State* L) { return lua_entry<charpos_body>(L); }
int utf8_next(lua_State* L) { return lua_entry<next_body>(L); }
int utf8_char(lua_State* L) { return lua_entry<char_body>(L); }
int utf8_escape(lua_State* L) { return lua_entry<escape_body>(L); }
int utf8_insert(lua_State* L) { return lua_entry<insert_body>(L); }
int utf8_remove(lua_State* L) { return lua_entry<remove_body>(L); }
int utf8_reverse(lua_State* L) { return lua_entry<reverse_body>(L); }

int utf8_module_open(lua_State* L) {
  // 33 hash slots: charpattern and version plus the 31 functions of kFunctions.
  lua_createtable(L, 0, 33);
  // The length comes from sizeof, because the array has no terminator.
  lua_pushlstring(L, kCharPattern, sizeof kCharPattern);
  lua_setfield(L, -2, "charpattern");
  lua_pushliteral(L, "0.3.0");
  lua_setfield(L, -2, "version");
  for (const Field& f : kFunctions) {
    // find, match and gsub get one upvalue, starting as nil.
    if (f.remembers_subject) {
      lua_pushnil(L);
      lua_pushcclosure(L, f.fn, 1);
    } else {
      lua_pushcfunction(L, f.fn);
    }
    lua_setfield(L, -2, f.name);
  }
  return 1;
}

}  // namespace lua_utf8
