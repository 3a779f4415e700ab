/*
 * Runs the edition chooser. handle_event folds window events into WindowState and, when unfinished
 * and focused, passes input to handle_input, which tracks keyboard selection, an armed activation
 * key and the mouse press. choose stores the pick in transition and sets finished; poll_transition
 * hands it out once. frame lays out the block with ChooserLayout and redraws it into the kept
 * DrawList. It compares the list's hash with the last frame's to mark unchanged frames and hands
 * the items over in the recycled vector.
 */
#include "chooser/chooser.hpp"

#include <cmath>

#include "fonts/text_system.hpp"

namespace ostrafel::chooser {

namespace ev = screen::ev;
namespace named_key = screen::named_key;
namespace transition = screen::transition;

// For a 1040 x 380 window, the factors are 2 and 1, so v = 1, cx = 520 and top = (380 - 324) / 2 =
// 28. Box 0 then spans x 300 to 740 and y 124 to 196.
ChooserLayout ChooserLayout::of(float w, float h) {
  ChooserLayout l;
  l.w = w;
  l.h = h;
  float v = w / 520;
  // A NaN height leaves the width's factor.
  if (float by_height = h / 380; by_height < v) v = by_height;
  if (v > 1) v = 1;
  l.v = v;
  l.cx = w / 2;
  l.top = (h - 324 * v) / 2;
  for (int n = 0; n < 2; ++n) {
    float x0 = l.cx - 220 * v;
    float y0 = l.top + (n == 0 ? 96 : 184) * v;
    l.boxes[n] = batcher::ClipRect{x0, y0, x0 + 440 * v, y0 + 72 * v};
  }
  return l;
}

std::uint8_t ChooserLayout::option_at(float x, float y) const {
  // Both boxes share one horizontal span, so x is tested once; the negated form also rejects a NaN
  // x.
  if (!(cx - 220 * v <= x && x < cx + 220 * v)) return kNoOption;
  for (std::uint8_t n = 0; n < 2; ++n) {
    if (boxes[n].y0 <= y && y < boxes[n].y1) return n;
  }
  return kNoOption;
}

ChooserScreen::ChooserScreen(Shared<fonts::TextSystem> text, screen::InputState in)
    : text_system(std::move(text)), input(std::move(in)) {}

void ChooserScreen::interaction_reset() {
  input.release_all();
  clear_pointer();
}

void ChooserScreen::clear_pointer() {
  pressed = kNoOption;
  pending_key.reset();
  hovered = kNoOption;
  cursor_pos.reset();
}

ChooserLayout ChooserScreen::layout() const {
  return ChooserLayout::of(window.logical_width(), window.logical_height());
}

std::uint8_t ChooserScreen::option_at_cursor() const {
  // cursor_pos is in physical pixels; dividing by the effective scale gives the logical point the
  // layout uses.
  if (!window.cursor_inside || !window.focused || !cursor_pos) return kNoOption;
  float s = window.effective_scale();
  return layout().option_at(cursor_pos->x / s, cursor_pos->y / s);
}

void ChooserScreen::choose(std::uint8_t option) {
  // finished blocks a second pick, though the exit path in handle_event can still replace a pick
  // not yet polled.
  if (finished) return;
  transition = option;
  finished = true;
  interaction_reset();
}

Result<screen::ScreenTransition> ChooserScreen::handle_event(const screen::AppEvent& event) {
  auto* key = event.as<ev::KeyDown>();
  if ((key && key->key.is_named(named_key::Escape)) || event.as<ev::Exit>()) {
    // Whatever the focus; an exit overrides a pick the poll has not taken yet.
    if (!finished || transition != transition::None) {
      transition = transition::Exit;
      finished = true;
      interaction_reset();
    }
  } else if (auto* r = event.as<ev::Resized>()) {
    // A new size or scale moves the boxes, so pointer state is dropped until the next CursorMoved.
    window.inner_size = {r->width, r->height};
    clear_pointer();
  } else if (auto* s = event.as<ev::ScaleFactor>()) {
    if (auto scale = screen::usable_scale_factor(s->factor)) {
      window.scale_factor = *scale;
      clear_pointer();
    }
  } else if (auto* f = event.as<ev::Focus>()) {
    window.focused = f->focused;
    // Losing focus also releases held keys and buttons, not just the pointer state.
    if (!f->focused) interaction_reset();
  } else if (auto* c = event.as<ev::CursorInside>()) {
    window.cursor_inside = c->inside;
    if (!c->inside) clear_pointer();
  } else if (!finished && window.focused) {
    handle_input(event);
  }
  return transition::None;
}

void ChooserScreen::handle_input(const screen::AppEvent& event) {
  constexpr screen::MouseButton kLeft{screen::MouseButton::Left, 0};
  if (auto* down = event.as<ev::KeyDown>()) {
    if (input.is_key_down(down->key)) return;  // keyboard repeat
    input.set_key(down->key, true);
    const screen::NamedKey* named = down->key.as_named();
    if (!named) return;
    switch (named->code) {
      case named_key::Enter:
      case named_key::Space:
        // Only one activation key is armed at a time. Its KeyUp makes the pick, and a toggle
        // before then disarms it.
        if (pending_key) return;
        pending_key = down->key;
        pending_option = selected;
        hovered = kNoOption;
        pressed = kNoOption;
        return;
      case named_key::Tab:
      case named_key::ArrowDown:
      case named_key::ArrowLeft:
      case named_key::ArrowRight:
      case named_key::ArrowUp:
        // Every navigation key toggles between the two options, 0 to 1 and 1 to 0.
        selected = static_cast<std::uint8_t>(1 - selected);
        hovered = kNoOption;
        pressed = kNoOption;
        pending_key.reset();
        return;
      default: return;
    }
  }
  if (auto* up = event.as<ev::KeyUp>()) {
    input.set_key(up->key, false);
    if (pending_key && *pending_key == up->key) {
      pending_key.reset();
      choose(pending_option);
    }
    return;
  }
  if (auto* down = event.as<ev::MouseDown>()) {
    // A second left press while one is held is ignored.
    if (!(down->button == kLeft) || input.is_down(kLeft)) return;
    input.set_button(kLeft, true);
    // A press outside both boxes records kNoOption, so its release picks nothing. A press on a box
    // also selects it and disarms a pending key.
    pressed = option_at_cursor();
    pending_key.reset();
    hovered = pressed;
    if (pressed != kNoOption) selected = pressed;
    return;
  }
  if (auto* up = event.as<ev::MouseUp>()) {
    if (!(up->button == kLeft)) return;
    input.set_button(kLeft, false);
    std::uint8_t p = pressed;
    pressed = kNoOption;
    // The release must land on the same box the press began on.
    if (p != kNoOption && option_at_cursor() == p) choose(p);
    return;
  }
  if (auto* moved = event.as<ev::CursorMoved>()) {
    cursor_pos = screen::CursorPos{moved->x, moved->y};
    hovered = option_at_cursor();
    // Leaving the pressed box cancels the press for good.
    if (pressed != hovered) pressed = kNoOption;
  }
}

std::uint32_t ChooserScreen::border_colour(std::uint8_t n) const {
  // The border shows selection before hover; the fill order puts pressed or armed first, then
  // hover, then selection.
  if (n == selected && window.focused) return colour::BorderSelected;
  if (n == hovered) return colour::BorderHovered;
  return colour::Border;
}

std::uint32_t ChooserScreen::fill_colour(std::uint8_t n) const {
  if (n == pressed || (pending_key && n == pending_option)) return colour::FillPressed;
  if (n == hovered) return colour::FillHovered;
  if (n == selected && window.focused) return colour::FillSelected;
  return colour::Fill;
}

void ChooserScreen::draw_text(batcher::DrawList& list, std::string_view text, float cx, float y,
                              float size, std::uint32_t colour, bool bold) const {
  // Without a text system only the quads are drawn.
  if (!text_system) return;
  fonts::TextLayoutRequest request;
  request.family = fonts::GenericFamily::SansSerif;
  request.segments.push_back(fonts::TextSegment{std::string(text), colour});
  request.font_size = size;
  request.line_height = 1.2f * size;
  request.weight = bold ? 700.0f : 400.0f;
  request.style = fonts::FontStyle::Normal;
  float s = window.effective_scale();
  auto laid_out = text_system.borrow_mut()->layout(std::move(request), s);
  // Centres on cx by subtracting half the laid-out width, in absolute coordinates. No chunk bounds
  // are passed, so each glyph is culled alone.
  list.push_text(laid_out->glyphs, cx - 0.5f * laid_out->width, y, true, s);
}

Result<screen::ScreenFrame> ChooserScreen::frame() {
  const ChooserLayout l = layout();
  const float v = l.v;
  batcher::DrawList& list = draw_list_;
  list.reset();
  list.viewport = batcher::ClipRect{0, 0, l.w, l.h};
  // A zero-sized window draws nothing but still hashes and hands over an empty item list.
  if (l.w > 0 && l.h > 0) {
    auto quad = [&](batcher::ClipRect rect, std::uint32_t c) {
      list.color = c;
      list.push_quad(rect, std::nullopt, std::nullopt, 0);
    };
    quad({0, 0, l.w, l.h}, colour::Background);
    draw_text(list, "Kelvane", l.cx, l.title_y(), 34 * v, colour::Title, true);
    draw_text(list, "Choose your game", l.cx, l.prompt_y(), 20 * v, colour::Text, false);
    for (std::uint8_t n = 0; n < 2; ++n) {
      const batcher::ClipRect& box = l.boxes[n];
      quad(box, border_colour(n));
      const float inset = 2 * v;
      quad({box.x0 + inset, box.y0 + inset, box.x1 - inset, box.y1 - inset}, fill_colour(n));
      draw_text(list, n == 0 ? "Vorlund 1" : "Vorlund 2", l.cx, l.label_y(n), 28 * v, colour::Label,
                true);
    }
    draw_text(list, "Tab / arrows to choose   Enter / Space to start", l.cx, l.hint_y(), 15 * v,
              colour::Text, false);
    draw_text(list, "Esc to quit", l.cx, l.quit_hint_y(), 15 * v, colour::Text, false);
  }
  const std::uint64_t hash = list.frame_hash();
  screen::ScreenFrame out;
  // Unchanged needs a stored hash that matches. attach_window clears the stored hash, so the first
  // frame after attaching is never unchanged.
  out.unchanged = last_frame_hash && *last_frame_hash == hash;
  last_frame_hash = hash;
  // The vector given back through recycle_items becomes out.items. With one layer in use,
  // take_items swaps it with the list's storage, so steady frames reuse both buffers.
  out.items = std::move(spare_items_);
  list.take_items(out.items);
  out.scale = window.effective_scale();
  out.wants_redraw = false;
  return out;
}

void ChooserScreen::attach_window(screen::WindowHandle handle) {
  window.attach_window(std::move(handle));
  last_frame_hash.reset();
  interaction_reset();
}

Result<screen::ScreenTransition> ChooserScreen::poll_transition() {
  // Hands out the waiting transition once and clears it. finished stays set, so no later pick
  // replaces it.
  auto t = transition;
  transition = transition::None;
  return t;
}

}  // namespace ostrafel::chooser
