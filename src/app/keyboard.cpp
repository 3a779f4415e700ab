/*
 * Turns X keycodes into window events through xkbcommon. A KeyTranslator owns an xkb context,
 * keymap and state, built either from layout rule names or read from the X server's core keyboard,
 * plus a compose state made lazily at the first press. Each key call first rereads the server
 * keymap if it was marked stale, then maps the keysym to a logical key (named, dead, character or
 * unidentified), gathers text from compose or the state, updates the state and the held map, and
 * appends a modifiers event when the four tracked bits change. group_changed, sync_locks and
 * focus_lost adjust that same state between keys.
 */
#include "app/keyboard.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace ostrafel::app {
namespace {

using screen::LogicalKey;

// Several keysyms fold into one named key, so keypad and main-block variants (KP_Left and Left,
// say) report the same logical key.
std::optional<std::uint16_t> named_code(xkb_keysym_t sym) {
  using namespace screen::named_key;
  switch (sym) {
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R: return Alt;
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_Mode_switch: return AltGraph;
    case XKB_KEY_Caps_Lock: return CapsLock;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: return Control;
    case XKB_KEY_Num_Lock: return NumLock;
    case XKB_KEY_Scroll_Lock: return ScrollLock;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: return Shift;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R: return Super;
    case XKB_KEY_Return:
    case XKB_KEY_KP_Enter: return Enter;
    case XKB_KEY_Tab:
    case XKB_KEY_ISO_Left_Tab:
    case XKB_KEY_KP_Tab: return Tab;
    case XKB_KEY_space:
    case XKB_KEY_KP_Space: return Space;
    case XKB_KEY_Down:
    case XKB_KEY_KP_Down: return ArrowDown;
    case XKB_KEY_Left:
    case XKB_KEY_KP_Left: return ArrowLeft;
    case XKB_KEY_Right:
    case XKB_KEY_KP_Right: return ArrowRight;
    case XKB_KEY_Up:
    case XKB_KEY_KP_Up: return ArrowUp;
    case XKB_KEY_End:
    case XKB_KEY_KP_End: return End;
    case XKB_KEY_Home:
    case XKB_KEY_KP_Home: return Home;
    case XKB_KEY_Page_Down:
    case XKB_KEY_KP_Page_Down: return PageDown;
    case XKB_KEY_Page_Up:
    case XKB_KEY_KP_Page_Up: return PageUp;
    case XKB_KEY_BackSpace: return Backspace;
    case XKB_KEY_Clear:
    case XKB_KEY_KP_Begin: return Clear;
    case XKB_KEY_Delete:
    case XKB_KEY_KP_Delete: return Delete;
    case XKB_KEY_Insert:
    case XKB_KEY_KP_Insert: return Insert;
    case XKB_KEY_Menu: return ContextMenu;
    case XKB_KEY_Escape: return Escape;
    case XKB_KEY_Pause: return Pause;
    case XKB_KEY_Print: return PrintScreen;
    default: break;
  }
  // F keys map by offset, which relies on both F1..F35 keysyms and the named F codes being
  // consecutive: XKB_KEY_F5 gives F1 + 4.
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F35)
    return static_cast<std::uint16_t>(F1 + (sym - XKB_KEY_F1));
  return std::nullopt;
}

// The character a dead key prints on its own, for the common accents.
std::optional<LogicalKey> dead_key(xkb_keysym_t sym) {
  // The range test rejects most keysyms before the switch; a dead keysym inside the range but not
  // listed still reports as a dead key, only with no character.
  if (sym < XKB_KEY_dead_grave || sym > 0xfe8f) return std::nullopt;
  switch (sym) {
    case XKB_KEY_dead_grave: return LogicalKey::dead(U'\u0060');
    case XKB_KEY_dead_acute: return LogicalKey::dead(U'\u00B4');
    case XKB_KEY_dead_circumflex: return LogicalKey::dead(U'\u005E');
    case XKB_KEY_dead_tilde: return LogicalKey::dead(U'\u007E');
    case XKB_KEY_dead_macron: return LogicalKey::dead(U'\u00AF');
    case XKB_KEY_dead_breve: return LogicalKey::dead(U'\u02D8');
    case XKB_KEY_dead_abovedot: return LogicalKey::dead(U'\u02D9');
    case XKB_KEY_dead_diaeresis: return LogicalKey::dead(U'\u00A8');
    case XKB_KEY_dead_abovering: return LogicalKey::dead(U'\u02DA');
    case XKB_KEY_dead_doubleacute: return LogicalKey::dead(U'\u02DD');
    case XKB_KEY_dead_caron: return LogicalKey::dead(U'\u02C7');
    case XKB_KEY_dead_cedilla: return LogicalKey::dead(U'\u00B8');
    case XKB_KEY_dead_ogonek: return LogicalKey::dead(U'\u02DB');
    default: return LogicalKey::dead(std::nullopt);
  }
}

// X keycodes of the physical keys F13 to F24 (evdev KEY_F13..KEY_F24).
constexpr std::uint32_t kKeycodeF13 = 191, kKeycodeF24 = 202;

// Tried in order: named key, the F13-F24 keycode rescue, dead key, printable character, and
// finally an unidentified key carrying the raw keycode.
LogicalKey logical_key(xkb_keysym_t sym, std::uint32_t keycode) {
  if (auto code = named_code(sym)) return LogicalKey::named(*code);
  // The stock Linux layouts give F13-F24 launcher keysyms (F13 is XF86Tools), which would leave
  // those function keys unreachable; a layout that gives them anything else is respected.
  bool launcher = sym == XKB_KEY_NoSymbol || (sym >= 0x10080000 && sym <= 0x1008FFFF);
  // Keycode 191 gives F1 + 12 = F13, and 202 gives F1 + 12 + 11 = F24.
  if (launcher && keycode >= kKeycodeF13 && keycode <= kKeycodeF24) {
    return LogicalKey::named(
        static_cast<std::uint16_t>(screen::named_key::F1 + 12 + (keycode - kKeycodeF13)));
  }
  if (auto dead = dead_key(sym)) return *dead;
  std::uint32_t cp = xkb_keysym_to_utf32(sym);
  // C0 controls, DEL and C1 controls (U+0080..U+009F) are not characters here, so Escape-like
  // keysyms without a name fall through to unidentified.
  if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0)) {
    char buf[8] = {};
    // xkb_keysym_to_utf8 counts the terminating NUL, so n == 2 for "a" and the string keeps n - 1
    // bytes; 0 or 1 means no text.
    int n = xkb_keysym_to_utf8(sym, buf, sizeof buf);
    if (n > 1) return LogicalKey::character(std::string(buf, static_cast<std::size_t>(n - 1)));
  }
  return LogicalKey::unidentified(keycode);
}

std::string key_text(xkb_state* state, xkb_keycode_t keycode) {
  // The first call with no buffer returns the length without the NUL; a key that produces no text
  // returns 0 and yields an empty string.
  int n = xkb_state_key_get_utf8(state, keycode, nullptr, 0);
  if (n <= 0) return {};
  // One extra byte makes room for the NUL the second call writes, which the resize then drops.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  xkb_state_key_get_utf8(state, keycode, text.data(), text.size());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace

struct KeyTranslator::Impl {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  xkb_compose_table* compose_table = nullptr;
  xkb_compose_state* compose = nullptr;
  // What each held key's press reported, so its release reports the same.
  std::unordered_map<std::uint32_t, LogicalKey> held;
  // Set when keymap and state come from the X server.
  xcb_connection_t* x11 = nullptr;
  std::int32_t x11_device = -1;

  // Takes ownership of both new objects and drops the old ones; the caller must have read anything
  // it needs from the old state first.
  void replace(xkb_keymap* new_keymap, xkb_state* new_state) {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    keymap = new_keymap;
    state = new_state;
  }

  // The locale's compose table is read at the first key press, not at start: parsing its file is
  // work no first frame needs. A table that cannot be read is not tried again.
  std::string compose_locale;
  bool compose_loaded = false;
  // Returns null whenever the table could not be built, and key() then treats every press as
  // having no compose sequence.
  xkb_compose_state* compose_for_key() {
    if (!compose_loaded) {
      compose_loaded = true;
      compose_table = xkb_compose_table_new_from_locale(context, compose_locale.c_str(),
                                                        XKB_COMPOSE_COMPILE_NO_FLAGS);
      if (compose_table) compose = xkb_compose_state_new(compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
    }
    return compose;
  }

  // Also runs when create() or create_from_x11() fail partway, so whatever was already made there
  // is released by this destructor.
  ~Impl() {
    if (compose) xkb_compose_state_unref(compose);
    if (compose_table) xkb_compose_table_unref(compose_table);
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  // Effective modifiers merge depressed, latched and locked ones, so a locked modifier counts as
  // active as well.
  std::uint32_t modifier_bits() const {
    std::uint32_t bits = 0;
    auto active = [&](const char* name) {
      return xkb_state_mod_name_is_active(state, name, XKB_STATE_MODS_EFFECTIVE) > 0;
    };
    if (active(XKB_MOD_NAME_SHIFT)) bits |= screen::modifier::Shift;
    if (active(XKB_MOD_NAME_CTRL)) bits |= screen::modifier::Control;
    if (active(XKB_MOD_NAME_ALT)) bits |= screen::modifier::Alt;
    if (active(XKB_MOD_NAME_LOGO)) bits |= screen::modifier::Super;
    return bits;
  }
};

KeyTranslator::KeyTranslator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyTranslator::~KeyTranslator() = default;

Result<std::unique_ptr<KeyTranslator>> KeyTranslator::create(const KeyboardLayout& layout,
                                                             const std::string& locale) {
  auto impl = std::make_unique<Impl>();
  impl->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!impl->context) return fail("Cannot create the keyboard context");
  // An empty field becomes null so xkbcommon picks its default for that part alone.
  auto field = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  xkb_rule_names names{field(layout.rules), field(layout.model), field(layout.layout),
                       field(layout.variant), field(layout.options)};
  impl->keymap = xkb_keymap_new_from_names(impl->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!impl->keymap) {
    return fail("Cannot compile the keyboard layout \"" + layout.layout + "\"");
  }
  impl->state = xkb_state_new(impl->keymap);
  if (!impl->state) return fail("Cannot create the keyboard state");
  impl->compose_locale = locale;
  return std::unique_ptr<KeyTranslator>(new KeyTranslator(std::move(impl)));
}

Result<std::unique_ptr<KeyTranslator>> KeyTranslator::create_from_x11(xcb_connection_t* connection,
                                                                      const std::string& locale) {
  if (!connection) return fail("No X server connection for the keyboard");
  // The extension has to be set up on the connection before the device id or keymap can be read
  // from the server.
  if (!xkb_x11_setup_xkb_extension(
          connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    return fail("The X server has no usable keyboard extension");
  }
  auto impl = std::make_unique<Impl>();
  impl->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!impl->context) return fail("Cannot create the keyboard context");
  impl->x11 = connection;
  impl->x11_device = xkb_x11_get_core_keyboard_device_id(connection);
  if (impl->x11_device < 0) return fail("The X server names no core keyboard");
  auto* keymap = xkb_x11_keymap_new_from_device(impl->context, connection, impl->x11_device,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return fail("Cannot read the keyboard layout from the X server");
  auto* state = xkb_x11_state_new_from_device(keymap, connection, impl->x11_device);
  // The keymap is not in impl yet, so the destructor would not free it; it is released here by
  // hand.
  if (!state) {
    xkb_keymap_unref(keymap);
    return fail("Cannot read the keyboard state from the X server");
  }
  impl->replace(keymap, state);
  impl->compose_locale = locale;
  auto translator = std::unique_ptr<KeyTranslator>(new KeyTranslator(std::move(impl)));
  // Seeds the bits from the server's state so the first key only reports a modifier change that
  // really happened.
  translator->modifiers_ = translator->impl_->modifier_bits();
  return translator;
}

void KeyTranslator::refresh_from_x11(std::vector<WindowEvent>& out) {
  Impl& k = *impl_;
  if (!k.x11) return;
  // A failed read keeps what we have: a stale layout beats none.
  auto* keymap =
      xkb_x11_keymap_new_from_device(k.context, k.x11, k.x11_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return;
  auto* state = xkb_x11_state_new_from_device(keymap, k.x11, k.x11_device);
  if (!state) {
    xkb_keymap_unref(keymap);
    return;
  }
  // The server's modifiers are those of now, and keys still queued for us were typed before
  // them (the typist's next Shift may be down already): held and latched modifiers stay as our
  // own key events made them, carried by name since the new keymap may number them otherwise.
  // The locks and the layout group are the server's.
  auto carried = [&](xkb_state_component component) {
    // Reads from the old state and keymap, which is why this runs before replace() below.
    xkb_mod_mask_t old_mask = xkb_state_serialize_mods(k.state, component), mask = 0;
    for (xkb_mod_index_t i = 0; i < xkb_keymap_num_mods(k.keymap); ++i) {
      if (!(old_mask & (xkb_mod_mask_t{1} << i))) continue;
      // Matching is by name: a modifier at index 3 in the old keymap and index 5 in the new one
      // moves from bit 3 to bit 5. Names the new keymap lacks, or indices of 32 or more, are
      // dropped.
      xkb_mod_index_t j = xkb_keymap_mod_get_index(keymap, xkb_keymap_mod_get_name(k.keymap, i));
      if (j != XKB_MOD_INVALID && j < 32) mask |= xkb_mod_mask_t{1} << j;
    }
    return mask;
  };
  xkb_state_update_mask(state, carried(XKB_STATE_MODS_DEPRESSED), carried(XKB_STATE_MODS_LATCHED),
                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_DEPRESSED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED));
  k.replace(keymap, state);
  std::uint32_t bits = k.modifier_bits();
  if (bits != modifiers_) {
    modifiers_ = bits;
    out.push_back(wev::ModifiersChanged{bits});
  }
}

// Only the layout parts change; all three modifier masks are written back as they were. No
// ModifiersChanged is appended, since the group does not enter the four tracked bits.
void KeyTranslator::group_changed(std::int32_t base, std::int32_t latched, std::int32_t locked) {
  Impl& k = *impl_;
  auto mods = [&](xkb_state_component c) { return xkb_state_serialize_mods(k.state, c); };
  xkb_state_update_mask(k.state, mods(XKB_STATE_MODS_DEPRESSED), mods(XKB_STATE_MODS_LATCHED),
                        mods(XKB_STATE_MODS_LOCKED), static_cast<xkb_layout_index_t>(base),
                        static_cast<xkb_layout_index_t>(latched),
                        static_cast<xkb_layout_index_t>(locked));
}

void KeyTranslator::key(std::uint32_t keycode, KeyAction action, std::vector<WindowEvent>& out) {
  // Read when the key comes, not at each notification: a layout change sends several, and a
  // keycode remapped for one character (auto-type) is wanted as it is now.
  if (keymap_stale_) {
    keymap_stale_ = false;
    refresh_from_x11(out);
  }
  Impl& k = *impl_;
  // A release looks up its press's key first, so a layout or modifier change between press and
  // release still reports the same key. A release with no recorded press, for instance one after
  // focus_lost cleared the map, is translated with the current state instead.
  if (action == KeyAction::Release) {
    LogicalKey key;
    if (auto it = k.held.find(keycode); it != k.held.end()) {
      key = std::move(it->second);
      k.held.erase(it);
    } else {
      key = logical_key(xkb_state_key_get_one_sym(k.state, keycode), keycode);
    }
    // The state is updated after the key is chosen, so releasing Shift still reports Shift itself.
    xkb_state_update_key(k.state, keycode, XKB_KEY_UP);
    out.push_back(wev::KeyboardInput{std::move(key), false, false, {}});
  } else {
    // The keysym comes from the state before this press enters it, so Shift's own press is not
    // shifted.
    xkb_keysym_t sym = xkb_state_key_get_one_sym(k.state, keycode);
    LogicalKey key = logical_key(sym, keycode);
    std::string text;
    auto status = XKB_COMPOSE_NOTHING;
    xkb_compose_state* compose = k.compose_for_key();
    // Keysyms the compose table ignores leave the status at NOTHING, and the key types its
    // ordinary text.
    if (compose && xkb_compose_state_feed(compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
      status = xkb_compose_state_get_status(k.compose);
    }
    // COMPOSING leaves the text empty, so a dead key that starts a sequence types nothing; only
    // the finished sequence brings text.
    if (status == XKB_COMPOSE_COMPOSED) {
      int n = xkb_compose_state_get_utf8(k.compose, nullptr, 0);
      if (n > 0) {
        text.assign(static_cast<std::size_t>(n) + 1, '\0');
        xkb_compose_state_get_utf8(k.compose, text.data(), text.size());
        text.resize(static_cast<std::size_t>(n));
      }
      xkb_compose_state_reset(k.compose);
    } else if (status == XKB_COMPOSE_CANCELLED) {
      xkb_compose_state_reset(k.compose);
    } else if (status == XKB_COMPOSE_NOTHING) {
      text = key_text(k.state, keycode);
    }
    // Delete gives no character (xkb would say U+007F); Shift+Tab still types a tab.
    if (key.is_named(screen::named_key::Delete)) text.clear();
    if (sym == XKB_KEY_ISO_Left_Tab && text.empty()) text = "\t";
    // A repeat neither changes the state nor the held map; only the first press does both.
    if (action == KeyAction::Press) {
      xkb_state_update_key(k.state, keycode, XKB_KEY_DOWN);
      // insert_or_assign replaces a stale entry when a press arrives for a key whose release never
      // came.
      k.held.insert_or_assign(keycode, key);
    }
    out.push_back(
        wev::KeyboardInput{std::move(key), true, action == KeyAction::Repeat, std::move(text)});
  }
  std::uint32_t bits = k.modifier_bits();
  if (bits != modifiers_) {
    modifiers_ = bits;
    out.push_back(wev::ModifiersChanged{bits});
  }
}

// Only the Caps and Num bits of the locked mask are replaced; other locks and the depressed and
// latched modifiers stay as they are. A keymap lacking either modifier gives a zero bit for it,
// and that lock is left alone.
void KeyTranslator::sync_locks(bool caps_lock, bool num_lock) {
  Impl& k = *impl_;
  auto depressed = xkb_state_serialize_mods(k.state, XKB_STATE_MODS_DEPRESSED);
  auto latched = xkb_state_serialize_mods(k.state, XKB_STATE_MODS_LATCHED);
  auto locked = xkb_state_serialize_mods(k.state, XKB_STATE_MODS_LOCKED);
  auto group = xkb_state_serialize_layout(k.state, XKB_STATE_LAYOUT_EFFECTIVE);
  auto bit = [&](const char* name) -> xkb_mod_mask_t {
    auto index = xkb_keymap_mod_get_index(k.keymap, name);
    return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
  };
  xkb_mod_mask_t caps = bit(XKB_MOD_NAME_CAPS), num = bit(XKB_MOD_NAME_NUM);
  xkb_mod_mask_t wanted = (locked & ~(caps | num)) | (caps_lock ? caps : 0) | (num_lock ? num : 0);
  // The effective group goes into the locked layout slot, with no depressed or latched group. No
  // ModifiersChanged is appended here.
  if (wanted != locked) xkb_state_update_mask(k.state, depressed, latched, wanted, 0, 0, group);
}

void KeyTranslator::focus_lost(std::vector<WindowEvent>& out) {
  Impl& k = *impl_;
  // Releases of the forgotten keys are then translated afresh in key().
  k.held.clear();
  // Start from a clean state but keep the lock keys as they were.
  auto locked = xkb_state_serialize_mods(k.state, XKB_STATE_MODS_LOCKED);
  auto group = xkb_state_serialize_layout(k.state, XKB_STATE_LAYOUT_LOCKED);
  xkb_state_unref(k.state);
  // A fresh state drops every depressed and latched modifier; locked modifiers and the locked
  // group are written back just below.
  k.state = xkb_state_new(k.keymap);
  if (!k.state) fatal("cannot create a keyboard state");
  xkb_state_update_mask(k.state, 0, 0, locked, 0, 0, group);
  // A sequence half typed before the focus left does not carry into the next key.
  if (k.compose) xkb_compose_state_reset(k.compose);
  std::uint32_t bits = k.modifier_bits();
  if (bits != modifiers_) {
    modifiers_ = bits;
    out.push_back(wev::ModifiersChanged{bits});
  }
}

std::string compose_locale_from_env() {
  // The first variable that is set and not empty wins, in that order.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "C";
}

}  // namespace ostrafel::app
