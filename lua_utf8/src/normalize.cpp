#include "normalize.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "unicode/ucd.hpp"
#include "unicode/utf8_text.hpp"

namespace lua_utf8 {

namespace {

namespace u = unicode;

constexpr char32_t kHangulS = 0xAC00, kHangulL = 0x1100, kHangulV = 0x1161, kHangulT = 0x11A7;
constexpr char32_t kHangulVCount = 21, kHangulTCount = 28, kHangulSCount = 11172;

// Every character whose lead byte is below 0xCC is below U+0300: combining class 0, quick check
// Yes.
constexpr unsigned char kFirstQuestionableLead = 0xCC;

// A character with combining class 0 and quick check Yes starts a segment: nothing before it
// can reorder with it or compose with it, so segments normalize independently.
bool starts_segment(char32_t c) {
  if (c < 0x300 || u::detail::in_nfc_yes_block(c)) return true;
  const u::detail::CharRecord& r = u::detail::record(c);
  return r.combining_class == 0 &&
         static_cast<u::QuickCheck>(r.nfc_quick_check) == u::QuickCheck::Yes;
}

// The end of the segment that starts at offset begin (the offset of the next segment start).
std::size_t segment_end(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  u::decode_valid(text, i);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < kFirstQuestionableLead) return i;
    std::size_t next = i;
    if (starts_segment(u::decode_valid(text, next))) return i;
    i = next;
  }
  return i;
}

// The offset of the last segment start at or before offset at (0 when there is none).
std::size_t segment_start_before(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (starts_segment(u::decode_valid(text, next))) return start;
    i = start;
  }
  return 0;
}

void decompose_into(char32_t c, std::vector<char32_t>& out) {
  if (c - kHangulS < kHangulSCount) {
    const char32_t s = c - kHangulS;
    out.push_back(kHangulL + s / (kHangulVCount * kHangulTCount));
    out.push_back(kHangulV + (s % (kHangulVCount * kHangulTCount)) / kHangulTCount);
    if (s % kHangulTCount != 0) out.push_back(kHangulT + s % kHangulTCount);
    return;
  }
  // Nothing below U+00C0 decomposes.
  const auto d = c < 0xC0 ? std::span<const char32_t>{} : u::canonical_decomposition(c);
  if (d.empty()) {
    out.push_back(c);
  } else {
    out.insert(out.end(), d.begin(), d.end());
  }
}

// Stable sort of every run of non-starters by combining class.
void canonical_order(std::vector<char32_t>& cps) {
  std::size_t i = 0;
  while (i < cps.size()) {
    if (u::canonical_combining_class(cps[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < cps.size() && u::canonical_combining_class(cps[j]) != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(i),
                       cps.begin() + static_cast<std::ptrdiff_t>(j), [](char32_t a, char32_t b) {
                         return u::canonical_combining_class(a) < u::canonical_combining_class(b);
                       });
    }
    i = j;
  }
}

// Canonical composition in place: each character composes with the last starter unless a
// character between them is a starter or has a combining class at least its own.
void compose(std::vector<char32_t>& cps) {
  std::size_t out = 0;
  std::size_t starter = 0;
  bool have_starter = false;
  bool adjacent = false;  // nothing kept between the starter and the current character
  std::uint8_t last_class = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const u::detail::CharRecord& r = u::detail::record(c);
    const std::uint8_t cc = r.combining_class;
    // Only a character of quick check Maybe is ever the second of a composition (the
    // generator checks this of the data).
    if (have_starter && static_cast<u::QuickCheck>(r.nfc_quick_check) == u::QuickCheck::Maybe &&
        (adjacent || (last_class != 0 && last_class < cc))) {
      if (char32_t composite = u::compose_pair(cps[starter], c)) {
        cps[starter] = composite;
        continue;
      }
    }
    if (cc == 0) {
      starter = out;
      have_starter = true;
      adjacent = true;
    } else {
      adjacent = false;
      last_class = cc;
    }
    cps[out++] = c;
  }
  cps.resize(out);
}

// The NFC form of one segment (or of any run of whole characters).
void normalize_run(std::string_view run, std::vector<char32_t>& cps) {
  cps.clear();
  for (std::size_t i = 0; i < run.size();) decompose_into(u::decode_valid(run, i), cps);
  canonical_order(cps);
  compose(cps);
}

enum class Check : std::uint8_t { Yes, No, Maybe, Invalid };

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks well-formedness and runs the quick check in the same pass. On No or Maybe, first is
// the offset of the first questioned character. After a No only the well-formedness of the rest
// is checked.
Check quick_check(std::string_view text, std::size_t& first) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Check answer = Check::Yes;
  std::uint8_t last_class = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned b0 = p[i];
    if (b0 < 0x80) {
      i += u::ascii_prefix(text.substr(i));
      last_class = 0;
      continue;
    }
    const std::size_t at = i;
    char32_t c;
    if (b0 < 0xC2) return Check::Invalid;
    if (b0 < 0xE0) {
      if (n - i < 2 || !is_cont(p[i + 1])) return Check::Invalid;
      c = ((b0 & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (b0 < 0xF0) {
      if (n - i < 3) return Check::Invalid;
      const unsigned b1 = p[i + 1];
      if (b1 < (b0 == 0xE0 ? 0xA0u : 0x80u) || b1 > (b0 == 0xED ? 0x9Fu : 0xBFu) ||
          !is_cont(p[i + 2])) {
        return Check::Invalid;
      }
      c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
    } else if (b0 < 0xF5) {
      if (n - i < 4) return Check::Invalid;
      const unsigned b1 = p[i + 1];
      if (b1 < (b0 == 0xF0 ? 0x90u : 0x80u) || b1 > (b0 == 0xF4 ? 0x8Fu : 0xBFu) ||
          !is_cont(p[i + 2]) || !is_cont(p[i + 3])) {
        return Check::Invalid;
      }
      c = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
          (p[i + 3] & 0x3Fu);
      i += 4;
    } else {
      return Check::Invalid;
    }
    if (answer == Check::No) continue;
    if (c < 0x300 || u::detail::in_nfc_yes_block(c)) {
      last_class = 0;
      continue;
    }
    const u::detail::CharRecord& r = u::detail::record(c);
    const std::uint8_t cc = r.combining_class;
    const auto qc = static_cast<u::QuickCheck>(r.nfc_quick_check);
    if ((cc != 0 && last_class > cc) || qc == u::QuickCheck::No) {
      if (answer == Check::Yes) first = at;
      answer = Check::No;
      continue;
    }
    if (qc == u::QuickCheck::Maybe && answer == Check::Yes) {
      first = at;
      answer = Check::Maybe;
    }
    last_class = cc;
  }
  return answer;
}

// A segment of one starter with quick check Yes is its own NFC (most segments of most text).
bool single_starter(std::string_view run) {
  std::size_t i = 0;
  const char32_t c = u::decode_valid(run, i);
  return i == run.size() && starts_segment(c);
}

bool run_unchanged(std::string_view run, const std::vector<char32_t>& cps) {
  std::size_t i = 0;
  for (char32_t c : cps) {
    if (i >= run.size() || u::decode_valid(run, i) != c) return false;
  }
  return i == run.size();
}

// After a Maybe at first: whether every segment from there on is its own NFC.
bool nfc_after_maybe(std::string_view text, std::size_t first) {
  std::vector<char32_t> cps;
  for (std::size_t begin = segment_start_before(text, first); begin < text.size();) {
    const std::size_t end = segment_end(text, begin);
    const std::string_view run = text.substr(begin, end - begin);
    if (!single_starter(run)) {
      normalize_run(run, cps);
      if (!run_unchanged(run, cps)) return false;
    }
    begin = end;
  }
  return true;
}

// The NFC form of text whose quick check questioned the character at offset first.
std::string nfc_from(std::string_view text, std::size_t first) {
  const std::size_t begin = segment_start_before(text, first);
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  // Segments that need no change are copied in one piece when the next changed one comes.
  std::size_t copied_to = 0;
  std::vector<char32_t> cps;
  for (std::size_t b = begin; b < text.size();) {
    const std::size_t e = segment_end(text, b);
    const std::string_view run = text.substr(b, e - b);
    if (!single_starter(run)) {
      out.append(text.substr(copied_to, b - copied_to));
      normalize_run(run, cps);
      for (char32_t c : cps) u::append_scalar(out, c);
      copied_to = e;
    }
    b = e;
  }
  out.append(text.substr(copied_to));
  return out;
}

}  // namespace

std::optional<bool> utf8_is_nfc(std::string_view bytes) {
  std::size_t first = 0;
  const Check answer = quick_check(bytes, first);
  if (answer == Check::Invalid) return std::nullopt;
  if (answer != Check::Maybe) return answer == Check::Yes;
  return nfc_after_maybe(bytes, first);
}

bool is_nfc(std::string_view text) {
  std::size_t first = 0;
  const Check answer = quick_check(text, first);
  if (answer != Check::Maybe) return answer == Check::Yes;
  return nfc_after_maybe(text, first);
}

std::string to_nfc(std::string_view text) {
  std::size_t first = 0;
  if (quick_check(text, first) == Check::Yes) return std::string(text);
  return nfc_from(text, first);
}

std::optional<NfcResult> utf8_to_nfc(std::string_view bytes) {
  std::size_t first = 0;
  switch (quick_check(bytes, first)) {
    case Check::Invalid: return std::nullopt;
    case Check::Yes: return NfcResult{true, {}};
    case Check::Maybe:
      if (nfc_after_maybe(bytes, first)) return NfcResult{true, {}};
      break;
    case Check::No: break;
  }
  return NfcResult{false, nfc_from(bytes, first)};
}

}  // namespace lua_utf8
