// Key reports (X11/xkb keycodes) to window events through xkbcommon: the logical key, the text a
// press produces with every modifier applied, dead keys and compose sequences, and the modifier
// bits. A release reports the logical key its press reported, whatever changed in between.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/error.hpp"

struct xcb_connection_t;

namespace ostrafel::app {

struct KeyboardLayout {
  std::string rules, model, layout, variant, options;  // empty: xkbcommon's defaults
};

enum class KeyAction { Press, Repeat, Release };

class KeyTranslator {
 public:
  // locale picks the compose table; a locale without one leaves compose off.
  static Result<std::unique_ptr<KeyTranslator>> create(const KeyboardLayout& layout,
                                                       const std::string& locale);
  // The keymap and state the X server's core keyboard has right now, so custom keymaps, the
  // active group and the lock keys are what the user set up.
  static Result<std::unique_ptr<KeyTranslator>> create_from_x11(xcb_connection_t* connection,
                                                                const std::string& locale);
  ~KeyTranslator();
  KeyTranslator(const KeyTranslator&) = delete;
  KeyTranslator& operator=(const KeyTranslator&) = delete;

  // Appends a KeyboardInput and, when the modifier bits changed, a ModifiersChanged.
  void key(std::uint32_t keycode, KeyAction action, std::vector<WindowEvent>& out);
  // Brings Caps Lock and Num Lock in line with what the window system reports.
  void sync_locks(bool caps_lock, bool num_lock);
  // When the focus comes back: the server's keymap and state again (either may have changed
  // while we were away). Does nothing for translators not made from the server.
  void refresh_from_x11(std::vector<WindowEvent>& out);
  // The server's keymap changed (a new layout, a keycode remapped): read again before the next key.
  void keymap_changed() { keymap_stale_ = true; }
  // The server's layout group changed (a layout switch): the next key follows it.
  void group_changed(std::int32_t base, std::int32_t latched, std::int32_t locked);
  // Keys held while the focus goes are never released to us: forget them.
  void focus_lost(std::vector<WindowEvent>& out);
  std::uint32_t modifiers() const { return modifiers_; }

 private:
  struct Impl;
  explicit KeyTranslator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint32_t modifiers_ = 0;
  bool keymap_stale_ = false;
};

// The locale for compose sequences: LC_ALL, LC_CTYPE, LANG, else "C".
std::string compose_locale_from_env();

}  // namespace ostrafel::app
