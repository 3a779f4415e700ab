// The Lua application screen headless: a KvxScreen on a folder of its own (or a given one), with
// the real fonts, image decoding run inline, a fake window and clipboard and a clock the test
// moves, driven event by event and frame by frame. Standard output and log records are caught.
// AppRig puts the same screen behind the application object, with a fake loop and renderer.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "kvx/api/console.hpp"
#include "kvx/screen.hpp"
#include "platform/platform.hpp"
#include "app/fakes.hpp"
#include "support/fake_renderer.hpp"
#include "support/fake_url_opener.hpp"
#include "util/log.hpp"

namespace ostrafel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes the file (parents made as needed) at a path relative to the folder.
  void write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// A monotonic clock that moves only when told; copies share the time.
class ManualClock {
 public:
  screen::MonotonicClock clock() const {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::nanoseconds by) { *now_ += by; }

 private:
  std::shared_ptr<std::chrono::nanoseconds> now_ =
      std::make_shared<std::chrono::nanoseconds>(std::chrono::seconds(10));
};

// The program's fonts in one text system shared by every harness of the process.
Shared<fonts::TextSystem> shared_text_system();
// A texture manager that decodes images on the calling thread.
Shared<textures::TextureManager> inline_texture_manager();

struct HarnessOptions {
  std::optional<std::string> import_url;
  // Runs in every main state (the first and each restart's) before the host API.
  std::function<Result<>(lua_State*)> before_api;
  // Attach the fake window and send Focus and CursorInside as the application object does.
  bool attach_window = true;
  bool focused = true;
  bool cursor_inside = true;
};

class KvxHarness {
 public:
  // On a fresh temporary folder; write() the application's files, then start().
  KvxHarness();
  // On an existing folder.
  explicit KvxHarness(std::filesystem::path folder);
  ~KvxHarness();

  void write(const std::filesystem::path& relative, std::string_view content) const;
  const std::filesystem::path& folder() const { return folder_; }

  // KvxScreen::create on the folder; its error when it fails.
  Result<> start(HarnessOptions options = {});
  // As the application object sends: an error is also logged under ostrafel::app.
  Result<screen::ScreenTransition> send(const screen::AppEvent& event);
  // Key down, one Char per byte of text (ASCII), key up.
  void press(const screen::LogicalKey& key, std::string_view text = {});
  // The screen's frame as the window's frames take it (app::screen_frame): the layout cache is
  // swept first.
  Result<screen::ScreenFrame> frame();
  Result<screen::ScreenTransition> poll();
  // A close request from the window: CanExit's answer (and the Exit event when it closes).
  bool close_request();

  // Standard output written since the last call.
  std::string take_output() { return output_.take(); }
  std::vector<log::Record> records() const { return log_.records(); }
  // Messages of every error record so far.
  std::vector<std::string> errors() const;
  // Runs Lua code in the main state: "ok:" and " " + tostring of each result, or "err: " and
  // the error's display text.
  std::string run(const std::string& code);
  lua_State* L() const { return screen->state(); }

  ManualClock clock;
  std::shared_ptr<screen::testing::FakeWindow> window =
      std::make_shared<screen::testing::FakeWindow>();
  Shared<fonts::TextSystem> text_system = shared_text_system();
  Shared<textures::TextureManager> texture_manager = inline_texture_manager();
  std::unique_ptr<kvx::KvxScreen> screen;
  std::optional<screen::ScreenFrame> last_frame;
  // OpenURL's handler in every state the harness starts: nothing is opened for real.
  std::shared_ptr<FakeUrlOpener> url_opener = std::make_shared<FakeUrlOpener>();

  // What `ostrafel.harness` queues from Lua: events, or a close request.
  struct CloseRequest {};
  using Queued = std::variant<screen::AppEvent, CloseRequest>;
  std::deque<Queued> queue;
  // Delivers the queue, then polls and draws, frame after frame, until the screen asks for exit
  // (or a close is accepted), a poll or a frame fails, or max_frames frames ran. Answers whether
  // it exited; the failure otherwise. With end signals, one that came ends the run before the
  // next turn as it ends the program (the Exit event, nothing asked).
  Result<bool> run_until_exit(int max_frames, const platform::EndSignals* end_signals = nullptr);
  int frames = 0;

 private:
  std::optional<TempFolder> temp_;
  std::filesystem::path folder_;
  log::Capture log_;
  kvx::api::OutputCapture output_;
};

// Registers the module `ostrafel.harness` (package.loaded) for the harness in this state.
Result<> register_harness_module(lua_State* L, KvxHarness* harness);

// The application object in developer mode on the harness's folder: the chooser first, the Lua
// application screen once start() picks edition 1, a fake loop, window and renderer.
class AppRig {
 public:
  explicit AppRig(KvxHarness& harness);
  // start_game(vrx1), then the window and the first frame, as the program starts with `vrx1`.
  Result<> start();
  void redraw() { app->window_event(loop, app::wev::RedrawRequested{}); }
  kvx::KvxScreen* screen() const;

  KvxHarness& harness;
  app::testing::FakeLoop loop;
  std::shared_ptr<app::testing::FakeRenderer> renderer =
      std::make_shared<app::testing::FakeRenderer>();
  std::unique_ptr<app::App> app;
};

}  // namespace ostrafel::testing
