#include "case.hpp"

#include <array>
#include <cstring>

#include "unicode/ucd.hpp"
#include "unicode/utf8_text.hpp"

namespace lua_utf8 {

namespace {

namespace u = unicode;

using AsciiTable = std::array<char, 128>;

constexpr AsciiTable ascii_table(CaseMapping mapping) {
  AsciiTable t{};
  for (int c = 0; c < 128; ++c) {
    int m = c;
    if (mapping == CaseMapping::Lower || mapping == CaseMapping::Fold) {
      if (c >= 'A' && c <= 'Z') m = c + 32;
    } else if (c >= 'a' && c <= 'z') {
      m = c - 32;
    }
    t[static_cast<std::size_t>(c)] = static_cast<char>(m);
  }
  return t;
}

constexpr std::array<AsciiTable, 4> kAscii = {
    ascii_table(CaseMapping::Lower), ascii_table(CaseMapping::Upper),
    ascii_table(CaseMapping::Title), ascii_table(CaseMapping::Fold)};

// Maps eight ASCII bytes at once: the letters of one case get bit 0x20 flipped. Each byte is
// below 0x80, so the additions below never carry into the next byte.
inline std::uint64_t map_ascii_word(std::uint64_t w, bool to_lower) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t first = to_lower ? 'A' : 'a';
  const std::uint64_t last = to_lower ? 'Z' : 'z';
  const std::uint64_t at_least_first = w + (0x80 - first) * ones;
  const std::uint64_t above_last = w + (0x7F - last) * ones;
  const std::uint64_t letter = (at_least_first & ~above_last) & (0x80 * ones);
  return w ^ (letter >> 2);
}

// Maps the ASCII bytes at the start of in[0, n) into out eight at a time, and returns how many.
inline std::size_t map_ascii_words(const char* in, std::size_t n, char* out, bool to_lower) {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if (w & 0x8080808080808080ull) break;
    w = map_ascii_word(w, to_lower);
    std::memcpy(out + i, &w, 8);
    i += 8;
  }
  return i;
}

bool lowers(CaseMapping m) { return m == CaseMapping::Lower || m == CaseMapping::Fold; }

}  // namespace

char32_t map_case(CaseMapping mapping, char32_t c) {
  switch (mapping) {
    case CaseMapping::Lower: return u::simple_lowercase(c);
    case CaseMapping::Upper: return u::simple_uppercase(c);
    case CaseMapping::Title: return u::simple_titlecase(c);
    case CaseMapping::Fold: return u::simple_case_fold(c);
  }
  return c;
}

std::string map_case(CaseMapping mapping, std::string_view text) {
  const AsciiTable& ascii = kAscii[static_cast<std::size_t>(mapping)];
  std::string out;
  // Invariant: the room left is at least the input left plus four bytes, so that ASCII needs no
  // check and one character at most one. A mapping can lengthen a character (U+023A, two bytes,
  // lowers to U+2C65, three bytes); the buffer grows then.
  out.resize(text.size() + 4);
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const std::size_t k =
          map_ascii_words(text.data() + i, text.size() - i, out.data() + o, lowers(mapping));
      if (k != 0) {
        i += k;
        o += k;
        continue;
      }
      out[o++] = ascii[b];
      ++i;
      continue;
    }
    o += u::encode_scalar(map_case(mapping, u::decode_valid(text, i)), out.data() + o);
    const std::size_t need = o + (text.size() - i) + 4;
    if (out.size() < need) out.resize(need + need / 8);
  }
  out.resize(o);
  return out;
}

std::optional<std::size_t> map_case_into(CaseMapping mapping, std::string_view text, char* out,
                                         std::size_t capacity) {
  const AsciiTable& ascii = kAscii[static_cast<std::size_t>(mapping)];
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (capacity - o < 4) return std::nullopt;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // Eight bytes at a time while the output keeps pace with the input.
      if (capacity - o >= text.size() - i) {
        const std::size_t k =
            map_ascii_words(text.data() + i, text.size() - i, out + o, lowers(mapping));
        if (k != 0) {
          i += k;
          o += k;
          continue;
        }
      }
      out[o++] = ascii[b];
      ++i;
      continue;
    }
    o += u::encode_scalar(map_case(mapping, u::decode_valid(text, i)), out + o);
  }
  return o;
}

int caseless_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = u::simple_case_fold(u::decode_valid(a, i));
    const char32_t y = u::simple_case_fold(u::decode_valid(b, j));
    if (x != y) return x > y ? 1 : -1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace lua_utf8
