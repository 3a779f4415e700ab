/*
 * Carries out the application object's work between the event loop and the current screen. Window
 * events become screen events handed to the screen, and the screen's answers can leave one pending
 * transition. run_transition acts on that transition: it starts a game (an installer or a Lua
 * screen), opens the Lua screen, or ends the loop. set_screen replaces the screen and replays the
 * focus and cursor state to it. resumed creates the window and the renderer and points the shared
 * texture and text systems at the renderer. Every failure goes through fail_loop, which logs it,
 * marks the app failed and exits the loop.
 */
#include "app/app.hpp"

#include <cstring>

#include "screen/window_state.hpp"
#include "fonts/text_system.hpp"
#include "renderer/renderer.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace {

namespace ev = screen::ev;

// Code points of well-formed UTF-8 (as the key translator produces it); a stray byte ends it.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead announces. A continuation byte or 0xF8 and
    // above as a lead yields 4, which ends the walk.
    std::size_t n = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : 4;
    // A sequence cut short by the end of the string also ends the walk: with 2 bytes left and n =
    // 1, the check 2 - 1 <= 1 holds.
    if (n == 4 || s.size() - i <= n) break;
    char32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    // Only the low six bits of each following byte are taken. For example, C3 A9 gives 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k <= n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

}  // namespace

App::App(std::unique_ptr<screen::Screen> start_screen,
         std::optional<std::filesystem::path> local_folder, std::optional<std::string> url,
         Shared<fonts::TextSystem> text, Shared<textures::TextureManager> textures,
         AppServices services)
    : screen(std::move(start_screen)),
      local_script_folder(std::move(local_folder)),
      import_url(std::move(url)),
      text_system(std::move(text)),
      texture_manager(std::move(textures)),
      services_(std::move(services)) {}

// Screens first: they may hold copies of the window handle and the shared systems.
App::~App() { screen.reset(); }

std::string App::window_title() const {
  if (!started_game) return "Ostrafel";
  return started_game->edition == args::GameEdition::Vrx1 ? "Kelvane 1" : "Kelvane 2";
}

// Runs once per app. Without a local folder, the install folder and the installer screen come from
// the services; with one, a Lua screen is made from it. started_game is set only after the screen
// exists, so a failure leaves a later start possible.
Result<void> App::start_game(args::GameEdition edition) {
  if (started_game) return fail("A game has already been started");
  std::filesystem::path folder;
  std::unique_ptr<screen::Screen> next;
  if (!local_script_folder) {
    auto installed = services_.install_folder(edition);
    if (!installed) return fail(installed.error());
    folder = std::move(*installed);
    auto installer = services_.installer(edition, folder, text_system);
    if (!installer) return fail(installer.error());
    next = std::move(*installer);
  } else {
    folder = *local_script_folder;
    auto lua = make_lua_screen(folder);
    if (!lua) return fail(lua.error());
    next = std::move(*lua);
  }
  started_game = StartedGame{std::move(folder), edition};
  set_screen(std::move(next));
  return {};
}

Result<std::unique_ptr<screen::Screen>> App::make_lua_screen(
    const std::filesystem::path& script_folder) {
  return services_.kvx(script_folder, text_system, texture_manager, import_url);
}

// The old screen is destroyed before the new one is stored. Without a window, the attachment
// happens later, in resumed.
void App::set_screen(std::unique_ptr<screen::Screen> next) {
  screen.reset();
  screen = std::move(next);
  if (graphics) {
    graphics->window->set_title(window_title());
    screen->attach_window(graphics->window);
  }
  // The new screen missed the focus and cursor events, so the current flags are replayed to it.
  send_event(ev::Focus{focused});
  send_event(ev::CursorInside{cursor_inside});
  // Makes the next frame batch even if the screen reports nothing changed.
  force_frame = true;
  request_redraw();
}

// A failed handler is only logged. Only the first non-None answer is kept until run_transition
// takes it, and later ones are dropped.
void App::send_event(const screen::AppEvent& event) {
  auto answer = screen->handle_event(event);
  if (!answer) {
    log::error(log::target::app, "{}", answer.error().message());
  } else if (*answer != screen::transition::None &&
             pending_transition == screen::transition::None) {
    pending_transition = *answer;
  }
  request_redraw();
}

void App::request_redraw() {
  if (graphics) graphics->window->request_redraw();
}

void App::fail_loop(EventLoop& loop, const Error& error) {
  log::error(log::target::app, "{}", error.message());
  failed_ = true;
  loop.exit();
}

// Does nothing once the loop is exiting, so Exit reaches the screen once. allows_close is not
// consulted.
void App::end(EventLoop& loop) {
  if (loop.exiting()) return;
  send_event(ev::Exit{});
  loop.exit();
}

bool App::run_transition(EventLoop& loop) {
  screen::ScreenTransition t = pending_transition;
  // Cleared before acting, so a transition answered to set_screen's replayed events is kept for
  // the next redraw.
  pending_transition = screen::transition::None;
  if (t == screen::transition::None) {
    auto polled = screen->poll_transition();
    if (!polled) {
      fail_loop(loop, polled.error());
      return false;
    }
    t = *polled;
  }
  // A queued transition takes precedence over the screen's polled one.
  if (t == screen::transition::None) return true;
  if (auto edition = args::edition_from_code(t)) {
    if (auto started = start_game(*edition); !started) {
      fail_loop(loop, started.error());
      return false;
    }
  } else if (t == screen::transition::StartLua) {
    if (!started_game) {
      fail_loop(loop, Error("No game selected for Lua startup"));
      return false;
    }
    auto lua = make_lua_screen(started_game->script_folder);
    if (!lua) {
      fail_loop(loop, lua.error());
      return false;
    }
    set_screen(std::move(*lua));
  } else {
    send_event(ev::Exit{});
    loop.exit();
  }
  return true;
}

// A window failure ends the loop before anything is attached. Without a renderer factory, the
// renderer stays empty.
void App::resumed(EventLoop& loop) {
  WindowAttributes attributes;
  attributes.title = window_title();
  if (services_.icon) attributes.icon = services_.icon();
  auto window = loop.create_window(attributes);
  if (!window) {
    fail_loop(loop, window.error());
    return;
  }
  screen->attach_window(*window);
  std::shared_ptr<renderer::Renderer> renderer;
  if (services_.renderer) {
    auto made = services_.renderer(*window);
    if (!made) {
      fail_loop(loop, made.error());
      return;
    }
    renderer = std::move(*made);
  }
  // Loads begun from now on stage their images in this renderer's memory and are held to its
  // limits; results staged for an earlier renderer still upload, through a copy.
  if (texture_manager) {
    auto textures = texture_manager.borrow_mut();
    textures->set_staging(renderer ? renderer->staging_source() : nullptr);
    textures->set_limits(renderer ? renderer->texture_limits() : std::nullopt);
  }
  // The glyph atlas is one texture: it grows only as far as this device makes one.
  if (text_system)
    text_system.borrow_mut()->limit_atlas(renderer ? renderer->texture_limits() : std::nullopt);
  // Any earlier window and renderer are released before the new pair is stored.
  graphics.reset();
  graphics = Graphics{std::move(*window), std::move(renderer)};
}

void App::window_event(EventLoop& loop, const WindowEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wev::CloseRequested>) {
          // A screen that refuses closing keeps the window open, and no Exit is sent.
          if (!screen->allows_close()) return;
          send_event(ev::Exit{});
          loop.exit();
        } else if constexpr (std::is_same_v<E, wev::EndForced>) {
          end(loop);
        } else if constexpr (std::is_same_v<E, wev::Focused>) {
          focused = e.focused;
          send_event(ev::Focus{e.focused});
          // focus_lost runs after the screen has seen the Focus event.
          if (!e.focused) screen->focus_lost();
        } else if constexpr (std::is_same_v<E, wev::Exposed>) {
          if (graphics && graphics->renderer) graphics->renderer->window_exposed();
          request_redraw();
        } else if constexpr (std::is_same_v<E, wev::RedrawRequested>) {
          if (!loop.exiting()) redraw(loop);
        } else if constexpr (std::is_same_v<E, wev::Resized>) {
          // Only flagged here; redraw reads the window's size at that point.
          resized = true;
          send_event(ev::Resized{e.width, e.height});
        } else if constexpr (std::is_same_v<E, wev::ScaleFactorChanged>) {
          if (!screen::usable_scale_factor(e.factor)) {
            log::warn(log::target::app, "ignoring the unusable window scale factor {}", e.factor);
            return;
          }
          send_event(ev::ScaleFactor{e.factor});
        } else if constexpr (std::is_same_v<E, wev::KeyboardInput>) {
          // A release gives only KeyUp. A press gives KeyDown, then one Char per code point of its
          // text.
          if (!e.pressed) {
            send_event(ev::KeyUp{e.key});
            return;
          }
          send_event(ev::KeyDown{e.key});
          for (char32_t c : code_points(e.text)) send_event(ev::Char{c});
        } else if constexpr (std::is_same_v<E, wev::Text>) {
          for (char32_t c : code_points(e.text)) send_event(ev::Char{c});
        } else if constexpr (std::is_same_v<E, wev::ModifiersChanged>) {
          send_event(ev::Modifiers{e.bits});
        } else if constexpr (std::is_same_v<E, wev::CursorMoved>) {
          send_event(ev::CursorMoved{static_cast<float>(e.x), static_cast<float>(e.y)});
        } else if constexpr (std::is_same_v<E, wev::CursorEntered>) {
          cursor_inside = true;
          send_event(ev::CursorInside{true});
        } else if constexpr (std::is_same_v<E, wev::CursorLeft>) {
          cursor_inside = false;
          send_event(ev::CursorInside{false});
        } else if constexpr (std::is_same_v<E, wev::MouseWheel>) {
          // Only the vertical amount is passed on.
          send_event(ev::Wheel{static_cast<float>(e.dy)});
        } else if constexpr (std::is_same_v<E, wev::MouseInput>) {
          if (e.pressed) {
            send_event(ev::MouseDown{e.button});
          } else {
            send_event(ev::MouseUp{e.button});
          }
        }
      },
      event);
}

}  // namespace ostrafel::app
