/*
 * The installer's screen: a detached thread runs the installation and reports over a channel whose
 * receiver the screen owns. Each poll drains that channel into a status line or a transition. Each
 * frame lays the status out as one centred line of bold white sans-serif text in logical units.
 * Resize and scale events only update the window state the frame reads.
 */
#include <thread>

#include "fonts/text_system.hpp"
#include "installer/installer.hpp"

namespace ostrafel::installer {

namespace {

// The sender moves into the thread and the receiver stays with the screen, so the thread's end
// shows up as a disconnected channel. Failing to spawn is fatal, since nothing could ever reach
// the screen.
ProgressReceiver start_thread(args::GameEdition edition, std::filesystem::path folder) {
  auto [sender, receiver] = make_channel<InstallerMessage>();
  try {
    std::thread(installer_thread_main, std::move(sender), std::move(folder), edition).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return std::move(receiver);
}

}  // namespace

InstallerScreen::InstallerScreen(args::GameEdition edition, std::filesystem::path folder,
                                 Shared<fonts::TextSystem> text)
    : InstallerScreen(start_thread(edition, std::move(folder)), std::move(text)) {}

InstallerScreen::InstallerScreen(ProgressReceiver r, Shared<fonts::TextSystem> text)
    : receiver(std::move(r)), text_system(std::move(text)) {}

Result<screen::ScreenTransition> InstallerScreen::handle_event(const screen::AppEvent& event) {
  if (auto* r = event.as<screen::ev::Resized>()) {
    window_state.inner_size = {r->width, r->height};
  } else if (auto* s = event.as<screen::ev::ScaleFactor>()) {
    window_state.scale_factor = static_cast<float>(s->factor);
  }
  return screen::transition::None;
}

// Messages are read in arrival order. Progress overwrites the status, so only the last of a batch
// is drawn. Done or Failed returns at once, leaving later messages unread. An empty channel means
// no transition, but a disconnected one means the thread ended without Done or Failed.
Result<screen::ScreenTransition> InstallerScreen::poll_transition() {
  while (true) {
    auto message = receiver.try_recv();
    if (!message) {
      if (message.error() == RecvError::Disconnected)
        return fail("Install thread disconnected unexpectedly");
      return screen::transition::None;
    }
    if (auto* p = std::get_if<InstallerMessage::Progress>(&message->kind)) {
      status = std::move(p->text);
    } else if (std::holds_alternative<InstallerMessage::Done>(message->kind)) {
      return screen::transition::StartLua;
    } else {
      return fail("Installation failed: " +
                  std::get<InstallerMessage::Failed>(message->kind).error.message());
    }
  }
}

Result<screen::ScreenFrame> InstallerScreen::frame() {
  const float s = window_state.effective_scale();
  // Dividing by the scale gives logical units; for example, 1600 pixels at scale 2 is 800.
  const float w = static_cast<float>(window_state.inner_size.width) / s;
  const float h = static_cast<float>(window_state.inner_size.height) / s;
  screen::ScreenFrame out;
  out.scale = s;
  out.unchanged = false;
  out.wants_redraw = true;
  // With no text or no text system the frame is still returned and still asks for a redraw.
  if (status.empty() || !text_system) return out;
  fonts::TextLayoutRequest request;
  request.family = fonts::GenericFamily::SansSerif;
  request.segments.push_back(fonts::TextSegment{status, 0xFFFFFFFF});
  request.font_size = 32;
  request.line_height = 34;
  request.weight = 700.0f;
  request.style = fonts::FontStyle::Normal;
  request.alignment = fonts::TextAlignment::Center;
  auto layout = text_system.borrow_mut()->layout(std::move(request), s);
  // For example, w = 800 and a layout 300 wide give x = 250, centring the line horizontally; y
  // puts it at half the height.
  const float x = w / 2 - 0.5f * layout->width;
  const float y = h / 2;
  out.items.reserve(layout->glyphs.size());
  const batcher::ClipRect window{0, 0, w, h};
  for (const fonts::GlyphQuad& g : layout->glyphs)
    out.items.push_back(batcher::glyph_item(g, x, y, window));
  return out;
}

}  // namespace ostrafel::installer
