/*
 * Builds the main Lua state and drives the running script. create_lua_state attaches the host
 * state and sub-script list to a new state, then sets the package path, the `arg` table, an
 * optional hook, the host API and the modules, in that order. launch changes into the script
 * folder, runs Launch.lua and its init callback. KvxScreen turns app events into host-state
 * updates and script callbacks, assembles each frame, and on restart moves the attached parts into
 * a fresh state.
 */
#include "kvx/screen.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "fonts/text_system.hpp"
#include "textures/textures.hpp"
#include "kvx/api/calls.hpp"
#include "kvx/api/registration.hpp"
#include "kvx/callbacks.hpp"
#include "kvx/sub_script_delivery.hpp"
#include "kvx/script.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::kvx {

namespace {

// Run under lua::protect, so a finaliser that raises during the collection is logged by the
// destructor instead of escaping it.
int full_collection(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

// Carries the import URL into the protected call as light userdata.
struct ArgSetup {
  const std::optional<std::string>* url;
};

int set_arg(lua_State* L) {
  const auto& url = *static_cast<ArgSetup*>(lua_touserdata(L, 1))->url;
  // `arg` gets the import URL at index 1, or is an empty table without one.
  lua_createtable(L, url ? 1 : 0, 0);
  if (url) {
    lua_pushlstring(L, url->data(), url->size());
    lua_rawseti(L, -2, 1);
  }
  lua_setglobal(L, "arg");
  return 0;
}

// A coroutine that has yielded, has not started yet, or is the running one.
bool coroutine_alive(lua_State* L, lua_State* co) {
  // A status of 0 with a frame on the stack is a coroutine that resumed another and waits on it;
  // it does not count. Without a frame, values on its stack mean it has not started.
  if (co == L) return true;
  int status = lua_status(co);
  if (status == LUA_YIELD) return true;
  if (status != 0) return false;
  lua_Debug ar;
  if (lua_getstack(co, 0, &ar) > 0) return false;  // resuming another coroutine
  return lua_gettop(co) > 0;                       // not started, else finished
}

// Uses the table that coroutine._list returns, keyed by threads. A missing function, a non-table
// result or any non-thread key ends the scan with alive left as it was, and the first live
// coroutine ends it early.
int scan_job(lua_State* L) {
  auto* alive = static_cast<bool*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, "coroutine");
  if (lua_type(L, 1) != LUA_TTABLE) return 0;
  lua_getfield(L, 1, "_list");
  if (lua_type(L, 2) != LUA_TFUNCTION) return 0;
  lua_call(L, 0, 1);
  if (lua_type(L, 2) != LUA_TTABLE) return 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    if (lua_type(L, -2) != LUA_TTHREAD) return 0;
    if (coroutine_alive(L, lua_tothread(L, -2))) {
      *alive = true;
      return 0;
    }
    lua_pop(L, 1);
  }
  return 0;
}

// The folder's bytes, with each byte of an ill-formed UTF-8 sequence shown as \xNN.
std::string escaped_name(std::string_view bytes) {
  std::string shown;
  while (auto fault = first_utf8_fault(bytes)) {
    shown += bytes.substr(0, fault->index);
    // A fault length of 0 escapes every byte from the fault to the end. Example: a fault at index
    // 2 of length 1 in "ab", 0xFF, "c" gives ab\xFFc.
    std::size_t n = fault->length ? fault->length : bytes.size() - fault->index;
    for (char c : bytes.substr(fault->index, n))
      shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    bytes.remove_prefix(fault->index + n);
  }
  shown += bytes;
  return shown;
}

Result<> change_directory(const std::filesystem::path& folder) {
  if (::chdir(folder.c_str()) != 0)
    return fail(api::workdir_change_error(folder, Error::last_os()));
  return {};
}

void attach_parts(lua_State* L, StateParts parts) {
  // Moves the parts into the state's app data; detach_parts takes them back out, so a failed build
  // can return them.
  attach_app_data(L, std::move(parts.host));
  attach_app_data(L, std::move(parts.sub_scripts));
}

StateParts detach_parts(lua_State* L) {
  StateParts parts;
  parts.host = detach_app_data<HostState>(L);
  parts.sub_scripts = detach_app_data<SubScriptList>(L);
  return parts;
}

struct ChunkRun {
  const Chunk* chunk;
  Result<int> ran;
};

int run_chunk_job(lua_State* L) {
  auto* run = static_cast<ChunkRun*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // The stack is cleared before and after, so the protected call returns nothing and the chunk's
  // result travels only through run->ran.
  auto ran = call_chunk(L, *run->chunk, 0);
  lua_settop(L, 0);
  run->ran = std::move(ran);
  return 0;
}

}  // namespace

MainState::~MainState() {
  lua_State* L = state_.get();
  // A state already moved away has nothing to collect.
  if (!L) return;
  if (auto r = lua::protect(L, full_collection); !r)
    log::error(log::target::app, "{}", r.error().message());
}

// On failure the parts come back in CreateFailure, detached from the half-built state, so the
// caller can put them into another state.
std::expected<MainStateHandle, CreateFailure> create_lua_state(
    StateParts parts, const std::optional<std::string>& import_url,
    const std::function<Result<>(lua_State*)>& before_api) {
  auto opened = lua::State::open();
  if (!opened) return std::unexpected(CreateFailure{opened.error(), std::move(parts)});
  auto state = std::make_shared<MainState>(std::move(*opened));
  lua_State* L = state->get();
  // The path is taken before the parts move into the state.
  std::filesystem::path lua_folder = parts.host->script_folder / "lua";
  attach_parts(L, std::move(parts));
  Result<> built = add_package_path_dir(L, lua_folder);
  ArgSetup arg{&import_url};
  // Each step runs only while every earlier step succeeded; the first error is the one returned.
  if (built) built = lua::protect(L, set_arg, &arg);
  if (built && before_api) built = before_api(L);
  if (built) built = api::register_host_api(L);
  if (built) built = register_modules(L);
  if (!built) return std::unexpected(CreateFailure{built.error(), detach_parts(L)});
  return state;
}

Result<> launch(lua_State* L, const std::filesystem::path& script_folder) {
  // The working directory changes before the script is loaded, so relative paths in the script
  // resolve inside its folder.
  if (auto r = change_directory(script_folder); !r) return r;
  const std::filesystem::path launch_file = script_folder / "Launch.lua";
  auto chunk = load_lua_file(launch_file);
  if (!chunk)
    return fail(fmt::format("Cannot read {}: {}", api::path_into_lua_string(launch_file),
                            chunk.error().message()));
  // Under protection: the script's finalisers may run while the call is set up or its error
  // read, and raise.
  ChunkRun run{&*chunk, {}};
  if (auto r = lua::protect(L, run_chunk_job, &run); !r) return r;
  // The protected call itself succeeded; this is the chunk's own error.
  if (!run.ran) return std::unexpected(run.ran.error());
  return call_on_init(L);
}

Result<> check_folder_name(std::string_view role, const std::filesystem::path& folder) {
  // Checks the path's native bytes; a failure shows them with each ill-formed byte escaped.
  if (is_valid_utf8(folder.native())) return {};
  return fail(fmt::format("{} {} is not valid UTF-8", role, escaped_name(folder.native())));
}

bool any_coroutine_alive(lua_State* L) {
  bool alive = false;
  // A failed scan counts as no coroutine alive.
  if (!lua::protect(L, scan_job, &alive)) return false;
  return alive;
}

Result<std::unique_ptr<KvxScreen>> KvxScreen::create(
    const std::filesystem::path& script_folder, Shared<fonts::TextSystem> text_system,
    Shared<textures::TextureManager> texture_manager, std::optional<std::string> import_url,
    KvxOptions options) {
  // Both folders are checked before any state is built.
  if (auto r = check_folder_name("Script folder", script_folder); !r)
    return std::unexpected(r.error());
  if (auto r = check_folder_name("Program folder", platform::executable_folder()); !r)
    return std::unexpected(r.error());
  auto host = std::make_unique<HostState>(HostState{
      .script_folder = std::filesystem::path(script_folder),
      .work_dir = {},
      .window = {},
      .input = options.clock ? screen::InputState(options.clock) : screen::InputState(),
      .text_system = std::move(text_system),
      .texture_manager = std::move(texture_manager),
  });
  // The default opener stays unless the options carry one.
  if (options.url_opener) host->url_opener = options.url_opener;
  StateParts parts{std::move(host), std::make_unique<SubScriptList>()};
  auto state = create_lua_state(std::move(parts), import_url, options.before_api);
  // Only the error goes on; the parts returned with it are dropped.
  if (!state) return std::unexpected(std::move(state.error().error));
  if (auto r = launch((*state)->get(), script_folder); !r) return std::unexpected(r.error());
  return std::unique_ptr<KvxScreen>(
      new KvxScreen(std::move(import_url), std::move(*state), std::move(options)));
}

Result<screen::ScreenTransition> KvxScreen::handle_event(const screen::AppEvent& event) {
  lua_State* L = state();
  // The host state is borrowed only while the change runs, and the borrow ends before any callback
  // is called; the change's return value is passed back.
  auto update = [L](auto&& change) {
    auto host = borrow_mut<HostState>(L);
    return change(*host);
  };
  Result<> r = std::visit(
      [&](const auto& e) -> Result<> {
        using E = std::decay_t<decltype(e)>;
        namespace ev = screen::ev;
        if constexpr (std::is_same_v<E, ev::KeyDown>) {
          update([&](HostState& h) { h.input.set_key(e.key, true); });
          return call_on_key_down(L, e.key, false);
        } else if constexpr (std::is_same_v<E, ev::KeyUp>) {
          update([&](HostState& h) { h.input.set_key(e.key, false); });
          return call_on_key_up(L, e.key);
        } else if constexpr (std::is_same_v<E, ev::Char>) {
          // Characters outside ASCII reach the script as '?'.
          return call_on_char(L, e.ch < 0x80 ? e.ch : U'?');
        } else if constexpr (std::is_same_v<E, ev::Modifiers>) {
          update([&](HostState& h) { h.input.modifiers = e.bits; });
          return {};
        } else if constexpr (std::is_same_v<E, ev::MouseDown>) {
          // Whatever set_button returns is passed on as the key-down's flag.
          bool twice = update([&](HostState& h) { return h.input.set_button(e.button, true); });
          return call_on_key_down(L, e.button, twice);
        } else if constexpr (std::is_same_v<E, ev::MouseUp>) {
          update([&](HostState& h) { h.input.set_button(e.button, false); });
          return call_on_key_up(L, e.button);
        } else if constexpr (std::is_same_v<E, ev::Wheel>) {
          // Each wheel event is one press and release of the wheel key, whatever the size of the
          // delta; a zero delta sends nothing.
          auto step = [&](api::InputKey key) -> Result<> {
            if (auto down = call_on_key_down(L, key, false); !down) return down;
            return call_on_key_up(L, key);
          };
          if (e.delta > 0) return step(api::WheelUp{});
          if (e.delta < 0) return step(api::WheelDown{});
          return {};
        } else if constexpr (std::is_same_v<E, ev::CursorMoved>) {
          update([&](HostState& h) {
            float s = h.window.effective_scale();
            // The cursor is kept in logical units, the physical position divided by the effective
            // scale.
            h.input.cursor = screen::CursorPos{e.x / s, e.y / s};
          });
          return {};
        } else if constexpr (std::is_same_v<E, ev::Exit>) {
          return call_on_exit(L);
        } else if constexpr (std::is_same_v<E, ev::Resized>) {
          update([&](HostState& h) {
            h.window.inner_size = screen::PhysicalSize{e.width, e.height};
          });
          return {};
        } else if constexpr (std::is_same_v<E, ev::ScaleFactor>) {
          // Only a scale an f32 carries and that is above zero; any other would poison every
          // logical size.
          auto scale = screen::usable_scale_factor(e.factor);
          if (!scale) return {};
          auto text = update([&](HostState& h) {
            h.window.scale_factor = *scale;
            return h.text_system;
          });
          // The text system is prewarmed after the host borrow has ended.
          if (text) text.borrow_mut()->prewarm_ascii(16.0f, *scale);
          return {};
        } else if constexpr (std::is_same_v<E, ev::Focus>) {
          update([&](HostState& h) { h.window.focused = e.focused; });
          return {};
        } else {
          static_assert(std::is_same_v<E, ev::CursorInside>);
          update([&](HostState& h) { h.window.cursor_inside = e.inside; });
          return {};
        }
      },
      event.data);
  if (!r) return std::unexpected(r.error());
  return screen::transition::None;
}

Result<screen::ScreenFrame> KvxScreen::frame() {
  lua_State* L = state();
  {
    auto host = borrow_mut<HostState>(L);
    host->draw_list.reset();
    float s = host->window.effective_scale();
    // The viewport is the window's inner size in logical units.
    host->draw_list.viewport =
        batcher::ClipRect{0, 0, static_cast<float>(host->window.inner_size.width) / s,
                          static_cast<float>(host->window.inner_size.height) / s};
  }
  std::vector<SubScriptMessage> messages;
  {
    auto sub_scripts = borrow_mut<SubScriptList>(L);
    // Messages are collected while the list is borrowed and delivered after the borrow ends, since
    // delivery runs script code.
    poll_sub_scripts(*sub_scripts, messages);
  }
  if (auto r = deliver_sub_script_messages(L, messages); !r) return std::unexpected(r.error());
  messages.clear();
  // A pending heap trim is handed to the texture manager when there is one.
  if (take_heap_trim(*borrow_mut<SubScriptList>(L))) {
    auto host = borrow_mut<HostState>(L);
    if (host->texture_manager) host->texture_manager.borrow()->trim_heap_soon();
  }
  if (auto r = call_on_frame(L); !r) return std::unexpected(r.error());
  bool unchanged = false;
  bool watched = false;
  {
    auto host = borrow<HostState>(L);
    std::uint64_t h = host->draw_list.frame_hash();
    // The frame counts as unchanged when its draw-list hash equals the previous frame's.
    unchanged = h == last_frame_hash;
    last_frame_hash = h;
    watched = host->window.cursor_inside || host->window.focused;
  }
  std::size_t running = 0;
  {
    auto sub_scripts = borrow<SubScriptList>(L);
    running = sub_scripts->running.size();
  }
  bool alive = any_coroutine_alive(L);
  screen::ScreenFrame out;
  bool loading = false;
  {
    auto host = borrow_mut<HostState>(L);
    // The item vector is reused from spare_items_ instead of being allocated each frame.
    out.items = std::move(spare_items_);
    host->draw_list.take_items(out.items);
    out.scale = host->window.effective_scale();
    out.clear_color = host->clear_color;
    // A load that finishes while the window is idle must still reach the screen.
    if (host->texture_manager) loading = host->texture_manager.borrow()->outstanding_loads() > 0;
  }
  out.unchanged = unchanged;
  // Redraw continues while the window is focused or under the cursor, a coroutine lives, a
  // sub-script runs or a texture load is outstanding.
  out.wants_redraw = watched || alive || running > 0 || loading;
  return out;
}

void KvxScreen::attach_window(screen::WindowHandle window) {
  borrow_mut<HostState>(state())->window.attach_window(std::move(window));
}

void KvxScreen::focus_lost() { borrow_mut<HostState>(state())->input.release_all(); }

// The restart flag is cleared before the parts go into the new state, so that state does not
// restart at once. A missing sub-script list is replaced by an empty one. If the new state's
// launch fails, the new state is kept and the error returned.
Result<screen::ScreenTransition> KvxScreen::poll_transition() {
  lua_State* L = state();
  bool restart = false;
  bool exit = false;
  {
    auto host = borrow<HostState>(L);
    restart = host->restart_requested;
    exit = host->exit_requested;
  }
  if (restart) {
    StateParts parts;
    parts.host = detach_app_data<HostState>(L);
    if (!parts.host) fatal("the main state has no host state");
    parts.host->restart_requested = false;
    std::filesystem::path folder = parts.host->script_folder;
    parts.sub_scripts = detach_app_data<SubScriptList>(L);
    if (!parts.sub_scripts) parts.sub_scripts = std::make_unique<SubScriptList>();
    auto next = create_lua_state(std::move(parts), import_url, options_.before_api);
    if (!next) {
      // The old state keeps running on what it had: its events, frames and finalisers still
      // find the host state.
      attach_parts(L, std::move(next.error().parts));
      return std::unexpected(std::move(next.error().error));
    }
    lua = std::move(*next);
    if (auto r = launch(state(), folder); !r) return std::unexpected(r.error());
  }
  // Exit is taken from the flags read before any restart.
  return exit ? screen::transition::Exit : screen::transition::None;
}

bool KvxScreen::allows_close() {
  // After a failed can-exit callback, the next close request is allowed without calling the script
  // again.
  if (std::exchange(can_exit_failed_, false)) return true;
  bool missing = false;
  auto answer = call_can_exit(state(), &missing);
  if (answer) return *answer;
  // A script without the callback always allows closing.
  if (missing) return true;
  log::error(log::target::app, "{}", answer.error().message());
  can_exit_failed_ = true;
  return false;
}

}  // namespace ostrafel::kvx
