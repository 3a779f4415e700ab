/*
 * Maps between the key names the Lua application uses and the screen layer's keys and buttons, and
 * answers the input queries. IsKeyDown upper-cases the name and tries three things in turn: the
 * named-key table, then a single-character match against the pressed character keys, then the
 * mouse button names. GetCursorPos and SetCursorPos read and write the cursor in the host's input
 * state, and ShowCursor passes its flag to the window. KEY_NAMES serves both directions: IsKeyDown
 * looks names up by text, and named_key_name looks them up by code.
 */
#include "kvx/api/input.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvx/host_state.hpp"

namespace ostrafel::kvx::api {

namespace nk = screen::named_key;

// F2 to F14 are counted up from F1, so the named-key codes from F1 to F15 must be consecutive.
// Both lookups scan the rows in this order and stop at the first match.
const std::array<KeyNameRow, 37> KEY_NAMES = {{
    {"BACK", nk::Backspace},
    {"TAB", nk::Tab},
    {"RETURN", nk::Enter},
    {"ESCAPE", nk::Escape},
    {"SHIFT", nk::Shift},
    {"CTRL", nk::Control},
    {"ALT", nk::Alt},
    {"PAUSE", nk::Pause},
    {"PAGEUP", nk::PageUp},
    {"PAGEDOWN", nk::PageDown},
    {"END", nk::End},
    {"HOME", nk::Home},
    {"PRINTSCREEN", nk::PrintScreen},
    {"INSERT", nk::Insert},
    {"DELETE", nk::Delete},
    {"UP", nk::ArrowUp},
    {"DOWN", nk::ArrowDown},
    {"LEFT", nk::ArrowLeft},
    {"RIGHT", nk::ArrowRight},
    {"F1", nk::F1},
    {"F2", nk::F1 + 1},
    {"F3", nk::F1 + 2},
    {"F4", nk::F1 + 3},
    {"F5", nk::F1 + 4},
    {"F6", nk::F1 + 5},
    {"F7", nk::F1 + 6},
    {"F8", nk::F1 + 7},
    {"F9", nk::F1 + 8},
    {"F10", nk::F1 + 9},
    {"F11", nk::F1 + 10},
    {"F12", nk::F1 + 11},
    {"F13", nk::F1 + 12},
    {"F14", nk::F1 + 13},
    {"F15", nk::F15},
    {" ", nk::Space},
    {"NUMLOCK", nk::NumLock},
    {"SCROLL", nk::ScrollLock},
}};

namespace {

// An entry's position is the MouseButton kind, so this order must follow kinds 0 to 4.
constexpr std::array<std::string_view, 5> kMouseNames = {"LEFTBUTTON", "RIGHTBUTTON",
                                                         "MIDDLEBUTTON", "MOUSE4", "MOUSE5"};

// One UTF-8 character, whatever its length.
bool is_one_character(std::string_view s) {
  if (s.empty()) return false;
  auto b = static_cast<unsigned char>(s[0]);
  // The length is read from the lead byte alone: below 0x80 it is one byte, below 0xE0 two, below
  // 0xF0 three, otherwise four. For "é" (0xC3 0xA9), n is 2 and the size matches.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return s.size() == n;
}

}  // namespace

std::optional<std::string_view> named_key_name(const screen::LogicalKey& key) {
  if (const auto* named = key.as_named()) {
    for (const auto& row : KEY_NAMES)
      if (row.code == named->code) return row.name;
    return std::nullopt;
  }
  if (const auto* ch = key.as_character()) {
    if (ch->text == "=") return std::string_view("+");
    return std::string_view(ch->text);
  }
  return std::nullopt;
}

std::optional<std::string_view> mouse_button_name(std::uint16_t kind) {
  if (kind < kMouseNames.size()) return kMouseNames[kind];
  return std::nullopt;
}

std::optional<std::string_view> key_name(const InputKey& key) {
  if (const auto* k = std::get_if<screen::LogicalKey>(&key)) return named_key_name(*k);
  if (const auto* b = std::get_if<screen::MouseButton>(&key)) return mouse_button_name(b->kind);
  if (std::holds_alternative<WheelUp>(key)) return std::string_view("WHEELUP");
  // Any alternative left after the three tests is WheelDown.
  return std::string_view("WHEELDOWN");
}

std::string upper_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII is upper-cased byte by byte without ICU, and only a to z change.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // Every UTF-8 byte becomes at most one UTF-16 unit; a full mapping grows at most threefold.
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // On any ICU failure the text comes back exactly as given.
  if (U_FAILURE(status)) return std::string(text);
  std::vector<UChar> upper(static_cast<std::size_t>(wide_len) * 3 + 1);
  int32_t upper_len = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(),
                                   wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair of two units becomes
  // four), so three bytes per unit plus one is enough.
  std::string out(static_cast<std::size_t>(upper_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, upper.data(), upper_len,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

lua::Ret<bool> IsKeyDown(const HostState& host, std::string_view name) {
  // Upper-casing first makes the lookup case-insensitive: "escape" and "Escape" both find the
  // ESCAPE row.
  std::string u = upper_case(name);
  const screen::InputState& input = host.input;
  for (const auto& row : KEY_NAMES)
    if (row.name == u) return input.is_key_down(screen::LogicalKey::named(row.code));
  // Only one-character names reach the character test, and a one-character name that is not
  // pressed answers false at once. Longer names that have no row fall through to the mouse names.
  if (is_one_character(u)) {
    // A character key counts by its delivered text, or by the upper case of the name the key
    // was reported under (the A key without Shift delivers "a"; the "=" key reports "+").
    for (const auto& key : input.pressed_keys) {
      const auto* ch = key.as_character();
      if (!ch) continue;
      if (ch->text == u) return true;
      if (auto reported = named_key_name(key); reported && upper_case(*reported) == u) return true;
    }
    return false;
  }
  // The array position is the button kind, so "RIGHTBUTTON" checks kind 1.
  for (std::size_t kind = 0; kind < kMouseNames.size(); ++kind)
    if (kMouseNames[kind] == u)
      return input.is_down(screen::MouseButton{static_cast<std::uint16_t>(kind), 0});
  return false;
}

lua::Ret<std::tuple<std::uint32_t, std::uint32_t>> GetCursorPos(const HostState& host) {
  auto pos = host.input.cursor;
  return std::tuple{cursor_coordinate(pos.x), cursor_coordinate(pos.y)};
}

bool show_cursor_argument(lua_State* L, lua::Rest args) {
  return !(args.count > 0 && lua_type(L, args.first) == LUA_TBOOLEAN &&
           !lua_toboolean(L, args.first));
}

std::optional<screen::CursorPos> cursor_pos_arguments(lua_State* L, lua::Rest args) {
  if (args.count < 2) return std::nullopt;
  float xy[2];
  for (int i = 0; i < 2; ++i) {
    int index = args.first + i;
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    double v = lua_tonumber(L, index);
    // The negated test also rejects NaN, because every comparison with NaN is false. Infinities
    // and values beyond the float range, such as 1e39, are dropped as well.
    if (!(std::abs(v) <= std::numeric_limits<float>::max())) return std::nullopt;
    xy[i] = static_cast<float>(v);
  }
  return screen::CursorPos{xy[0], xy[1]};
}

void set_cursor_pos(screen::WindowState& window, screen::InputState& input, screen::CursorPos pos) {
  input.cursor = pos;
  window.move_cursor(pos.x, pos.y);
}

lua::Ret<> ShowCursor(lua::Context& cx, lua::Rest args) {
  bool show = show_cursor_argument(cx.state(), args);
  auto host = host_state_mut(cx);
  // When the host record cannot be borrowed, the call still succeeds and does nothing.
  if (host) (*host)->window.show_cursor(show);
  return {};
}

lua::Ret<> SetCursorPos(lua::Context& cx, lua::Rest args) {
  auto pos = cursor_pos_arguments(cx.state(), args);
  // Unusable arguments end the call silently, before the host is borrowed.
  if (!pos) return {};
  auto host = host_state_mut(cx);
  if (host) set_cursor_pos((*host)->window, (*host)->input, *pos);
  return {};
}

}  // namespace ostrafel::kvx::api
