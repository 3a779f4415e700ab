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

#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

inline constexpr std::array<std::uint32_t, 10> ESCAPE_PALETTE = {
    0xFF000000, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF00FFFF,
    0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF, 0xFFB2B2B2, 0xFF666666,
};

// The colour of `text` when it is exactly one escape, else nothing.
std::optional<std::uint32_t> color_escape(std::string_view text);
// The colour of `text` when it is exactly one escape, else opaque white.
inline std::uint32_t parse_color_escape(std::string_view text) {
  return color_escape(text).value_or(0xFFFFFFFF);
}

// The length of the escape at the start of `text` (2 or 8), or 0 when none begins there.
std::size_t escape_length_at(std::string_view text);

struct EscapeSegment {
  std::optional<std::uint32_t> color;  // absent before the first escape
  std::string_view text;               // a slice of the split text, escapes excluded
  std::size_t offset;                  // where the segment begins in the text
};

// Splits a text lazily into coloured segments; every text yields at least one. Allocates nothing.
class EscapeSegments {
 public:
  explicit EscapeSegments(std::string_view text) : text_(text) {}
  std::optional<EscapeSegment> next();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::optional<std::uint32_t> color_;
  bool done_ = false;
};
EscapeSegments escape_segments(std::string_view text);

// The text with every escape removed in one left-to-right pass.
std::string strip_escapes(std::string_view text);

// Lua global StripEscapes(text).
lua::Ret<std::string> StripEscapes(std::string_view text);

}  // namespace ostrafel::kvx::api
