/*
 * Gives LogicalKey its hash and turns keys and application events into short readable strings for
 * test output and debug records. Each function visits the variant and uses if constexpr to pick
 * the branch for the alternative it holds. Every alternative of LogicalKey::Value and
 * AppEvent::Data has a branch here, so each lambda returns a string on every path; a new
 * alternative needs a branch here too.
 */
#include "screen/events.hpp"

#include <fmt/format.h>

namespace ostrafel::screen {

std::size_t LogicalKey::hash() const {
  // The variant index is multiplied by a large constant before the payload is mixed in, so keys of
  // different kinds with the same number, such as NamedKey 14 and UnidentifiedKey 14, get
  // different hashes.
  std::size_t h = value_.index() * 0x9E3779B97F4A7C15ull;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NamedKey>) h ^= k.code;
        if constexpr (std::is_same_v<K, CharacterKey>) h ^= std::hash<std::string>{}(k.text);
        if constexpr (std::is_same_v<K, UnidentifiedKey>) h ^= k.native;
        // Adding 1 keeps a dead key that carries U+0000 apart from one with no character, which
        // hashes as 0.
        if constexpr (std::is_same_v<K, DeadKey>) h ^= k.ch ? *k.ch + 1 : 0;
      },
      value_);
  return h;
}

std::string describe(const LogicalKey& key) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NamedKey>) return fmt::format("Named {}", k.code);
        if constexpr (std::is_same_v<K, CharacterKey>)
          return fmt::format("Character \"{}\"", k.text);
        if constexpr (std::is_same_v<K, UnidentifiedKey>)
          return fmt::format("Unidentified {}", k.native);
        if constexpr (std::is_same_v<K, DeadKey>) {
          // The character is printed as at least four upper-case hex digits, so 0x5E gives "Dead
          // U+005E"; without a character the result is just "Dead".
          return k.ch ? fmt::format("Dead U+{:04X}", static_cast<std::uint32_t>(*k.ch)) : "Dead";
        }
      },
      key.value());
}

std::string describe(const AppEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::KeyDown>) return "KeyDown(" + describe(e.key) + ")";
        if constexpr (std::is_same_v<E, ev::KeyUp>) return "KeyUp(" + describe(e.key) + ")";
        if constexpr (std::is_same_v<E, ev::Char>)
          return fmt::format("Char(U+{:04X})", static_cast<std::uint32_t>(e.ch));
        if constexpr (std::is_same_v<E, ev::Modifiers>)
          return fmt::format("Modifiers(0x{:x})", e.bits);
        // The number is printed for every kind, even though it only tells apart buttons of kind
        // Other; a right press reads "MouseDown(1/0)".
        if constexpr (std::is_same_v<E, ev::MouseDown>)
          return fmt::format("MouseDown({}/{})", e.button.kind, e.button.number);
        if constexpr (std::is_same_v<E, ev::MouseUp>)
          return fmt::format("MouseUp({}/{})", e.button.kind, e.button.number);
        if constexpr (std::is_same_v<E, ev::Wheel>) return fmt::format("Wheel({})", e.delta);
        if constexpr (std::is_same_v<E, ev::CursorMoved>)
          return fmt::format("CursorMoved({}, {})", e.x, e.y);
        if constexpr (std::is_same_v<E, ev::Exit>) return "Exit";
        if constexpr (std::is_same_v<E, ev::Resized>)
          return fmt::format("Resized({}x{})", e.width, e.height);
        if constexpr (std::is_same_v<E, ev::ScaleFactor>)
          return fmt::format("ScaleFactor({})", e.factor);
        if constexpr (std::is_same_v<E, ev::Focus>) return fmt::format("Focus({})", e.focused);
        if constexpr (std::is_same_v<E, ev::CursorInside>)
          return fmt::format("CursorInside({})", e.inside);
      },
      event.data);
}

}  // namespace ostrafel::screen
