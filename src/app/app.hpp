// Room src/app, at the top: the application object, the event loop and the window. Stands on every
// room below it.
//
// The application object: the current screen, the started edition, the window and renderer once
// they exist, the shared text system and texture manager, the window flags and one pending screen
// transition. The event loop owns it and calls resumed() and window_event(); it dispatches to the
// current screen and carries out the transitions screens ask for.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen/events.hpp"
#include "screen/screen.hpp"
#include "screen/window.hpp"
#include "args/args.hpp"
#include "batcher/batcher.hpp"
#include "gfx/gfx.hpp"
#include "util/error.hpp"
#include "util/shared.hpp"

namespace ostrafel::fonts {
class TextSystem;
}  // namespace ostrafel::fonts

namespace ostrafel::textures {
class TextureManager;
}  // namespace ostrafel::textures

namespace ostrafel::renderer {
class Renderer;
}  // namespace ostrafel::renderer

namespace ostrafel::app {

// What the window layer reports, already free of the window library's types. Library callbacks
// only queue these; the loop hands them to App::window_event afterwards.
namespace wev {
struct CloseRequested {};
struct Focused {
  bool focused = false;
};
struct RedrawRequested {};
struct Resized {
  std::uint32_t width = 0, height = 0;
};
struct ScaleFactorChanged {
  double factor = 1.0;
};
// text: what the press produces with every modifier applied (Control+A gives "\x01"); empty for
// releases and for presses that produce nothing.
struct KeyboardInput {
  screen::LogicalKey key;
  bool pressed = false;
  bool repeat = false;
  std::string text;
};
struct ModifiersChanged {
  std::uint32_t bits = 0;
};
struct CursorMoved {
  double x = 0, y = 0;
};
struct CursorEntered {};
struct CursorLeft {};
struct MouseWheel {
  enum class Unit { Lines, Pixels };
  Unit unit = Unit::Lines;
  double dx = 0, dy = 0;
};
struct MouseInput {
  screen::MouseButton button;
  bool pressed = false;
};
// Text an input method composed and committed, or a press's own text it held back.
struct Text {
  std::string text;
};
// The window lost what it showed (uncovered, mapped): the picture must be put again.
struct Exposed {};
// The program must end and nothing may refuse: the session ends it (a signal), or the window is
// gone (destroyed by another client, its surface lost).
struct EndForced {};
// Moves, drops and everything else the application ignores.
struct Ignored {};
}  // namespace wev

using WindowEvent =
    std::variant<wev::CloseRequested, wev::Focused, wev::RedrawRequested, wev::Resized,
                 wev::ScaleFactorChanged, wev::KeyboardInput, wev::ModifiersChanged,
                 wev::CursorMoved, wev::CursorEntered, wev::CursorLeft, wev::MouseWheel,
                 wev::MouseInput, wev::Text, wev::Exposed, wev::EndForced, wev::Ignored>;

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA rows, top first
};

struct WindowAttributes {
  std::string title;
  std::optional<Icon> icon;
};

// What the application object needs of the running event loop.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual Result<screen::WindowHandle> create_window(const WindowAttributes& attributes) = 0;
  virtual void exit() = 0;
  virtual bool exiting() const = 0;
};

struct StartedGame {
  std::filesystem::path script_folder;
  args::GameEdition edition;
};

// The window and, once the GPU is set up, its renderer.
struct Graphics {
  screen::WindowHandle window;
  std::shared_ptr<renderer::Renderer>
      renderer;  // empty while no renderer exists: frames are dropped
};

// What App::frame hands to the renderer: draw data only when something must be drawn anew.
struct FrameOutput {
  std::optional<batcher::FrameDrawData> draw_data;
  bool wants_redraw = false;
};

// A screen's frame step as every frame takes it, the window's and a headless runner's alike: the
// layouts not used in the frame just ended are dropped first, so the layout cache holds about one
// frame's text. The text system may be absent (tests of the screen seam).
Result<screen::ScreenFrame> screen_frame(screen::Screen& screen,
                                         const Shared<fonts::TextSystem>& text_system);

// How the application object makes the things it cannot make itself; tests pass fakes.
struct AppServices {
  using InstallerFactory = std::function<Result<std::unique_ptr<screen::Screen>>(
      args::GameEdition edition, const std::filesystem::path& folder,
      Shared<fonts::TextSystem> text)>;
  using KvxFactory = std::function<Result<std::unique_ptr<screen::Screen>>(
      const std::filesystem::path& script_folder, Shared<fonts::TextSystem> text,
      Shared<textures::TextureManager> textures, std::optional<std::string> import_url)>;
  using InstallFolder = std::function<Result<std::filesystem::path>(args::GameEdition)>;
  using RendererFactory =
      std::function<Result<std::shared_ptr<renderer::Renderer>>(const screen::WindowHandle&)>;

  InstallerFactory installer;
  KvxFactory kvx;
  InstallFolder install_folder;
  RendererFactory renderer;
  // The window icon; none leaves the window without one.
  std::function<std::optional<Icon>()> icon;
};

// The program's real services: screens, the per-user install folder, the icon and the GPU, each
// answering a clear error while its part is not built into the program.
AppServices default_services();

class App {
 public:
  App(std::unique_ptr<screen::Screen> start_screen,
      std::optional<std::filesystem::path> local_script_folder,
      std::optional<std::string> import_url, Shared<fonts::TextSystem> text_system,
      Shared<textures::TextureManager> texture_manager, AppServices services);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Result<void> start_game(args::GameEdition edition);
  Result<std::unique_ptr<screen::Screen>> make_lua_screen(
      const std::filesystem::path& script_folder);
  void set_screen(std::unique_ptr<screen::Screen> screen);
  void send_event(const screen::AppEvent& event);
  void request_redraw();
  // The first step of a redraw; false when the redraw ends here.
  bool run_transition(EventLoop& loop);

  // The event loop's resume notification: the window, its title and icon, the screen's
  // attachment, then the GPU set-up.
  void resumed(EventLoop& loop);
  void window_event(EventLoop& loop, const WindowEvent& event);
  void redraw(EventLoop& loop);
  // When the loop may hand over the next redraw: the renderer's word, at once without one.
  gfx::NextFrame next_frame();
  // One frame of the current screen, with its texture work; batched only when the drawing
  // changed, force is set, or textures wait to be uploaded or freed.
  Result<FrameOutput> frame(bool force);

  // "Ostrafel" before an edition is started, else "Kelvane 1" or "Kelvane 2".
  std::string window_title() const;
  // An error ended (or is ending) the event loop; the process must not report success.
  bool failed() const { return failed_; }

  std::unique_ptr<screen::Screen> screen;
  std::optional<StartedGame> started_game;
  std::optional<std::filesystem::path> local_script_folder;
  std::optional<std::string> import_url;
  std::optional<Graphics> graphics;
  Shared<fonts::TextSystem> text_system;
  Shared<textures::TextureManager> texture_manager;
  bool resized = true;
  bool force_frame = true;
  bool focused = true;
  bool cursor_inside = true;
  screen::ScreenTransition pending_transition = screen::transition::None;

 private:
  void fail_loop(EventLoop& loop, const Error& error);
  // The ordinary end (the screen's Exit, then the loop's), once, without asking the screen.
  void end(EventLoop& loop);

  AppServices services_;
  bool failed_ = false;
  // Of the last frame handed to the renderer: a new one must be drawn anew.
  std::uint32_t drawn_clear_color_ = 0xFF000000;
};

}  // namespace ostrafel::app
