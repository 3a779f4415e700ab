/*
 * Parses colour escapes and splits text at them. escape_length_at measures an escape at one
 * position, and color_escape turns exactly one escape into packed RGBA. EscapeSegments walks the
 * text with both, carrying the colour of the last escape into each segment that follows it;
 * strip_escapes joins the segments' text.
 */
#include "kvx/api/color.hpp"

namespace ostrafel::kvx::api {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint32_t> color_escape(std::string_view t) {
  if (t.size() == 2 && t[0] == '^' && t[1] >= '0' && t[1] <= '9') return ESCAPE_PALETTE[t[1] - '0'];
  if (t.size() == 8 && t[0] == '^' && (t[1] == 'x' || t[1] == 'X')) {
    std::uint32_t rgb[3];
    for (int i = 0; i < 3; ++i) {
      int hi = hex_value(t[2 + 2 * i]);
      int lo = hex_value(t[3 + 2 * i]);
      if (hi < 0 || lo < 0) return std::nullopt;
      rgb[i] = static_cast<std::uint32_t>(hi * 16 + lo);
    }
    // Red goes to the low byte: "^xFF8000" gives rgb {255, 128, 0} and packs to 0xFF0080FF.
    return 0xFF000000u | rgb[2] << 16 | rgb[1] << 8 | rgb[0];
  }
  return std::nullopt;
}

std::size_t escape_length_at(std::string_view t) {
  if (t.size() < 2 || t[0] != '^') return 0;
  if (t[1] >= '0' && t[1] <= '9') return 2;
  if ((t[1] != 'x' && t[1] != 'X') || t.size() < 8) return 0;
  for (std::size_t i = 2; i < 8; ++i)
    if (hex_value(t[i]) < 0) return 0;
  return 8;
}

std::optional<EscapeSegment> EscapeSegments::next() {
  while (!done_) {
    // The leftmost escape at or after the position, as the pattern would match it.
    std::size_t start = position_;
    std::size_t length = 0;
    // A '^' that starts no valid escape, as in "^x12", stays in the text, and the search moves on
    // by one byte.
    while ((start = text_.find('^', start)) != std::string_view::npos) {
      if ((length = escape_length_at(text_.substr(start))) != 0) break;
      ++start;
    }
    if (start == std::string_view::npos) {
      done_ = true;
      return EscapeSegment{color_, text_.substr(position_), position_};
    }
    std::size_t end = start + length;
    EscapeSegment candidate{color_, text_.substr(position_, start - position_), position_};
    color_ = parse_color_escape(text_.substr(start, end - start));
    position_ = end;
    // Only an empty segment without colour is skipped, which is the one before an escape at the
    // very start. "^1ab" yields just {palette[1], "ab", 2}, while "a^1" yields {none, "a", 0} then
    // {palette[1], "", 3}.
    if (!candidate.text.empty() || candidate.color) return candidate;
  }
  return std::nullopt;
}

EscapeSegments escape_segments(std::string_view text) { return EscapeSegments(text); }

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EscapeSegments segments(text);
  while (auto s = segments.next()) out.append(s->text);
  return out;
}

lua::Ret<std::string> StripEscapes(std::string_view text) { return strip_escapes(text); }

}  // namespace ostrafel::kvx::api
