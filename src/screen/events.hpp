// The event record every screen understands (AppEvent), with the key and button values it carries.
// The window layer turns its platform's reports into these; screens never see the window library.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace ostrafel::screen {

// Codes of the named keys. They follow the window library's named-key list that the Lua key
// names were written against; only these are interpreted anywhere in the program.
namespace named_key {
inline constexpr std::uint16_t Alt = 0;
inline constexpr std::uint16_t AltGraph = 1;
inline constexpr std::uint16_t CapsLock = 2;
inline constexpr std::uint16_t Control = 3;
inline constexpr std::uint16_t NumLock = 6;
inline constexpr std::uint16_t ScrollLock = 7;
inline constexpr std::uint16_t Shift = 8;
inline constexpr std::uint16_t Super = 13;
inline constexpr std::uint16_t Enter = 14;
inline constexpr std::uint16_t Tab = 15;
inline constexpr std::uint16_t Space = 16;
inline constexpr std::uint16_t ArrowDown = 17;
inline constexpr std::uint16_t ArrowLeft = 18;
inline constexpr std::uint16_t ArrowRight = 19;
inline constexpr std::uint16_t ArrowUp = 20;
inline constexpr std::uint16_t End = 21;
inline constexpr std::uint16_t Home = 22;
inline constexpr std::uint16_t PageDown = 23;
inline constexpr std::uint16_t PageUp = 24;
inline constexpr std::uint16_t Backspace = 25;
inline constexpr std::uint16_t Clear = 26;
inline constexpr std::uint16_t Delete = 30;
inline constexpr std::uint16_t Insert = 33;
inline constexpr std::uint16_t ContextMenu = 41;
inline constexpr std::uint16_t Escape = 42;
inline constexpr std::uint16_t Pause = 46;
inline constexpr std::uint16_t PrintScreen = 58;
inline constexpr std::uint16_t F1 = 271;  // F1..F35 are consecutive
inline constexpr std::uint16_t F15 = 285;
inline constexpr std::uint16_t F35 = 305;
}  // namespace named_key

struct NamedKey {
  std::uint16_t code = 0;
  bool operator==(const NamedKey&) const = default;
};
// The text the key stands for with the layout and Shift/AltGr applied (usually one character).
struct CharacterKey {
  std::string text;
  bool operator==(const CharacterKey&) const = default;
};
// A key the layout gives no meaning; carries the platform's native key code (an X11 keycode).
struct UnidentifiedKey {
  std::uint32_t native = 0;
  bool operator==(const UnidentifiedKey&) const = default;
};
// A dead key, with the character it would print on its own when there is one.
struct DeadKey {
  std::optional<char32_t> ch;
  bool operator==(const DeadKey&) const = default;
};

class LogicalKey {
 public:
  using Value = std::variant<NamedKey, CharacterKey, UnidentifiedKey, DeadKey>;
  LogicalKey() : value_(UnidentifiedKey{}) {}
  LogicalKey(Value v) : value_(std::move(v)) {}  // NOLINT: implicit by design
  static LogicalKey named(std::uint16_t code) { return LogicalKey(NamedKey{code}); }
  static LogicalKey character(std::string text) {
    return LogicalKey(CharacterKey{std::move(text)});
  }
  static LogicalKey unidentified(std::uint32_t native) {
    return LogicalKey(UnidentifiedKey{native});
  }
  static LogicalKey dead(std::optional<char32_t> ch) { return LogicalKey(DeadKey{ch}); }

  const Value& value() const { return value_; }
  bool is_named(std::uint16_t code) const {
    auto* n = std::get_if<NamedKey>(&value_);
    return n && n->code == code;
  }
  const NamedKey* as_named() const { return std::get_if<NamedKey>(&value_); }
  const CharacterKey* as_character() const { return std::get_if<CharacterKey>(&value_); }
  bool operator==(const LogicalKey&) const = default;
  std::size_t hash() const;

 private:
  Value value_;
};

// Kinds: left 0, right 1, middle 2, back 3, forward 4, other 5. The number tells "other" buttons
// apart and is ignored for every other kind, in equality and hashing alike.
struct MouseButton {
  static constexpr std::uint16_t Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4, Other = 5;
  std::uint16_t kind = Left;
  std::uint16_t number = 0;
  bool operator==(const MouseButton& o) const {
    return kind == o.kind && (kind != Other || number == o.number);
  }
  std::size_t hash() const { return kind == Other ? (std::size_t{number} << 16) | kind : kind; }
};

// Modifier bits of the Modifiers event: the state after the change.
namespace modifier {
inline constexpr std::uint32_t Shift = 0x4;
inline constexpr std::uint32_t Control = 0x20;
inline constexpr std::uint32_t Alt = 0x100;
inline constexpr std::uint32_t Super = 0x800;
}  // namespace modifier

enum class AppEventKind : std::uint8_t {
  KeyDown = 0,
  KeyUp = 1,
  Char = 2,
  Modifiers = 3,
  MouseDown = 4,
  MouseUp = 5,
  Wheel = 6,
  CursorMoved = 7,
  Exit = 8,
  Resized = 9,
  ScaleFactor = 10,
  Focus = 11,
  CursorInside = 12,
};

namespace ev {
struct KeyDown {
  LogicalKey key;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  LogicalKey key;
  bool operator==(const KeyUp&) const = default;
};
struct Char {
  char32_t ch = 0;
  bool operator==(const Char&) const = default;
};
struct Modifiers {
  std::uint32_t bits = 0;
  bool operator==(const Modifiers&) const = default;
};
struct MouseDown {
  MouseButton button;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseButton button;
  bool operator==(const MouseUp&) const = default;
};
// Positive: turned away from the user (up). Lines or pixels, as the device reported.
struct Wheel {
  float delta = 0;
  bool operator==(const Wheel&) const = default;
};
// Physical pixels from the top left of the client area.
struct CursorMoved {
  float x = 0, y = 0;
  bool operator==(const CursorMoved&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
// Physical pixels.
struct Resized {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Resized&) const = default;
};
struct ScaleFactor {
  double factor = 1.0;
  bool operator==(const ScaleFactor&) const = default;
};
struct Focus {
  bool focused = false;
  bool operator==(const Focus&) const = default;
};
struct CursorInside {
  bool inside = false;
  bool operator==(const CursorInside&) const = default;
};
}  // namespace ev

// The variant index is the kind code.
struct AppEvent {
  using Data = std::variant<ev::KeyDown, ev::KeyUp, ev::Char, ev::Modifiers, ev::MouseDown,
                            ev::MouseUp, ev::Wheel, ev::CursorMoved, ev::Exit, ev::Resized,
                            ev::ScaleFactor, ev::Focus, ev::CursorInside>;
  Data data;

  template <class T>
  AppEvent(T payload) : data(std::move(payload)) {}  // NOLINT: implicit by design
  AppEventKind kind() const { return static_cast<AppEventKind>(data.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&data);
  }
  bool operator==(const AppEvent&) const = default;
};

// For test output and debug records, e.g. "KeyDown(Character \"a\")".
std::string describe(const LogicalKey& key);
std::string describe(const AppEvent& event);

}  // namespace ostrafel::screen

template <>
struct std::hash<ostrafel::screen::LogicalKey> {
  std::size_t operator()(const ostrafel::screen::LogicalKey& k) const { return k.hash(); }
};
template <>
struct std::hash<ostrafel::screen::MouseButton> {
  std::size_t operator()(const ostrafel::screen::MouseButton& b) const { return b.hash(); }
};
