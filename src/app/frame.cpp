// Frame driving: one redraw runs the transition step, a pending resize, the screen's frame with
// its texture work, and the renderer. There is no timer; frames come only from redraw requests.
#include <utility>

#include "app/app.hpp"
#include "fonts/text_system.hpp"
#include "renderer/renderer.hpp"
#include "util/log.hpp"
#include "textures/textures.hpp"

namespace ostrafel::app {

void App::redraw(EventLoop& loop) {
  if (loop.exiting()) return;
  // The wait for the display's next blank runs beside this frame's work, not after it.
  if (graphics && graphics->renderer) graphics->renderer->frame_begins();
  if (!run_transition(loop)) return;
  // An exit transition draws nothing.
  if (loop.exiting()) return;
  bool force = force_frame;
  force_frame = false;
  renderer::Renderer* renderer = graphics ? graphics->renderer.get() : nullptr;
  if (resized && graphics) {
    // The size now, not the event's: several resizes may have come first.
    auto size = graphics->window->inner_size();
    if (renderer) renderer->resize(size.width, size.height);
    force = true;
  }
  resized = false;
  auto output = frame(force);
  if (!output) {
    fail_loop(loop, output.error());
    return;
  }
  if (!graphics) return;
  bool again = output->wants_redraw;
  if (renderer) {
    auto presented = renderer->render(std::move(output->draw_data));
    if (auto failed = renderer->take_failed_uploads(); !failed.empty() && texture_manager)
      texture_manager.borrow_mut()->uploads_failed(failed);
    if (!presented) {
      fail_loop(loop, presented.error());
      return;
    }
    if (*presented == renderer::FrameStatus::surface_lost) {
      log::info(log::target::app, "the window's surface is lost; ending");
      end(loop);
      return;
    }
    again = again || *presented == renderer::FrameStatus::redraw_wanted;
  }
  if (again) request_redraw();
}

gfx::NextFrame App::next_frame() {
  if (!graphics || !graphics->renderer) return {};
  return graphics->renderer->next_frame();
}

Result<screen::ScreenFrame> screen_frame(screen::Screen& screen,
                                         const Shared<fonts::TextSystem>& text_system) {
  if (text_system) text_system.borrow_mut()->sweep();
  return screen.frame();
}

// Each shared system is borrowed only for the step that needs it: the screen's frame step
// borrows the text system itself. Either may be absent in an application object built without
// them (tests of the screen seam); their steps are then skipped.
Result<FrameOutput> App::frame(bool force) {
  auto drawn = screen_frame(*screen, text_system);
  if (!drawn) return fail(std::move(drawn.error()));

  std::vector<fonts::AtlasUpdate> atlas_updates;
  if (text_system) atlas_updates = text_system.borrow_mut()->take_atlas_updates();

  std::vector<textures::PendingUpload> uploads;
  std::vector<textures::TextureId> released;
  if (texture_manager) {
    auto textures = texture_manager.borrow_mut();
    for (auto& update : atlas_updates) textures->update_texture(0, std::move(update));
    textures->poll_loads();
    uploads = textures->take_uploads();
    released = textures->take_released();
  }

  FrameOutput out;
  out.wants_redraw = drawn->wants_redraw;
  const bool same_clear = drawn->clear_color == drawn_clear_color_;
  if (!drawn->unchanged || !same_clear || force || !uploads.empty() || !released.empty()) {
    out.draw_data =
        batcher::build_batches(drawn->items, std::move(uploads), std::move(released), drawn->scale);
    out.draw_data->clear_color = drawn->clear_color;
    drawn_clear_color_ = drawn->clear_color;
  }
  screen->recycle_items(std::move(drawn->items));
  return out;
}

}  // namespace ostrafel::app
