// The text API: DrawString lays a text with colour escapes out in one of seven named fonts and
// pushes its glyphs at one of five alignments; DrawStringWidth measures it; DrawStringCursorIndex
// maps a point back to the byte of the text the caret stands before. All three build their
// layout request the same way (escape segments, tabs as four spaces, size from the height).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fonts/text_system.hpp"
#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

enum class KvxFontType : std::uint8_t {
  Fixed = 0,
  Var = 1,
  VarBold = 2,
  FontinSc = 3,
  FontinScItalic = 4,
  Fontin = 5,
  FontinItalic = 6,  // the same upright face as Fontin
};
std::optional<KvxFontType> parse_font_type(std::string_view name);
// "'<name>' is not a valid KvxFontType variant"
std::string font_type_error(std::string_view name);

enum class KvxTextAlignment : std::uint8_t {
  Left = 0,
  Center = 1,
  Right = 2,
  CenterX = 3,
  RightX = 4
};
std::optional<KvxTextAlignment> parse_text_alignment(std::string_view name);
fonts::TextAlignment layout_alignment(KvxTextAlignment alignment);
// Center and Right measure their origin from the window's top left, not the viewport's.
bool is_absolute(KvxTextAlignment alignment);
// The text's origin x before and after the layout's width w is known; W is the window's width.
float origin_before_layout(KvxTextAlignment alignment, float left, float window_width);
float origin_after_layout(KvxTextAlignment alignment, float x, float w);

// Where one piece of the request begins in the laid-out text and in the caller's text.
struct CursorMapEntry {
  std::size_t layout_start = 0;
  std::size_t source_start = 0;  // for a tab, the tab's own offset
  bool is_tab = false;
};

// The request for a text: each escape segment cut at its tabs, each tab a piece of four spaces,
// every piece in its segment's colour (default_color before the first escape). The font size is
// max(height - 2, 1), the line height the height. With `cursor_map`, one entry per piece.
fonts::TextLayoutRequest text_layout_request(std::string_view text, std::uint32_t default_color,
                                             KvxFontType font, std::int32_t height,
                                             std::optional<fonts::TextAlignment> alignment,
                                             std::vector<CursorMapEntry>* cursor_map = nullptr);
// The same request written over `request`, whose storage (family, segments and their texts) is
// reused: drawing the same texts frame after frame allocates nothing.
void text_layout_request_into(fonts::TextLayoutRequest& request, std::string_view text,
                              std::uint32_t default_color, KvxFontType font, std::int32_t height,
                              std::optional<fonts::TextAlignment> alignment,
                              std::vector<CursorMapEntry>* cursor_map = nullptr);

// The 1-based byte index of the caret position v of the laid-out text in the caller's text: a
// caret inside a tab's spaces gives the tab's own position.
std::int64_t source_index(const std::vector<CursorMapEntry>& cursor_map, std::size_t v);

int DrawString(lua_State* L);
int DrawStringWidth(lua_State* L);
lua::Ret<std::int64_t> DrawStringCursorIndex(lua::Context& cx, std::int32_t height,
                                             std::string_view font, std::string_view text,
                                             double cursor_x, double cursor_y);

}  // namespace ostrafel::kvx::api
