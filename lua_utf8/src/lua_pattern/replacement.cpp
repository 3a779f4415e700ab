/*
 * Parses a gsub replacement string once into a template of literal runs, whole-match references
 * and capture references, then expands that template for each match. gsub_body walks a
 * MatchIterator over the subject and copies the bytes between matches. For each match it either
 * expands the template or asks a table or function for a value. Table lookups on a table without a
 * metatable use a raw get; other lookups and all function calls go through call_protected. The new
 * string and the match count are pushed as the two results.
 */
#include "lua_pattern/replacement.hpp"

#include <fmt/format.h>

#include "args.hpp"
#include "functions.hpp"
#include "lua_pattern/lua_values.hpp"
#include "lua_pattern/pattern.hpp"
#include "utf8.hpp"

namespace lua_utf8::pattern {

// Literal bytes collect until a reference closes them into one piece: "a%1b" gives LiteralText
// "a", CaptureRef 1, LiteralText "b". "%%" stays inside the current literal run.
std::expected<ReplacementTemplate, std::string> parse_replacement(std::string_view text,
                                                                  std::uint64_t capture_count) {
  constexpr std::string_view kInvalidPercent = "invalid use of '%' in replacement string";
  ReplacementTemplate out;
  std::string literal;
  auto close_literal = [&] {
    if (!literal.empty()) {
      out.push_back(TemplatePiece{TemplatePiece::LiteralText, std::move(literal)});
      literal.clear();
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      // Bytes of a multi-byte code point never equal '%', so a byte walk keeps code points whole.
      literal.push_back(text[i++]);
      continue;
    }
    // A '%' as the last byte has no letter after it, so the whole replacement is refused.
    if (i + 1 >= text.size()) return std::unexpected(std::string(kInvalidPercent));
    const char e = text[i + 1];
    i += 2;
    if (e == '%') {
      literal.push_back('%');
    } else if (e == '0') {
      close_literal();
      out.push_back(TemplatePiece{TemplatePiece::WholeMatch});
    } else if (e >= '1' && e <= '9') {
      const auto d = static_cast<std::uint8_t>(e - '0');
      // References above the pattern's capture count are refused here, so expand_replacement can
      // index captures[number - 1] without a check.
      if (d > capture_count) return std::unexpected(std::string("invalid capture index"));
      close_literal();
      out.push_back(TemplatePiece{TemplatePiece::CaptureRef, {}, d});
    } else {
      return std::unexpected(std::string(kInvalidPercent));
    }
  }
  close_literal();
  return out;
}

void expand_replacement(const ReplacementTemplate& tpl, std::string_view subject,
                        const MatchResult& match, std::string& out) {
  for (const TemplatePiece& piece : tpl) {
    switch (piece.kind) {
      case TemplatePiece::LiteralText: out += piece.text; break;
      case TemplatePiece::WholeMatch:
        // The whole match is the byte span from its start to its end, whatever captures it holds.
        out.append(subject.substr(match.start.byte, match.end.byte - match.start.byte));
        break;
      case TemplatePiece::CaptureRef: {
        const Capture& c = match.captures[piece.number - 1];
        // A position capture expands to its 1-based character index, so a capture at character 0
        // writes "1".
        if (c.position)
          fmt::format_to(std::back_inserter(out), "{}", c.start.chr + 1);
        else
          out.append(subject.substr(c.start.byte, c.end.byte - c.start.byte));
        break;
      }
    }
  }
}

}  // namespace lua_utf8::pattern

namespace lua_utf8 {
namespace {

using namespace pattern;

// The target that the replacement conversion cause names for a replacement text.
constexpr std::string_view kReplacementTarget = "borrowed String";

// The text for the value on top of the stack (popped): appended to out, or false to keep the
// match.
Outcome<bool> replacement_text(lua_State* L, std::string& out) {
  const int type = lua_type(L, -1);
  Outcome<bool> result = true;
  // nil and false keep the original match text; true and any other non-string, non-number value
  // fall to the error branch.
  if (type == LUA_TNIL || (type == LUA_TBOOLEAN && !lua_toboolean(L, -1))) {
    result = false;
  } else if (type == LUA_TSTRING) {
    std::size_t n = 0;
    const char* p = lua_tolstring(L, -1, &n);
    const std::string_view text(p, n);
    if (auto detail = utf8_error(text))
      result = failed(conversion_cause("string", kReplacementTarget, *detail));
    else
      out.append(text);
  } else if (type == LUA_TNUMBER) {
    out += format_number(lua_tonumber(L, -1));
  } else {
    result = runtime_error(fmt::format("invalid replacement value (a {})", value_type_name(L, -1)));
  }
  // The value is popped on every branch, including the failing ones, so the caller's stack shrinks
  // by exactly one.
  lua_pop(L, 1);
  return result;
}

// Runs inside call_protected so that an error from an __index metamethod is caught; slot 1 holds
// the table and slot 2 the key.
int protected_index(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

// Pushes the key of a table lookup or the arguments of a function call; returns their count.
Outcome<int> push_match_arguments(lua_State* L, std::string_view s, const MatchResult& m,
                                  bool all) {
  // With no captures, the whole match serves as the table key or the single function argument.
  if (m.captures.empty()) {
    push_whole_match(L, s, m);
    return 1;
  }
  // A table gets only the first capture as its key, while a function gets every capture as an
  // argument.
  const std::size_t n = all ? m.captures.size() : 1;
  if (auto room = reserve_results(L, n + 2); !room) return std::unexpected(room.error());
  for (std::size_t k = 0; k < n; ++k) push_capture_value(L, s, m.captures[k]);
  return static_cast<int>(n);
}

Pushed gsub_body(lua_State* L) {
  auto s_arg = arg_subject_text(L, 1);
  if (!s_arg) return std::unexpected(s_arg.error());
  auto pat_text = arg_text_string(L, 2);
  if (!pat_text) return std::unexpected(pat_text.error());
  auto n = arg_opt_integer(L, 4);
  if (!n) return std::unexpected(n.error());
  const std::string_view s = *s_arg;
  auto pat = lua_pattern_parse(*pat_text, false);
  if (!pat) return pattern_failure(pat.error());

  const int repl_type = lua_type(L, 3);
  ReplacementTemplate tpl;
  if (repl_type == LUA_TSTRING) {
    std::size_t len = 0;
    const char* p = lua_tolstring(L, 3, &len);
    const std::string_view text(p, len);
    if (auto detail = utf8_error(text))
      return failed(conversion_cause("string", kReplacementTarget, *detail));
    auto parsed = parse_replacement(text, pat->capture_count);
    if (!parsed) return runtime_error(parsed.error());
    tpl = std::move(*parsed);
  } else if (repl_type != LUA_TTABLE && repl_type != LUA_TFUNCTION) {
    return runtime_error("string/function/table expected");
  }

  // Unlimited is the largest count; no subject has that many matches.
  std::uint64_t remaining = UINT64_MAX;
  // A count of zero or less skips the loop, so the subject comes back unchanged; a count of 2
  // replaces at most two matches.
  if (n->has_value()) remaining = **n <= 0 ? 0 : static_cast<std::uint64_t>(**n);

  std::string out;
  out.reserve(s.size());
  std::uint64_t copied = 0;
  std::uint64_t count = 0;
  MatchIterator matches{s, &*pat, {}, std::nullopt};
  // lua_getmetatable pushes a value only when it returns nonzero, hence the pop inside the comma
  // expression. The check runs once, not per match.
  const bool has_meta_table =
      repl_type == LUA_TTABLE && lua_getmetatable(L, 3) && (lua_pop(L, 1), true);
  while (remaining != 0) {
    // UINT64_MAX is never decremented, so an unlimited count stays unlimited.
    if (remaining != UINT64_MAX) --remaining;
    auto m = next_match(matches);
    if (!m) break;
    // This copies the unmatched bytes between the previous match's end and this match's start.
    out.append(s.substr(copied, m->start.byte - copied));
    bool replaced = true;
    if (repl_type == LUA_TSTRING) {
      expand_replacement(tpl, s, *m, out);
    } else {
      // Restoring base after each match keeps the stack from growing with the number of matches.
      const int base = lua_gettop(L);
      if (repl_type == LUA_TTABLE && !has_meta_table) {
        auto pushed = push_match_arguments(L, s, *m, false);
        if (!pushed) return std::unexpected(pushed.error());
        lua_rawget(L, 3);
      } else {
        if (!lua_checkstack(L, 4)) return failed(std::string(kStackError));
        if (repl_type == LUA_TTABLE) {
          lua_pushcfunction(L, protected_index);
          lua_pushvalue(L, 3);
        } else {
          lua_pushvalue(L, 3);
        }
        auto pushed = push_match_arguments(L, s, *m, repl_type == LUA_TFUNCTION);
        if (!pushed) return std::unexpected(pushed.error());
        // The table itself is an extra argument to protected_index, placed before the key.
        const int nargs = *pushed + (repl_type == LUA_TTABLE ? 1 : 0);
        if (auto called = call_protected(L, nargs, 1); !called)
          return std::unexpected(called.error());
      }
      auto text = replacement_text(L, out);
      if (!text) return std::unexpected(text.error());
      replaced = *text;
      lua_settop(L, base);
    }
    // When the value was nil or false, the original match text is written in its place.
    if (!replaced) out.append(s.substr(m->start.byte, m->end.byte - m->start.byte));
    copied = m->end.byte;
    ++count;
  }
  out.append(s.substr(copied));
  lua_pushlstring(L, out.data(), out.size());
  // The count includes every match found, even those whose text was kept.
  lua_pushnumber(L, static_cast<double>(count));
  return 2;
}

}  // namespace

int utf8_gsub(lua_State* L) { return lua_entry<gsub_body>(L); }

}  // namespace lua_utf8
