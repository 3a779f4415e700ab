// Colour escapes in text: "^0".."^9" pick a palette entry and "^x"/"^X" plus six hexadecimal
// digits an opaque RGB colour. One parser serves drawing and text; colours are packed RGBA with
// red in the low byte.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

inline constexpr std::array<std::uint32_t, 10> ESCAPE_PALETTE = {
    0xFF000000, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF00FFFF,
    0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF, 0xFFB2B2B2, 0xFF666666,
};

// The colour of `text` when it is exactly one escape, else opaque white.
std::uint32_t parse_color_escape(std::string_view text);

// The shared compiled escape pattern, built once per process.
const pcre2_code_8* color_escape_regex();

struct EscapeSegment {
  std::optional<std::uint32_t> color;  // absent before the first escape
  std::string_view text;               // a slice of the split text, escapes excluded
  std::size_t offset;                  // where the segment begins in the text
};

// Splits a text lazily into coloured segments; every text yields at least one.
class EscapeSegments {
 public:
  explicit EscapeSegments(std::string_view text);
  ~EscapeSegments();
  EscapeSegments(const EscapeSegments&) = delete;
  EscapeSegments& operator=(const EscapeSegments&) = delete;
  std::optional<EscapeSegment> next();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::optional<std::uint32_t> color_;
  bool done_ = false;
  pcre2_match_data_8* match_;
};
EscapeSegments escape_segments(std::string_view text);

// The text with every escape removed in one left-to-right pass.
std::string strip_escapes(std::string_view text);

// Lua global StripEscapes(text).
lua::Ret<std::string> StripEscapes(std::string_view text);

}  // namespace ostrafel::kvx::api
