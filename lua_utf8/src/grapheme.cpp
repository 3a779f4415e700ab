#include "grapheme.hpp"

#include <cstdint>

#include "unicode/ucd.hpp"
#include "unicode/utf8_text.hpp"

namespace lua_utf8 {

namespace {

namespace u = unicode;
using Gcb = u::GraphemeClusterBreak;
using InCB = u::IndicConjunctBreak;

bool is_control(Gcb g) { return g == Gcb::Control || g == Gcb::CR || g == Gcb::LF; }

// What the rules that look further back than one character need to know.
struct Context {
  Gcb prev;
  std::uint64_t regional_run = 0;  // regional indicators ending at prev
  // GB11: 0 nothing, 1 after ExtPict Extend*, 2 after ExtPict Extend* ZWJ.
  std::uint8_t emoji = 0;
  // GB9c: 0 nothing, 1 after Consonant [Extend Linker]* with no Linker yet, 2 with a Linker.
  std::uint8_t conjunct = 0;

  void take(char32_t c, Gcb g) {
    regional_run = g == Gcb::RegionalIndicator ? regional_run + 1 : 0;
    if (u::is_extended_pictographic(c)) {
      emoji = 1;
    } else if (emoji == 1 && g == Gcb::Extend) {
      emoji = 1;
    } else if (emoji == 1 && g == Gcb::ZWJ) {
      emoji = 2;
    } else {
      emoji = 0;
    }
    switch (u::indic_conjunct_break(c)) {
      case InCB::Consonant: conjunct = 1; break;
      case InCB::Linker: conjunct = conjunct != 0 ? 2 : 0; break;
      case InCB::Extend: break;
      case InCB::None: conjunct = 0; break;
    }
    prev = g;
  }

  bool breaks_before(char32_t c, Gcb g) const {
    if (prev == Gcb::CR && g == Gcb::LF) return false;   // GB3
    if (is_control(prev) || is_control(g)) return true;  // GB4, GB5
    if (prev == Gcb::L && (g == Gcb::L || g == Gcb::V || g == Gcb::LV || g == Gcb::LVT))
      return false;                                                                         // GB6
    if ((prev == Gcb::LV || prev == Gcb::V) && (g == Gcb::V || g == Gcb::T)) return false;  // GB7
    if ((prev == Gcb::LVT || prev == Gcb::T) && g == Gcb::T) return false;                  // GB8
    if (g == Gcb::Extend || g == Gcb::ZWJ) return false;                                    // GB9
    if (g == Gcb::SpacingMark) return false;                                                // GB9a
    if (prev == Gcb::Prepend) return false;                                                 // GB9b
    if (conjunct == 2 && u::indic_conjunct_break(c) == InCB::Consonant) return false;       // GB9c
    if (emoji == 2 && u::is_extended_pictographic(c)) return false;                         // GB11
    if (prev == Gcb::RegionalIndicator && g == Gcb::RegionalIndicator && regional_run % 2 == 1)
      return false;  // GB12, GB13
    return true;     // GB999
  }
};

}  // namespace

std::size_t grapheme_cluster_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  const char32_t first = u::decode_valid(text, i);
  // Two printable ASCII characters in a row always break (GB999): the common case.
  if (first >= 0x20 && first < 0x7F &&
      (i == text.size() || (static_cast<unsigned char>(text[i]) >= 0x20 &&
                            static_cast<unsigned char>(text[i]) < 0x7F))) {
    return i;
  }
  Context context{u::grapheme_cluster_break(first)};
  context.take(first, context.prev);
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = u::decode_valid(text, next);
    const Gcb g = u::grapheme_cluster_break(c);
    if (context.breaks_before(c, g)) return i;
    context.take(c, g);
    i = next;
  }
  return i;
}

}  // namespace lua_utf8
