// Lua's pattern language over code points: the parsed form of a pattern and its parser.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lua_pattern/small_vector.hpp"

namespace lua_utf8::pattern {

enum class Quantifier : std::uint8_t { ZeroOrMore, OneOrMore, ZeroOrMoreLazy, Optional, None };

struct CharClass {
  bool negate = false;
  std::uint8_t kind = 0;  // a 0, c 1, d 2, g 3, l 4, p 5, s 6, u 7, w 8, x 9, z 10
};
// Whether the class letter (lower case) has a class, and its kind.
bool class_kind(char32_t letter, std::uint8_t& kind);
// Whether c has the property of the class kind (negation aside).
bool class_property(std::uint8_t kind, char32_t c);
// The classes of the ASCII range, one bit per kind, built once from the same definitions.
struct AsciiClasses {
  std::uint16_t bits[128];
  AsciiClasses();
};
extern const AsciiClasses kAsciiClasses;
// Inline: the matcher and the set tests run it once per code point.
// The class by reference: a copy of the two bytes is spilled and read back wider by GCC.
[[gnu::always_inline]] inline bool char_class_matches(const CharClass& cls, char32_t c) {
  const bool has = c < 128 ? (kAsciiClasses.bits[c] >> cls.kind) & 1 : class_property(cls.kind, c);
  return has != cls.negate;
}

struct SetItem {
  enum Kind : std::uint8_t { Char, Range, Class } kind;
  char32_t lo = 0;  // Char: the code point
  char32_t hi = 0;
  CharClass cls;
};
struct CharSet {
  std::vector<SetItem> items;
  bool negate = false;
};
bool set_matches(const CharSet& set, char32_t c);

enum class ItemKind : std::uint8_t {
  Literal,
  Any,
  Class,
  Set,
  BackReference,
  Balance,
  Frontier,
  CaptureOpen,
  CaptureClose,
  PositionCapture,
  StartAnchor,
  EndAnchor,
};

struct PatternItem {
  ItemKind kind;
  Quantifier quantifier = Quantifier::None;  // single-character items only
  CharClass cls;                             // Class
  char32_t cp = 0;                           // Literal; Balance open
  char32_t close = 0;                        // Balance close
  std::uint64_t index = 0;  // capture index; back-reference number; set index (Set, Frontier)
};

struct LuaPattern {
  // Provided, so that a value-initialised pattern (an expected that is about to be parsed into)
  // does not zero the inline item storage first.
  LuaPattern() {}
  SmallVector<PatternItem, 16> items;
  std::vector<CharSet> sets;
  std::uint64_t capture_count = 0;
  // Items that make the matcher nest one level deeper on a path through the pattern.
  std::uint64_t nesting = 0;
  // Set when every item is an unquantified literal: the pattern is then that text.
  bool is_literal = false;
  std::string literal;
};

// More nesting than this is refused, so that matching stays within a small native stack.
inline constexpr std::uint64_t kMaxNesting = 1000;

struct PatternError {
  std::string message;
  bool too_complex = false;  // the nesting bound, not a grammar fault
};

std::expected<LuaPattern, PatternError> lua_pattern_parse(std::string_view pattern,
                                                          bool ignore_anchor);

}  // namespace lua_utf8::pattern
