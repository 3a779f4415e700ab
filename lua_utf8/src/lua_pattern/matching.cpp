/*
 * Runs a parsed LuaPattern over a UTF-8 subject by recursive backtracking. lua_pattern_find
 * chooses how to search: a pattern of plain literals is found with memmem, an anchored pattern is
 * tried only at start, and any other pattern is tried at each candidate start that
 * skip_to_candidate finds. Matcher::match walks the items in order and keeps captures in
 * per-capture slots, which it restores when it backtracks. next_match calls lua_pattern_find again
 * and again to walk successive matches, and count_chars keeps the character count right whenever a
 * search jumps ahead by bytes.
 */
#include "lua_pattern/matching.hpp"

#include "utf8.hpp"

#include <cstring>

#include <emmintrin.h>

namespace lua_utf8::pattern {
namespace {

// Open lies between '(' and ')', Closed comes after ')', and Position marks a "()" capture, which
// records only start.
enum class SlotState : std::uint8_t { Unset, Open, Closed, Position };
struct Slot {
  SlotState state = SlotState::Unset;
  SubjectPos start;
  SubjectPos end;
};

// Decodes the code point at offset i of well-formed UTF-8 text.
inline char32_t decode(const unsigned char* p, std::uint64_t i, int& len) {
  const unsigned b = p[i];
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // Lead bytes below 0xE0 begin two-byte sequences, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  // Neither the continuation bytes nor the end of p is checked, so i must begin a whole sequence.
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
         (p[i + 3] & 0x3F);
}

class Matcher {
 public:
  // Holds pointers into s and into pat, so both must outlive the Matcher. There is one slot for
  // each capture number.
  Matcher(std::string_view s, const LuaPattern& pat)
      : p_(reinterpret_cast<const unsigned char*>(s.data())),
        size_(s.size()),
        pat_(pat),
        items_(pat.items.data()),
        count_(pat.items.size()),
        slots_(pat.capture_count) {}

  void reset() {
    for (Slot& s : slots_) s.state = SlotState::Unset;
  }

  bool single_matches(const PatternItem& it, char32_t c) const {
    switch (it.kind) {
      case ItemKind::Literal: return c == it.cp;
      case ItemKind::Any: return true;
      case ItemKind::Class: return char_class_matches(it.cls, c);
      default: return set_matches(pat_.sets[it.index], c);
    }
  }

  // The byte length of the code point at byte when the single-character item matches it, else
  // 0. A length, not a position written through a reference: positions stay in registers.
  int single_len(const PatternItem& it, std::uint64_t byte) const {
    if (byte >= size_) return 0;
    int len;
    const char32_t c = decode(p_, byte, len);
    return single_matches(it, c) ? len : 0;
  }
  static SubjectPos past(SubjectPos pos, int len) {
    return SubjectPos{pos.byte + static_cast<std::uint64_t>(len), pos.chr + 1};
  }

  // Requires pos.byte > 0. It skips continuation bytes back to the previous lead byte, so from
  // byte 3 after "aé" it returns to byte 1, and it lowers the count by one.
  SubjectPos step_back(SubjectPos pos) const {
    std::uint64_t b = pos.byte - 1;
    while (b > 0 && (p_[b] & 0xC0) == 0x80) --b;
    return SubjectPos{b, pos.chr - 1};
  }

  // Each nested call handles a later item than its caller, so the depth never exceeds the
  // pattern's nesting count, which the parser bounds.
  bool match(SubjectPos pos, std::size_t i, SubjectPos& out) {
    // Items that cannot branch advance pos and i inside this loop. Only choice points recurse, and
    // a true result leaves the match's end in out.
    for (;;) {
      if (i == count_) {
        out = pos;
        return true;
      }
      const PatternItem& it = items_[i];
      switch (it.kind) {
        case ItemKind::Literal:
        case ItemKind::Any:
        case ItemKind::Class:
        case ItemKind::Set: {
          const int len = single_len(it, pos.byte);
          switch (it.quantifier) {
            case Quantifier::None:
              if (len == 0) return false;
              pos = past(pos, len);
              ++i;
              continue;
            // Tries consuming one code point first. If the rest then fails, control falls through
            // and the item is skipped at the same position.
            case Quantifier::Optional:
              if (len != 0 && match(past(pos, len), i + 1, out)) return true;
              ++i;
              continue;
            // Tries the rest of the pattern before taking each extra code point, so the shortest
            // run that lets the rest match wins.
            case Quantifier::ZeroOrMoreLazy: {
              for (;;) {
                if (match(pos, i + 1, out)) return true;
                const int n = single_len(it, pos.byte);
                if (n == 0) return false;
                pos = past(pos, n);
              }
            }
            case Quantifier::ZeroOrMore:
            case Quantifier::OneOrMore: {
              if (len == 0) {
                if (it.quantifier == Quantifier::OneOrMore) return false;
                ++i;
                continue;
              }
              // Takes the longest run first, then retries the rest at each shorter end down to
              // least. For '+' least is one code point in, and for '*' it is pos. For "a*b" on
              // "aab" the run ends at byte 2, where "b" matches at once.
              SubjectPos cur = past(pos, len);
              const std::uint64_t least =
                  it.quantifier == Quantifier::OneOrMore ? cur.byte : pos.byte;
              for (int n; (n = single_len(it, cur.byte)) != 0;) cur = past(cur, n);
              // Back off one code point at a time instead of remembering every position.
              for (;;) {
                if (match(cur, i + 1, out)) return true;
                if (cur.byte == least) return false;
                cur = step_back(cur);
              }
            }
          }
          return false;
        }
        // %1 to %9 name slots 0 to 8. A reference to a missing, still-open or position capture
        // fails. The captured bytes are compared directly, and chr grows by the capture's length
        // in code points.
        case ItemKind::BackReference: {
          const std::uint64_t d = it.index;
          if (d == 0 || d > slots_.size()) return false;
          const Slot& s = slots_[d - 1];
          if (s.state != SlotState::Closed) return false;
          const std::uint64_t len = s.end.byte - s.start.byte;
          if (size_ - pos.byte < len) return false;
          if (std::memcmp(p_ + pos.byte, p_ + s.start.byte, len) != 0) return false;
          pos = SubjectPos{pos.byte + len, pos.chr + (s.end.chr - s.start.chr)};
          ++i;
          continue;
        }
        // %bxy: depth counts x up and y down until it returns to zero, and the closing y is
        // consumed. Only the first balanced end is tried, and reaching the subject's end first
        // fails.
        case ItemKind::Balance: {
          if (pos.byte >= size_) return false;
          int len;
          if (decode(p_, pos.byte, len) != it.cp) return false;
          SubjectPos cur{pos.byte + static_cast<std::uint64_t>(len), pos.chr + 1};
          std::uint64_t depth = 1;
          for (;;) {
            if (cur.byte >= size_) return false;
            const char32_t c = decode(p_, cur.byte, len);
            cur = SubjectPos{cur.byte + static_cast<std::uint64_t>(len), cur.chr + 1};
            if (c == it.close) {
              if (--depth == 0) break;
            } else if (c == it.cp) {
              ++depth;
            }
          }
          pos = cur;
          ++i;
          continue;
        }
        // A zero-width test that holds where the previous code point is outside the set and the
        // next one is inside. Both ends of the subject count as code point 0, so "%f[%a]" holds
        // before a letter at byte 0.
        case ItemKind::Frontier: {
          char32_t prev = 0, cur = 0;
          int len;
          if (pos.byte > 0) prev = decode(p_, step_back(pos).byte, len);
          if (pos.byte < size_) cur = decode(p_, pos.byte, len);
          const CharSet& set = pat_.sets[it.index];
          if (set_matches(set, prev) || !set_matches(set, cur)) return false;
          ++i;
          continue;
        }
        // Records pos in the slot and tries the rest. If the rest fails, the slot gets back its
        // earlier state, so other branches see the captures as they were.
        case ItemKind::CaptureOpen:
        case ItemKind::CaptureClose:
        case ItemKind::PositionCapture: {
          // Only the fields an item sets are saved and restored.
          Slot& slot = slots_[it.index];
          const SlotState state = slot.state;
          if (it.kind == ItemKind::CaptureClose) {
            const SubjectPos end = slot.end;
            slot.state = SlotState::Closed;
            slot.end = pos;
            if (match(pos, i + 1, out)) return true;
            slot.state = state;
            slot.end = end;
            return false;
          }
          const SubjectPos start = slot.start;
          slot.state = it.kind == ItemKind::CaptureOpen ? SlotState::Open : SlotState::Position;
          slot.start = pos;
          if (match(pos, i + 1, out)) return true;
          slot.state = state;
          slot.start = start;
          return false;
        }
        case ItemKind::EndAnchor:
          if (pos.byte != size_) return false;
          ++i;
          continue;
        // lua_pattern_find handles a leading anchor itself and starts matching at item 1, so
        // reaching this item fails.
        case ItemKind::StartAnchor: return false;
      }
    }
  }

  SmallVector<Capture, 8> captures() const {
    SmallVector<Capture, 8> out;
    for (const Slot& s : slots_)
      out.push_back(Capture{s.state == SlotState::Position, s.start, s.end});
    return out;
  }

  // The next start at or after from where the first item can match, for patterns whose first
  // item must consume a code point; returns false when there is none.
  bool skip_to_candidate(SubjectPos& from) const {
    const PatternItem& first = items_[0];
    const bool required =
        first.quantifier == Quantifier::None || first.quantifier == Quantifier::OneOrMore;
    if (!required) return true;
    // An ASCII byte never occurs inside a multi-byte sequence, so memchr lands on a code point
    // boundary. The skipped bytes are then counted so that chr stays in step.
    if (first.kind == ItemKind::Literal && first.cp < 0x80) {
      const void* hit = std::memchr(p_ + from.byte, static_cast<int>(first.cp), size_ - from.byte);
      if (!hit) return false;
      const std::uint64_t at = static_cast<const unsigned char*>(hit) - p_;
      from.chr +=
          count_chars(std::string_view(reinterpret_cast<const char*>(p_), size_), from.byte, at);
      from.byte = at;
      return true;
    }
    if (first.kind != ItemKind::Class && first.kind != ItemKind::Set &&
        first.kind != ItemKind::Literal)
      return true;
    // Returning false at the end is correct, because a required code point cannot match there.
    while (from.byte < size_ && single_len(first, from.byte) == 0) {
      int len;
      decode(p_, from.byte, len);
      from = SubjectPos{from.byte + static_cast<std::uint64_t>(len), from.chr + 1};
    }
    return from.byte < size_;
  }

  std::uint64_t size() const { return size_; }
  SubjectPos advance(SubjectPos pos) const {
    if (pos.byte >= size_) return pos;
    int len;
    decode(p_, pos.byte, len);
    return SubjectPos{pos.byte + static_cast<std::uint64_t>(len), pos.chr + 1};
  }

 private:
  const unsigned char* p_;
  std::uint64_t size_;
  const LuaPattern& pat_;
  const PatternItem* items_;
  std::size_t count_;
  SmallVector<Slot, 8> slots_;
};

}  // namespace

// Counts code points as bytes minus continuation bytes. Read as signed bytes, continuation bytes
// 0x80 to 0xBF are -128 to -65, the only values below -64, so the compare sets one mask bit per
// continuation byte. For "aé" the result is 3 - 1 = 2.
std::uint64_t count_chars(std::string_view s, std::uint64_t from, std::uint64_t to) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::uint64_t conts = 0;
  std::uint64_t i = from;
  const __m128i limit = _mm_set1_epi8(-64);
  while (i + 16 <= to) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    conts += static_cast<std::uint64_t>(
        popcount16(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(limit, v)))));
    i += 16;
  }
  for (; i < to; ++i) conts += (p[i] & 0xC0) == 0x80;
  return (to - from) - conts;
}

std::optional<MatchResult> lua_pattern_find(std::string_view subject, const LuaPattern& pattern,
                                            SubjectPos start, bool anchor_at_subject_start) {
  // Each item is one code point, so the end's character count is the start's count plus the number
  // of items.
  if (pattern.is_literal) {
    if (start.byte > subject.size()) return std::nullopt;
    const void* hit = memmem(subject.data() + start.byte, subject.size() - start.byte,
                             pattern.literal.data(), pattern.literal.size());
    if (!hit) return std::nullopt;
    const std::uint64_t at =
        static_cast<std::uint64_t>(static_cast<const char*>(hit) - subject.data());
    const SubjectPos from{at, start.chr + count_chars(subject, start.byte, at)};
    return MatchResult{
        {}, from, SubjectPos{at + pattern.literal.size(), from.chr + pattern.items.size()}};
  }
  Matcher m(subject, pattern);
  SubjectPos end;
  // Only start is tried, and matching begins after the anchor item. With anchor_at_subject_start
  // set, any start other than byte 0 fails.
  if (!pattern.items.empty() && pattern.items[0].kind == ItemKind::StartAnchor) {
    if (anchor_at_subject_start && start.byte != 0) return std::nullopt;
    if (!m.match(start, 1, end)) return std::nullopt;
    return MatchResult{m.captures(), start, end};
  }
  SubjectPos p = start;
  // skip_to_candidate reads items_[0], so an empty pattern skips it.
  const bool prefilter = !pattern.items.empty();
  for (;;) {
    if (prefilter && !m.skip_to_candidate(p)) return std::nullopt;
    m.reset();
    if (m.match(p, 0, end)) return MatchResult{m.captures(), p, end};
    // The end position is also tried, so an empty match there can be found.
    if (p.byte >= m.size()) return std::nullopt;
    p = m.advance(p);
  }
}

// A match that ends where the previous one ended is dropped, and the search is retried one code
// point past that match's start. For "a*" on "ab" this yields [0,1), skips the empty match at 1,
// and then yields the empty match at 2.
std::optional<MatchResult> next_match(MatchIterator& it) {
  auto found = lua_pattern_find(it.subject, *it.pattern, it.next, true);
  while (found) {
    if (!it.last_end || found->end.byte != it.last_end->byte) {
      it.last_end = found->end;
      it.next = found->end;
      return found;
    }
    if (found->start.byte >= it.subject.size()) return std::nullopt;
    int len;
    decode(reinterpret_cast<const unsigned char*>(it.subject.data()), found->start.byte, len);
    it.next = SubjectPos{found->start.byte + static_cast<std::uint64_t>(len), found->start.chr + 1};
    found = lua_pattern_find(it.subject, *it.pattern, it.next, true);
  }
  return std::nullopt;
}

}  // namespace lua_utf8::pattern
