/*
 * Runs a KvxScreen headless for tests and gives Lua code inside it a module, `ostrafel.harness`,
 * that queues input and reads back the harness's state. start() builds the screen with the
 * harness's clock and URL opener, plus a before_api hook that registers the module ahead of the
 * host API. The module's functions append to the harness's queue, and run_until_exit drains that
 * queue each turn before it polls and draws a frame. Every module closure holds a raw pointer to
 * the harness as its only upvalue, so the harness must outlive the Lua state. AppRig puts the same
 * module into the screens the application object creates.
 */
#include "support/kvx_harness.hpp"

#include <stdlib.h>

#include <fstream>

#include "chooser/chooser.hpp"
#include "fonts/embedded_fonts.hpp"
#include "fonts/text_system.hpp"
#include "kvx/api/input.hpp"
#include "kvx/api/registration.hpp"
#include "kvx/script.hpp"
#include "textures/textures.hpp"

namespace ostrafel::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  // mkdtemp rewrites the trailing six X's in place, so the pattern has to be a mutable string that
  // ends in them.
  std::string pattern = (fs::temp_directory_path() / "ostrafel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fatal("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload is used so that a failed removal cannot throw out of a destructor.
  fs::remove_all(path_, ec);
}

void TempFolder::write(const fs::path& relative, std::string_view content) const {
  fs::path file = path_ / relative;
  // For a bare name such as "main.lua" the parent is the folder itself. For "lib/a.lua" the call
  // creates folder/lib first.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Shared<fonts::TextSystem> shared_text_system() {
  // A function-local static is built once, on the first call, and every later call returns that
  // same system.
  static const Shared<fonts::TextSystem> system =
      Shared<fonts::TextSystem>::make(embedded_fonts(), generic_families());
  return system;
}

Shared<textures::TextureManager> inline_texture_manager() {
  // Each job runs at once on the thread that submits it, so a decode has finished when the call
  // that queued it returns.
  return Shared<textures::TextureManager>::make([](textures::TextureManager::Job job) { job(); });
}

// temp_ is declared before folder_, so it is constructed first and folder_ can read its path.
KvxHarness::KvxHarness() : temp_(std::in_place), folder_(temp_->path()) {}
KvxHarness::KvxHarness(fs::path folder) : folder_(std::move(folder)) {}
// The screen goes first: its finalisers may still write output or log.
KvxHarness::~KvxHarness() { screen.reset(); }

void KvxHarness::write(const fs::path& relative, std::string_view content) const {
  fs::path file = folder_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Result<> KvxHarness::start(HarnessOptions options) {
  kvx::KvxOptions kvx_options;
  kvx_options.clock = clock.clock();
  kvx_options.url_opener = url_opener;
  // The harness module is registered before the caller's extra hook, so that hook can already
  // require it. A failure in registration returns early and skips the hook.
  kvx_options.before_api = [this, extra = options.before_api](lua_State* L) -> Result<> {
    if (auto r = register_harness_module(L, this); !r) return r;
    return extra ? extra(L) : Result<>{};
  };
  auto made = kvx::KvxScreen::create(folder_, text_system, texture_manager, options.import_url,
                                     std::move(kvx_options));
  // On failure screen stays empty, and the methods that dereference it must not be called.
  if (!made) return std::unexpected(made.error());
  screen = std::move(*made);
  // Replies to the Focus and CursorInside events are ignored here, because send already logs any
  // error.
  if (options.attach_window) {
    screen->attach_window(window);
    (void)send(screen::ev::Focus{options.focused});
    (void)send(screen::ev::CursorInside{options.cursor_inside});
  }
  return {};
}

Result<screen::ScreenTransition> KvxHarness::send(const screen::AppEvent& event) {
  // This needs a screen from a successful start(); before that the pointer is null.
  auto answer = screen->handle_event(event);
  if (!answer) log::error(log::target::app, "{}", answer.error().message());
  return answer;
}

void KvxHarness::press(const screen::LogicalKey& key, std::string_view text) {
  (void)send(screen::ev::KeyDown{key});
  // Each byte is sent as its own Char, so UTF-8 text arrives as one event per byte. unsigned char
  // keeps bytes 128 to 255 from turning negative.
  for (unsigned char c : text) (void)send(screen::ev::Char{c});
  (void)send(screen::ev::KeyUp{key});
}

Result<screen::ScreenFrame> KvxHarness::frame() {
  auto f = app::screen_frame(*screen, text_system);
  // frames counts every attempt, failed ones included. A failed frame leaves last_frame holding
  // the previous good one.
  ++frames;
  if (f) last_frame = *f;
  return f;
}

Result<screen::ScreenTransition> KvxHarness::poll() { return screen->poll_transition(); }

bool KvxHarness::close_request() {
  // When the screen refuses, no Exit is sent and the screen keeps running.
  if (!screen->allows_close()) return false;
  (void)send(screen::ev::Exit{});
  return true;
}

std::vector<std::string> KvxHarness::errors() const {
  std::vector<std::string> out;
  for (const auto& r : log_.records())
    if (r.level == log::Level::Error) out.push_back(r.message);
  return out;
}

namespace {

// run_code reads this back from the userdata at stack index 1, which is how the source text
// reaches it.
struct Code {
  const std::string* text;
};

int run_code(lua_State* L) {
  const auto* code = static_cast<Code*>(lua_touserdata(L, 1))->text;
  // Clearing the stack means the chunk's results fill slots 1 to n exactly.
  lua_settop(L, 0);
  // lua_error raises the load message, which then comes back through run's "err: " path.
  if (luaL_loadbuffer(L, code->data(), code->size(), "=test") != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, "ok:");
  // Each result goes through the global tostring. For example, `return 1, nil` yields "ok: 1 nil".
  for (int i = 1; i <= n; ++i) {
    luaL_addchar(&b, ' ');
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  // The text is handed back through a registry slot, which run reads once the protected call has
  // succeeded.
  lua_setfield(L, LUA_REGISTRYINDEX, "ostrafel.harness.result");
  return 0;
}

}  // namespace

std::string KvxHarness::run(const std::string& code) {
  lua_State* L = this->L();
  Code c{&code};
  if (auto r = lua::protect(L, run_code, &c); !r) return "err: " + r.error().message();
  lua_getfield(L, LUA_REGISTRYINDEX, "ostrafel.harness.result");
  // The result is an empty string when the slot does not hold a string.
  std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  return out;
}

Result<bool> KvxHarness::run_until_exit(int max_frames, const platform::EndSignals* end_signals) {
  for (int i = 0; i < max_frames; ++i) {
    // The end signal is checked at the start of each turn, before any queued input is delivered.
    if (end_signals && end_signals->received()) {
      (void)send(screen::ev::Exit{});
      return true;
    }
    // Entries that send queues along the way are delivered in this same pass. An accepted close
    // ends the run and leaves any later entries in the queue; a refused close lets the loop go on.
    while (!queue.empty()) {
      Queued next = std::move(queue.front());
      queue.pop_front();
      if (std::holds_alternative<CloseRequest>(next)) {
        if (close_request()) return true;
      } else {
        (void)send(std::get<screen::AppEvent>(next));
      }
    }
    auto t = poll();
    if (!t) return std::unexpected(t.error());
    // Any transition other than None ends the run with Exit, and the next screen is never started.
    if (*t != screen::transition::None) {
      (void)send(screen::ev::Exit{});
      return true;
    }
    if (auto f = frame(); !f) return std::unexpected(f.error());
  }
  // false means every turn ran without an exit. When max_frames is 0 or less, this returns at once
  // and delivers nothing.
  return false;
}

// ---------------------------------------------------------------------------------------------
// The Lua module

namespace {

KvxHarness& harness_of(lua_State* L) {
  // Upvalue 1 is the light userdata that open_harness gives each function.
  return *static_cast<KvxHarness*>(lua_touserdata(L, lua_upvalueindex(1)));
}

void queue_event(lua_State* L, screen::AppEvent e) {
  harness_of(L).queue.emplace_back(std::move(e));
}

// A key from its name: a named key's host name ("RETURN", " "), else a character key's text.
screen::LogicalKey key_arg(lua_State* L, int index) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, index, &n);
  std::string_view name(s, n);
  // Names in KEY_NAMES are matched first, then CAPSLOCK and SUPER. Any other string, such as "a",
  // becomes a character key with that text.
  for (const auto& row : kvx::api::KEY_NAMES)
    if (row.name == name) return screen::LogicalKey::named(row.code);
  if (name == "CAPSLOCK") return screen::LogicalKey::named(screen::named_key::CapsLock);
  if (name == "SUPER") return screen::LogicalKey::named(screen::named_key::Super);
  return screen::LogicalKey::character(std::string(name));
}

int h_key_down(lua_State* L) {
  queue_event(L, screen::ev::KeyDown{key_arg(L, 1)});
  return 0;
}
int h_key_up(lua_State* L) {
  queue_event(L, screen::ev::KeyUp{key_arg(L, 1)});
  return 0;
}
int h_char(lua_State* L) {
  queue_event(L, screen::ev::Char{static_cast<char32_t>(luaL_checkinteger(L, 1))});
  return 0;
}
// type(text): each byte as a character key pressed, its Char, and released.
int h_type(lua_State* L) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte becomes a one-byte character key, so the UTF-8 text "hé" queues three down/Char/up
    // triples.
    auto key = screen::LogicalKey::character(std::string(1, s[i]));
    queue_event(L, screen::ev::KeyDown{key});
    queue_event(L, screen::ev::Char{static_cast<unsigned char>(s[i])});
    queue_event(L, screen::ev::KeyUp{key});
  }
  return 0;
}
int h_mouse_down(lua_State* L) {
  queue_event(L, screen::ev::MouseDown{screen::MouseButton{
                     static_cast<std::uint16_t>(luaL_checkinteger(L, 1) & 0xFFFF), 0}});
  return 0;
}
int h_mouse_up(lua_State* L) {
  queue_event(L, screen::ev::MouseUp{screen::MouseButton{
                     static_cast<std::uint16_t>(luaL_checkinteger(L, 1) & 0xFFFF), 0}});
  return 0;
}
int h_wheel(lua_State* L) {
  queue_event(L, screen::ev::Wheel{static_cast<float>(luaL_checknumber(L, 1))});
  return 0;
}
int h_cursor(lua_State* L) {
  queue_event(L, screen::ev::CursorMoved{static_cast<float>(luaL_checknumber(L, 1)),
                                         static_cast<float>(luaL_checknumber(L, 2))});
  return 0;
}
int h_resize(lua_State* L) {
  auto dim = [L](int i) {
    lua_Number v = luaL_checknumber(L, i);
    // Values outside 0 to 65536 become 0, and so does NaN, since both comparisons are false for
    // it. 800.7 truncates to 800.
    return v > 0 && v < 65536 ? static_cast<std::uint32_t>(v) : 0u;
  };
  queue_event(L, screen::ev::Resized{dim(1), dim(2)});
  return 0;
}
int h_scale(lua_State* L) {
  queue_event(L, screen::ev::ScaleFactor{luaL_checknumber(L, 1)});
  return 0;
}
int h_focus(lua_State* L) {
  queue_event(L, screen::ev::Focus{lua_toboolean(L, 1) != 0});
  return 0;
}
int h_cursor_inside(lua_State* L) {
  queue_event(L, screen::ev::CursorInside{lua_toboolean(L, 1) != 0});
  return 0;
}
int h_close(lua_State* L) {
  harness_of(L).queue.emplace_back(KvxHarness::CloseRequest{});
  return 0;
}
int h_advance(lua_State* L) {
  lua_Number ms = luaL_checknumber(L, 1);
  // The test is written in negated form so that NaN is rejected too. A step of 1.5 ms advances the
  // clock by 1,500,000 ns.
  if (!(ms >= 0 && ms < 1e9)) return luaL_error(L, "bad time step");
  harness_of(L).clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)));
  return 0;
}

void set_number(lua_State* L, const char* name, lua_Number v) {
  lua_pushnumber(L, v);
  // The field is set on the table that was on top of the stack before this call.
  lua_setfield(L, -2, name);
}

// frame(): the last frame as { count, scale, unchanged, wants_redraw, items = { {x0, y0, x1, y1,
// color, texture}, ... } }, or nil before the first one. Positions are the item's corners 0 and 2.
int h_frame(lua_State* L) {
  const auto& last = harness_of(L).last_frame;
  if (!last) {
    lua_pushnil(L);
    return 1;
  }
  lua_createtable(L, 0, 5);
  set_number(L, "count", static_cast<lua_Number>(last->items.size()));
  set_number(L, "scale", last->scale);
  lua_pushboolean(L, last->unchanged);
  lua_setfield(L, -2, "unchanged");
  lua_pushboolean(L, last->wants_redraw);
  lua_setfield(L, -2, "wants_redraw");
  // The size hint is capped at 1 << 20 so that the int conversion cannot overflow. The table still
  // grows past the cap.
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(last->items.size(), 1 << 20)), 0);
  int i = 0;
  for (const auto& item : last->items) {
    lua_createtable(L, 0, 6);
    set_number(L, "x0", item.positions[0].x);
    set_number(L, "y0", item.positions[0].y);
    set_number(L, "x1", item.positions[2].x);
    set_number(L, "y1", item.positions[2].y);
    set_number(L, "color", item.color);
    set_number(L, "texture", static_cast<lua_Number>(item.texture));
    // Items take Lua indices starting at 1, in frame order.
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "items");
  return 1;
}

int h_output(lua_State* L) {
  // take_output drains what it returns, so the next call sees only output written after this one.
  std::string text = harness_of(L).take_output();
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int h_errors(lua_State* L) {
  auto errors = harness_of(L).errors();
  lua_createtable(L, static_cast<int>(errors.size()), 0);
  int i = 0;
  for (const auto& e : errors) {
    lua_pushlstring(L, e.data(), e.size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

int h_frames(lua_State* L) {
  lua_pushnumber(L, harness_of(L).frames);
  return 1;
}

// api(): the host API's names in registration order, from the registration table itself.
int h_api(lua_State* L) {
  auto rows = kvx::api::host_api_rows();
  lua_createtable(L, static_cast<int>(rows.size()), 0);
  int i = 0;
  for (const auto& row : rows) {
    lua_pushstring(L, row.name);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// urls(): what OpenURL handed the harness's opener, in order.
int h_urls(lua_State* L) {
  const auto& urls = harness_of(L).url_opener->urls;
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(urls.size(), 1 << 20)), 0);
  int i = 0;
  for (const auto& u : urls) {
    lua_pushlstring(L, u.data(), u.size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

const luaL_Reg kHarnessFunctions[] = {
    {"key_down", h_key_down},
    {"key_up", h_key_up},
    {"char", h_char},
    {"type", h_type},
    {"mouse_down", h_mouse_down},
    {"mouse_up", h_mouse_up},
    {"wheel", h_wheel},
    {"cursor", h_cursor},
    {"resize", h_resize},
    {"scale", h_scale},
    {"focus", h_focus},
    {"cursor_inside", h_cursor_inside},
    {"close", h_close},
    {"advance", h_advance},
    {"frame", h_frame},
    {"output", h_output},
    {"errors", h_errors},
    {"frames", h_frames},
    {"api", h_api},
    {"urls", h_urls},
};

int open_harness(lua_State* L) {
  // lua::protect passes the harness pointer in as the userdata at index 1. Each function receives
  // its own copy as an upvalue.
  void* harness = lua_touserdata(L, 1);
  lua_createtable(L, 0, static_cast<int>(std::size(kHarnessFunctions)));
  for (const auto& f : kHarnessFunctions) {
    lua_pushlightuserdata(L, harness);
    lua_pushcclosure(L, f.func, 1);
    lua_setfield(L, -2, f.name);
  }
  // The table is stored in package.loaded, so require returns it without any loader. Registering
  // again replaces the table.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "ostrafel.harness");
  return 0;
}

}  // namespace

Result<> register_harness_module(lua_State* L, KvxHarness* harness) {
  // This registers the module in one state only. Restarted states get it again through the
  // before_api hooks.
  return lua::protect(L, open_harness, harness);
}

// ---------------------------------------------------------------------------------------------

AppRig::AppRig(KvxHarness& h) : harness(h) {
  // The fake loop and the harness share one fake window.
  loop.window = harness.window;
  app::AppServices s;
  // Screens are built as in start(), with the same clock, opener and module, but with no extra
  // hook. Attaching the window is left to the application object.
  s.kvx = [this](const fs::path& folder, Shared<fonts::TextSystem> text,
                 Shared<textures::TextureManager> textures,
                 std::optional<std::string> url) -> Result<std::unique_ptr<screen::Screen>> {
    kvx::KvxOptions options;
    options.clock = harness.clock.clock();
    options.url_opener = harness.url_opener;
    options.before_api = [this](lua_State* L) { return register_harness_module(L, &harness); };
    auto made = kvx::KvxScreen::create(folder, std::move(text), std::move(textures), std::move(url),
                                       std::move(options));
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<screen::Screen>(std::move(*made));
  };
  s.renderer = [this](const screen::WindowHandle&) -> Result<std::shared_ptr<renderer::Renderer>> {
    // Every window gets the same fake renderer.
    return renderer;
  };
  // The chooser is the first screen, and there is no import URL.
  app = std::make_unique<app::App>(std::make_unique<chooser::ChooserScreen>(harness.text_system),
                                   harness.folder(), std::nullopt, harness.text_system,
                                   harness.texture_manager, std::move(s));
}

Result<> AppRig::start() {
  // If start_game fails, resumed and the first redraw never happen.
  if (auto r = app->start_game(args::GameEdition::Vrx1); !r) return r;
  app->resumed(loop);
  redraw();
  return {};
}

kvx::KvxScreen* AppRig::screen() const {
  // The result is null when there is no screen or when the current one is not Kvx, such as the
  // chooser. The kind check is what makes the static_cast valid.
  return app->screen && app->screen->kind() == screen::ScreenKind::Kvx
             ? static_cast<kvx::KvxScreen*>(app->screen.get())
             : nullptr;
}

}  // namespace ostrafel::testing
