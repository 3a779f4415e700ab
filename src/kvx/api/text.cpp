/*
 * Implements the text API on top of the font layout system. Font and alignment names from Lua are
 * looked up in two tables kept in enum order, and text_layout_request_into turns a text into a
 * layout request. Each Lua entry point lays that request out at the window's effective scale.
 * DrawString reuses the request stored in the host state and pushes glyphs to the draw list, and
 * DrawStringWidth reads only the width. DrawStringCursorIndex also records a cursor map while
 * building the request, so that source_index can map a hit-tested caret back to a byte of the
 * caller's text.
 */
#include "kvx/api/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "kvx/api/color.hpp"
#include "kvx/api/raw_call.hpp"
#include "kvx/api/rendering.hpp"

namespace ostrafel::kvx::api {

using fonts::FontStyle;
using fonts::TextAlignment;

namespace {

// One row of kFonts: the row's index is the KvxFontType value, and its weight and style are copied
// into the request unchanged.
struct FontEntry {
  std::string_view name;
  const char* family;
  std::optional<float> weight;
  FontStyle style;
};
// In KvxFontType order.
const std::array<FontEntry, 7> kFonts = {{
    {"FIXED", "Bitstream Vera Sans Mono", std::nullopt, FontStyle::Normal},
    {"VAR", "Liberation Sans", std::nullopt, FontStyle::Normal},
    {"VAR BOLD", "Liberation Sans", 700.0f, FontStyle::Normal},
    {"FONTIN SC", "Fontin SmallCaps", std::nullopt, FontStyle::Normal},
    {"FONTIN SC ITALIC", "Fontin SmallCaps", std::nullopt, FontStyle::Italic},
    {"FONTIN", "Fontin", std::nullopt, FontStyle::Normal},
    {"FONTIN ITALIC", "Fontin", std::nullopt, FontStyle::Normal},
}};

// In KvxTextAlignment order.
constexpr std::array<std::string_view, 5> kAlignments = {"LEFT", "CENTER", "RIGHT", "CENTER_X",
                                                         "RIGHT_X"};

// Each tab is laid out as these four spaces, and source_index maps a caret anywhere inside them
// back to the tab.
constexpr std::string_view kTabPiece = "    ";

// luaL_checklstring raises Lua's bad-argument error for a value that is neither a string nor a
// number. The view points into the string held in that stack slot, so it is valid only while the
// slot keeps it.
std::string_view string_arg(lua_State* L, int index) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, index, &n);
  return std::string_view(s, n);
}

// Raises a bad-argument error for a text argument that is not UTF-8; returns normally otherwise.
// The description is copied out before raising, so nothing of it is alive then.
void check_utf8_arg(lua_State* L, int index, std::string_view text) {
  // snprintf cuts the message to 127 bytes plus the terminator. The inner block ends before
  // luaL_argerror, which does not return normally.
  char detail[128];
  {
    std::optional<std::string> error = lua::utf8_error(text);
    if (!error) return;
    std::snprintf(detail, sizeof detail, "%s", error->c_str());
  }
  luaL_argerror(L, index, detail);
}

}  // namespace

// This is a linear, exact and case-sensitive match, and the row's index is the enum value because
// kFonts is in KvxFontType order.
std::optional<KvxFontType> parse_font_type(std::string_view name) {
  for (std::size_t i = 0; i < kFonts.size(); ++i)
    if (kFonts[i].name == name) return static_cast<KvxFontType>(i);
  return std::nullopt;
}

std::string font_type_error(std::string_view name) {
  return fmt::format("'{}' is not a valid KvxFontType variant", name);
}

// This is the same search over kAlignments: for example, "CENTER_X" is row 3, which is CenterX.
std::optional<KvxTextAlignment> parse_text_alignment(std::string_view name) {
  for (std::size_t i = 0; i < kAlignments.size(); ++i)
    if (kAlignments[i] == name) return static_cast<KvxTextAlignment>(i);
  return std::nullopt;
}

// Center and CenterX both centre the lines, and Right and RightX both end-align them. Within each
// pair, the two differ only in where their origin is measured.
TextAlignment layout_alignment(KvxTextAlignment alignment) {
  switch (alignment) {
    case KvxTextAlignment::Left: return TextAlignment::Start;
    case KvxTextAlignment::Center:
    case KvxTextAlignment::CenterX: return TextAlignment::Center;
    case KvxTextAlignment::Right:
    case KvxTextAlignment::RightX: return TextAlignment::End;
  }
  // This line is reached only by a value outside the five enumerators.
  return TextAlignment::Start;
}

bool is_absolute(KvxTextAlignment alignment) {
  return alignment == KvxTextAlignment::Center || alignment == KvxTextAlignment::Right;
}

// For Center the anchor is the window's midpoint shifted by left. For Right it is left measured
// back from the window's right edge. Left, CenterX and RightX use left as given.
float origin_before_layout(KvxTextAlignment alignment, float left, float window_width) {
  switch (alignment) {
    case KvxTextAlignment::Center: return left + window_width * 0.5f;
    case KvxTextAlignment::Right: return window_width - left;
    default: return left;
  }
}

// The anchor is shifted by the laid-out width. With window width 800, left 10 and text width 100,
// Right gives 790 and then 690, Center gives 410 and then 360, and CenterX gives 10 and then -40.
float origin_after_layout(KvxTextAlignment alignment, float x, float w) {
  switch (alignment) {
    case KvxTextAlignment::Center:
    case KvxTextAlignment::CenterX: return x - w * 0.5f;
    case KvxTextAlignment::Right:
    case KvxTextAlignment::RightX: return x - w;
    default: return x;
  }
}

fonts::TextLayoutRequest text_layout_request(std::string_view text, std::uint32_t default_color,
                                             KvxFontType font, std::int32_t height,
                                             std::optional<TextAlignment> alignment,
                                             std::vector<CursorMapEntry>* cursor_map) {
  // This builds into a fresh request, so no earlier storage is reused.
  fonts::TextLayoutRequest request;
  text_layout_request_into(request, text, default_color, font, height, alignment, cursor_map);
  return request;
}

void text_layout_request_into(fonts::TextLayoutRequest& request, std::string_view text,
                              std::uint32_t default_color, KvxFontType font, std::int32_t height,
                              std::optional<TextAlignment> alignment,
                              std::vector<CursorMapEntry>* cursor_map) {
  // The font value indexes kFonts directly, so it must be one of the seven enumerators.
  const FontEntry& entry = kFonts[static_cast<std::size_t>(font)];
  auto& families = request.family.families;
  const std::string_view family = entry.family;
  // The family list is rebuilt only when it is not already exactly this one family name, so a
  // request reused with the same font keeps its string.
  if (families.size() != 1 || !std::holds_alternative<std::string>(families[0]) ||
      std::get<std::string>(families[0]) != family) {
    families.clear();
    families.emplace_back(std::string(family));
  }
  request.weight = entry.weight;
  // In 64 bits: height - 2 overflows 32 bits for the two lowest heights.
  request.font_size = static_cast<float>(std::max<std::int64_t>(std::int64_t{height} - 2, 1));
  // With height 14 the font size is 12 and the line height is 14. Any height of 3 or less gives
  // font size 1.
  request.line_height = static_cast<float>(height);
  request.style = entry.style;
  request.alignment = alignment;

  // This is the running byte length of the laid-out text, which is where the next piece starts.
  std::size_t layout_length = 0;
  std::size_t used = 0;  // segments written; the rest of the old ones go at the end
  // Records where the piece starts in the layout and in the source. It then overwrites the next
  // old segment, or appends one when all old ones are used.
  auto add_piece = [&](std::string_view piece, std::uint32_t color, std::size_t source,
                       bool is_tab) {
    if (cursor_map) cursor_map->push_back(CursorMapEntry{layout_length, source, is_tab});
    layout_length += piece.size();
    if (used == request.segments.size()) request.segments.emplace_back();
    fonts::TextSegment& segment = request.segments[used++];
    segment.text.assign(piece);
    segment.color = color;
  };
  // A segment without its own colour takes default_color, and its offset locates its text within
  // the caller's text.
  auto segments = escape_segments(text);
  while (auto segment = segments.next()) {
    const std::uint32_t color = segment->color.value_or(default_color);
    const std::string_view rest = segment->text;
    std::size_t start = 0;
    // Cuts the segment at every tab and always adds the text before a tab, even when that text is
    // empty. For "a", tab, "b" at offset 0, "a" is at layout 0 and source 0, the four spaces at
    // layout 1 and source 1, and "b" at layout 5 and source 2.
    while (true) {
      const std::size_t tab = rest.find('\t', start);
      add_piece(rest.substr(start, tab == std::string_view::npos ? tab : tab - start), color,
                segment->offset + start, false);
      if (tab == std::string_view::npos) break;
      add_piece(kTabPiece, color, segment->offset + tab, true);
      start = tab + 1;
    }
  }
  // Drops old segments beyond the ones written in this call.
  request.segments.resize(used);
}

// upper_bound finds the first entry that starts after v, so the entry before it is the last piece
// starting at or before v. When an empty piece and a tab share a start, the later entry, the tab,
// is chosen.
std::int64_t source_index(const std::vector<CursorMapEntry>& cursor_map, std::size_t v) {
  auto after = std::upper_bound(
      cursor_map.begin(), cursor_map.end(), v,
      [](std::size_t value, const CursorMapEntry& e) { return value < e.layout_start; });
  // No piece starts at or before v, which is the case for an empty map, so v itself is taken as
  // the source position.
  if (after == cursor_map.begin()) return static_cast<std::int64_t>(v) + 1;
  const CursorMapEntry& entry = *(after - 1);
  // Every caret inside a tab maps to the tab's own byte. With the map for "a", tab, "b", v = 3
  // falls in the tab and gives 1 + 1 = 2. v = 6 falls in "b" (layout 5, source 2) and gives 2 + 1
  // + 1 = 4.
  const std::size_t within = entry.is_tab ? 0 : v - entry.layout_start;
  return static_cast<std::int64_t>(entry.source_start + within) + 1;
}

// Takes left, top, an optional alignment name (nil means LEFT), height, font name and text. The
// names are checked before the text's UTF-8, and every argument error is raised before the host is
// borrowed.
int DrawString(lua_State* L) {
  const double left = luaL_checknumber(L, 1);
  const double top = luaL_checknumber(L, 2);
  std::string_view align_name = kAlignments[0];
  if (lua_type(L, 3) != LUA_TNIL) align_name = string_arg(L, 3);
  const std::int32_t height = low_32_bits(luaL_checkinteger(L, 4));
  const std::string_view font_name = string_arg(L, 5);
  const std::string_view text = string_arg(L, 6);
  const std::optional<KvxTextAlignment> align = parse_text_alignment(align_name);
  if (!align) return luaL_error(L, "Invalid alignment");
  const std::optional<KvxFontType> font = parse_font_type(font_name);
  if (!font) return luaL_error(L, "Invalid font type");
  check_utf8_arg(L, 6, text);

  return with_host(L, [&](HostState& host) {
    const float scale = host.window.effective_scale();
    float x = origin_before_layout(*align, to_f32(left), host.window.logical_width());
    fonts::TextLayoutRequest& request = host.text_request;
    text_layout_request_into(request, text, host.draw_list.color, *font, height,
                             layout_alignment(*align));
    // The last segment's colour becomes the draw list's colour, so a colour escape carries over as
    // the default of the next DrawString call.
    host.draw_list.color = request.segments.back().color;
    std::shared_ptr<const fonts::TextLayout> layout =
        host.text_system.borrow_mut()->layout(request, scale);
    x = origin_after_layout(*align, x, layout->width);
    host.draw_list.push_text(layout->glyphs, x, to_f32(top), is_absolute(*align), scale,
                             layout->glyph_chunks);
  });
}

// Takes height, font name and text. The colour passed has no part in the width, and no alignment
// is set; the layout's width at the effective scale is pushed as a Lua number.
int DrawStringWidth(lua_State* L) {
  const std::int32_t height = low_32_bits(luaL_checkinteger(L, 1));
  const std::string_view font_name = string_arg(L, 2);
  const std::string_view text = string_arg(L, 3);
  const std::optional<KvxFontType> font = parse_font_type(font_name);
  if (!font) return luaL_error(L, "Invalid font type");
  check_utf8_arg(L, 3, text);

  float width = 0.0f;
  with_host(L, [&](const HostState& host) {
    width = host.text_system.borrow_mut()
                ->layout(text_layout_request(text, 0xFFFFFFFF, *font, height, std::nullopt),
                         host.window.effective_scale())
                ->width;
  });
  lua_pushnumber(L, width);
  return 1;
}

// A bad font name comes back as a failure value rather than a raised error, and the host is
// borrowed only after the name is checked.
lua::Ret<std::int64_t> DrawStringCursorIndex(lua::Context& cx, std::int32_t height,
                                             std::string_view font_name, std::string_view text,
                                             double cursor_x, double cursor_y) {
  const std::optional<KvxFontType> font = parse_font_type(font_name);
  if (!font) return fail(font_type_error(font_name));
  auto borrowed = host_state(cx);
  if (!borrowed) return std::unexpected(borrowed.error());
  const HostState& host = **borrowed;
  const float scale = host.window.effective_scale();
  std::vector<CursorMapEntry> cursor_map;
  fonts::TextLayoutRequest request =
      text_layout_request(text, 0xFFFFFFFF, *font, height, std::nullopt, &cursor_map);
  std::shared_ptr<const fonts::TextLayout> layout =
      host.text_system.borrow_mut()->layout(std::move(request), scale);
  // The cursor point is multiplied by the effective scale, the scale the layout was made at. The
  // caret position found is then mapped back to a 1-based source byte.
  const std::size_t v = layout->hit_test(to_f32(cursor_x) * scale, to_f32(cursor_y) * scale);
  return source_index(cursor_map, v);
}

}  // namespace ostrafel::kvx::api
