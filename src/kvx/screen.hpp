// The Lua application screen: it builds the main Lua state with the host API and the modules,
// runs Launch.lua and OnInit, turns events into callbacks, runs one Lua frame per redraw and
// carries out the script's requests to restart or to exit at the transition poll.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screen/input_state.hpp"
#include "screen/screen.hpp"
#include "kvx/host_state.hpp"
#include "lua/binding.hpp"
#include "util/error.hpp"
#include "util/shared.hpp"

namespace ostrafel::kvx {

// The main Lua state. Dropping the last handle runs a full collection in protected mode (a
// raising finaliser is then only an error, not the end of the program), then closes the state.
class MainState {
 public:
  explicit MainState(lua::State state) : state_(std::move(state)) {}
  ~MainState();
  MainState(const MainState&) = delete;
  MainState& operator=(const MainState&) = delete;
  lua_State* get() const { return state_.get(); }

 private:
  lua::State state_;
};
using MainStateHandle = std::shared_ptr<MainState>;

// What a main state carries as application data.
struct StateParts {
  std::unique_ptr<HostState> host;
  std::unique_ptr<SubScriptList> sub_scripts;
};

// A state that could not be built gives its parts back, so that nothing of the host is lost.
struct CreateFailure {
  Error error;
  StateParts parts;
};

// Seams for tests; production leaves them empty.
struct KvxOptions {
  screen::MonotonicClock clock;  // the input state's clock; the steady clock when empty
  // Runs in every new main state after the application data is attached and before the host
  // API is registered; its failure fails the state's creation.
  std::function<Result<>(lua_State*)> before_api;
  // OpenURL's handler for the host record; the system's (xdg-open) when empty.
  std::shared_ptr<platform::UrlOpener> url_opener;
};

// A main state: standard libraries, <script folder>/lua on package.path, `arg`, the parts as
// application data, the host API and the modules.
std::expected<MainStateHandle, CreateFailure> create_lua_state(
    StateParts parts, const std::optional<std::string>& import_url,
    const std::function<Result<>(lua_State*)>& before_api = {});

// The current directory becomes the script folder; Launch.lua runs, then OnInit.
Result<> launch(lua_State* L, const std::filesystem::path& script_folder);

// The folders whose names Lua gets as text (GetScriptPath, GetUserPath, GetRuntimePath) must be
// UTF-8: a name that is not would reach Lua with U+FFFD in place of its bad bytes, which names
// another folder. Fails with "<role> <name> is not valid UTF-8", each bad byte shown as \xNN.
Result<> check_folder_name(std::string_view role, const std::filesystem::path& folder);

// Whether a coroutine listed by coroutine._list() is suspended or running; any failure is none.
bool any_coroutine_alive(lua_State* L);

class KvxScreen final : public screen::Screen {
 public:
  static Result<std::unique_ptr<KvxScreen>> create(const std::filesystem::path& script_folder,
                                                   Shared<fonts::TextSystem> text_system,
                                                   Shared<textures::TextureManager> texture_manager,
                                                   std::optional<std::string> import_url,
                                                   KvxOptions options = {});

  screen::ScreenKind kind() const override { return screen::ScreenKind::Kvx; }
  Result<screen::ScreenTransition> handle_event(const screen::AppEvent& event) override;
  Result<screen::ScreenFrame> frame() override;
  void recycle_items(std::vector<batcher::DrawItem>&& items) override {
    spare_items_ = std::move(items);
  }
  void attach_window(screen::WindowHandle window) override;
  void focus_lost() override;
  Result<screen::ScreenTransition> poll_transition() override;
  // CanExit: true closes; missing closes; a raising CanExit is logged and keeps the window,
  // and the close request right after it closes.
  bool allows_close() override;

  lua_State* state() const { return lua->get(); }

  std::optional<std::string> import_url;
  MainStateHandle lua;
  std::uint64_t last_frame_hash = 0;
  std::vector<batcher::DrawItem>
      spare_items_;  // the storage the next frame's items are handed over in

 private:
  KvxScreen(std::optional<std::string> url, MainStateHandle state, KvxOptions options)
      : import_url(std::move(url)), lua(std::move(state)), options_(std::move(options)) {}
  KvxOptions options_;
  bool can_exit_failed_ = false;
};

}  // namespace ostrafel::kvx
