#include "chooser/chooser.hpp"

namespace ostrafel::chooser {

using namespace app;

ChooserScreen::ChooserScreen(Shared<TextSystem> text, InputState in)
    : text_system(std::move(text)), input(std::move(in)) {}

void ChooserScreen::interaction_reset() {
  input.release_all();
  clear_pointer();
}

void ChooserScreen::clear_pointer() {
  pressed = 2;
  pending_key.reset();
  hovered = 2;
  cursor_pos.reset();
}

Result<ScreenTransition> ChooserScreen::handle_event(const AppEvent& event) {
  auto* key = event.as<ev::KeyDown>();
  if ((key && key->key.is_named(named_key::Escape)) || event.as<ev::Exit>()) {
    // An exit overrides a pick the poll has not taken yet.
    if (!finished || transition != transition::None) {
      transition = transition::Exit;
      finished = true;
      interaction_reset();
    }
  } else if (auto* r = event.as<ev::Resized>()) {
    window.inner_size = {r->width, r->height};
    clear_pointer();
  } else if (auto* s = event.as<ev::ScaleFactor>()) {
    if (auto scale = usable_scale_factor(s->factor)) {
      window.scale_factor = *scale;
      clear_pointer();
    }
  } else if (auto* f = event.as<ev::Focus>()) {
    window.focused = f->focused;
    if (!f->focused) interaction_reset();
  } else if (auto* c = event.as<ev::CursorInside>()) {
    window.cursor_inside = c->inside;
    if (!c->inside) clear_pointer();
  }
  return transition::None;
}

Result<ScreenFrame> ChooserScreen::frame() {
  // Nothing is drawn yet, so every frame after the first is unchanged.
  constexpr std::uint64_t kEmptyHash = 0;
  ScreenFrame out;
  out.scale = window.effective_scale();
  out.unchanged = last_frame_hash == kEmptyHash;
  last_frame_hash = kEmptyHash;
  return out;
}

void ChooserScreen::attach_window(WindowHandle handle) {
  window.attach_window(std::move(handle));
  last_frame_hash.reset();
  interaction_reset();
}

Result<ScreenTransition> ChooserScreen::poll_transition() {
  auto t = transition;
  transition = transition::None;
  return t;
}

}  // namespace ostrafel::chooser
