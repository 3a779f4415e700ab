/*
 * Turns Lua pattern text into a LuaPattern, which holds an item list, bracket sets, a capture
 * count and a nesting count that bounds the matcher's recursion. When every item is an
 * unquantified literal, the parser also marks the pattern and stores its UTF-8 bytes for a
 * substring search. class_kind maps escape letters to the class numbers that class_property tests.
 * AsciiClasses precomputes those tests for every ASCII code point.
 */
#include "lua_pattern/pattern.hpp"

#include "unicode/properties.hpp"
#include "utf8.hpp"

namespace lua_utf8::pattern {
namespace {

using unicode::GeneralCategory;

// Covers C0 controls, DEL and C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Outside ASCII, decimal, letter and other numbers all count as digits.
bool is_digit_class(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const GeneralCategory gc = unicode::general_category(c);
  return gc == GeneralCategory::Nd || gc == GeneralCategory::Nl || gc == GeneralCategory::No;
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

// The kinds follow class_kind's letters a, c, d, g, l, p, s, u, w, x and z. Outside ASCII, %p
// means any code point that is not a control, space, letter or digit. %x stays ASCII, and %z
// matches only NUL.
bool class_property(std::uint8_t kind, char32_t c) {
  switch (kind) {
    case 0: return unicode::is_alphabetic(c);
    case 1: return is_control(c);
    case 2: return is_digit_class(c);
    case 3: return !unicode::is_white_space(c) && !is_control(c);
    case 4: return unicode::is_lowercase(c);
    case 5:
      if (c < 0x80) return is_ascii_punct(c);
      return !is_control(c) && !unicode::is_white_space(c) && !unicode::is_alphabetic(c) &&
             !is_digit_class(c);
    case 6: return unicode::is_white_space(c);
    case 7: return unicode::is_uppercase(c);
    case 8: return unicode::is_alphabetic(c) || is_digit_class(c);
    case 9: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case 10: return c == 0;
    default: return false;
  }
}

// Bit k of bits[c] is class_property(k, c), for k from 0 to 10.
AsciiClasses::AsciiClasses() {
  for (char32_t c = 0; c < 128; ++c) {
    bits[c] = 0;
    for (std::uint8_t k = 0; k <= 10; ++k)
      if (class_property(k, c)) bits[c] |= static_cast<std::uint16_t>(1u << k);
  }
}
const AsciiClasses kAsciiClasses;

namespace {

// Writes into the caller's result, which saves moving the item list out when it is done.
class Parser {
 public:
  Parser(std::string_view text, bool ignore_anchor, LuaPattern& out)
      : text_(text), ignore_anchor_(ignore_anchor), out_(out) {}

  std::expected<void, PatternError> run() {
    // With ignore_anchor set, a leading '^' is consumed and dropped rather than kept as a literal.
    if (consume('^') && !ignore_anchor_) add(ItemKind::StartAnchor);
    char32_t ch;
    while (next(ch)) {
      switch (ch) {
        // '$' anchors only as the last character; anywhere else it is a literal that may take a
        // quantifier.
        case '$':
          if (at_end())
            add(ItemKind::EndAnchor);
          else
            add_single(ItemKind::Literal, '$');
          break;
        case '(': {
          // Captures are numbered in the order their '(' appears. "()" becomes a position capture,
          // which never joins the open list.
          const std::uint64_t n = out_.capture_count++;
          ++out_.nesting;
          if (consume(')')) {
            add(ItemKind::PositionCapture).index = n;
          } else {
            open_.push_back(n);
            if (n < 9) open_low_ |= static_cast<std::uint16_t>(1u << n);
            add(ItemKind::CaptureOpen).index = n;
          }
          break;
        }
        case ')':
          if (open_.empty()) return fail("unmatched capture close");
          // Each capture item adds one to the nesting count, and so does each quantified item.
          ++out_.nesting;
          add(ItemKind::CaptureClose).index = open_.back();
          if (open_.back() < 9) open_low_ &= static_cast<std::uint16_t>(~(1u << open_.back()));
          open_.pop_back();
          break;
        case '.': add_single(ItemKind::Any, 0); break;
        case '[': {
          auto set = parse_set();
          if (!set) return std::unexpected(set.error());
          add_single(ItemKind::Set, 0).index = *set;
          break;
        }
        case '%': {
          auto ok = parse_escape();
          if (!ok) return std::unexpected(ok.error());
          break;
        }
        default: add_single(ItemKind::Literal, ch);
      }
    }
    if (!open_.empty()) return fail("unmatched capture open");
    // Only this error has too_complex set, so its message reaches Lua unchanged, while the others
    // report as a malformed pattern.
    if (out_.nesting > kMaxNesting)
      return std::unexpected(PatternError{"pattern too complex", true});
    // '$' in mid-pattern and escapes such as "%." are plain literals, so a pattern using them can
    // still take the substring path.
    out_.is_literal = !out_.items.empty();
    for (const PatternItem& item : out_.items) {
      if (item.kind != ItemKind::Literal || item.quantifier != Quantifier::None) {
        out_.is_literal = false;
        break;
      }
    }
    if (out_.is_literal)
      for (const PatternItem& item : out_.items) utf8_encode(item.cp, out_.literal);
    return {};
  }

 private:
  std::string_view text_;
  bool ignore_anchor_;
  std::size_t cursor_ = 0;
  SmallVector<std::uint64_t, 16> open_;
  // Which of the captures a back-reference can name (indexes 0 to 8) are open: one test per
  // reference, however deep the nesting.
  std::uint16_t open_low_ = 0;
  LuaPattern& out_;

  static std::unexpected<PatternError> fail(std::string message) {
    return std::unexpected(PatternError{std::move(message)});
  }

  bool at_end() const { return cursor_ >= text_.size(); }

  char32_t peek(int& len) const {
    const auto b = static_cast<unsigned char>(text_[cursor_]);
    if (b < 0x80) {
      len = 1;
      return b;
    }
    std::uint32_t cp = 0;
    len = decode_at(text_, cursor_, false, cp);
    if (len == 0) len = 1;  // unreachable for UTF-8 text; keeps the cursor moving
    return cp;
  }

  bool next(char32_t& ch) {
    if (at_end()) return false;
    int len;
    ch = peek(len);
    cursor_ += static_cast<std::size_t>(len);
    return true;
  }

  // Every character the grammar looks for is ASCII, and no byte of a longer character is.
  bool consume(char c) {
    if (at_end() || text_[cursor_] != c) return false;
    ++cursor_;
    return true;
  }

  Quantifier parse_quantifier() {
    if (at_end()) return Quantifier::None;
    Quantifier q;
    switch (text_[cursor_]) {
      case '*': q = Quantifier::ZeroOrMore; break;
      case '+': q = Quantifier::OneOrMore; break;
      case '-': q = Quantifier::ZeroOrMoreLazy; break;
      case '?': q = Quantifier::Optional; break;
      default: return Quantifier::None;
    }
    ++cursor_;
    return q;
  }

  PatternItem& add(ItemKind kind) {
    PatternItem& item = out_.items.emplace_back();
    item.kind = kind;
    return item;
  }

  PatternItem& add_single(ItemKind kind, char32_t cp) {
    // The quantifier is the character after the item, so "a-" is a lazy repetition of 'a'.
    const Quantifier q = parse_quantifier();
    PatternItem& item = add(kind);
    item.cp = cp;
    item.quantifier = q;
    if (q != Quantifier::None) ++out_.nesting;
    return item;
  }

  std::expected<void, PatternError> parse_escape() {
    char32_t e;
    if (!next(e)) return fail("pattern ends with '%'");
    if (e == 'b') {
      char32_t x, y;
      if (!next(x)) return fail("missing opening character for '%b'");
      if (!next(y)) return fail("missing closing character for '%b'");
      // Since x and y differ, the matcher's close test cannot also count as an open.
      if (x == y) return fail("'%b' needs two distinct characters");
      PatternItem& item = add(ItemKind::Balance);
      item.cp = x;
      item.close = y;
      return {};
    }
    if (e == '0') return fail("invalid capture index %0");
    if (e == 'f') {
      if (!consume('[')) return fail("expected '['");
      auto set = parse_set();
      if (!set) return std::unexpected(set.error());
      add(ItemKind::Frontier).index = *set;
      return {};
    }
    // A reference to a capture that is still open is rejected, as in "(a%1)". A capture not yet
    // opened, as in "%1(a)", is accepted here but fails at match time.
    if (e >= '1' && e <= '9') {
      const std::uint64_t d = e - '0';
      if (open_low_ & (1u << (d - 1)))
        return fail("invalid capture index %" + std::string(1, static_cast<char>(e)));
      add(ItemKind::BackReference).index = d;
      return {};
    }
    // An uppercase class letter sets the complement flag. Any other escaped character, such as
    // "%.", is that character taken literally.
    const char32_t lower = (e >= 'A' && e <= 'Z') ? e + 32 : e;
    std::uint8_t kind;
    if (class_kind(lower, kind)) {
      PatternItem& item = add_single(ItemKind::Class, 0);
      item.cls = CharClass{lower != e, kind};
    } else {
      add_single(ItemKind::Literal, e);
    }
    return {};
  }

  std::expected<std::uint64_t, PatternError> parse_set() {
    CharSet set;
    set.negate = consume('^');
    // A ']' right after "[" or "[^" is a member, so "[]]" matches ']'.
    if (consume(']')) set.items.push_back(SetItem{SetItem::Char, ']'});
    for (;;) {
      if (at_end()) break;
      int len;
      if (peek(len) == ']') break;
      char32_t ch = 0;
      next(ch);
      if (ch == '%') {
        char32_t e = 0;
        if (!next(e)) return fail("unexpected end of pattern");
        const char32_t lower = (e >= 'A' && e <= 'Z') ? e + 32 : e;
        std::uint8_t kind;
        if (class_kind(lower, kind)) {
          SetItem item{SetItem::Class};
          item.cls = CharClass{lower != e, kind};
          set.items.push_back(item);
          continue;
        }
        ch = e;
      }
      // A '-' just before the closing ']' is a member, so "[a-]" holds 'a' and '-'. Otherwise the
      // '-' forms a range, which may start from an escaped character.
      if (consume('-')) {
        if (at_end()) return fail("unexpected end of pattern");
        if (peek(len) == ']') {
          set.items.push_back(SetItem{SetItem::Char, ch});
          set.items.push_back(SetItem{SetItem::Char, '-'});
          continue;
        }
        char32_t hi = 0;
        next(hi);
        set.items.push_back(SetItem{SetItem::Range, ch, hi});
        continue;
      }
      set.items.push_back(SetItem{SetItem::Char, ch});
    }
    if (!consume(']')) return fail("expected ']'");
    out_.sets.push_back(std::move(set));
    return out_.sets.size() - 1;
  }
};

}  // namespace

bool class_kind(char32_t letter, std::uint8_t& kind) {
  switch (letter) {
    case 'a': kind = 0; return true;
    case 'c': kind = 1; return true;
    case 'd': kind = 2; return true;
    case 'g': kind = 3; return true;
    case 'l': kind = 4; return true;
    case 'p': kind = 5; return true;
    case 's': kind = 6; return true;
    case 'u': kind = 7; return true;
    case 'w': kind = 8; return true;
    case 'x': kind = 9; return true;
    case 'z': kind = 10; return true;
    default: return false;
  }
}

// Stops at the first matching item, and negate then flips the result.
bool set_matches(const CharSet& set, char32_t c) {
  bool found = false;
  for (const SetItem& item : set.items) {
    switch (item.kind) {
      case SetItem::Char: found = item.lo == c; break;
      case SetItem::Range: found = item.lo <= c && c <= item.hi; break;
      case SetItem::Class: found = char_class_matches(item.cls, c); break;
    }
    if (found) break;
  }
  return found != set.negate;
}

std::expected<LuaPattern, PatternError> lua_pattern_parse(std::string_view pattern,
                                                          bool ignore_anchor) {
  // The parser fills the default-constructed value in place, and any error replaces it.
  std::expected<LuaPattern, PatternError> result;
  if (auto parsed = Parser(pattern, ignore_anchor, *result).run(); !parsed)
    result = std::unexpected(std::move(parsed.error()));
  return result;
}

}  // namespace lua_utf8::pattern
