// The host record of the Lua application (HostState) and the application data of the main Lua
// state: values attached to a state by type, taken back out for a restart, and borrowed shared
// or exclusive for one operation at a time.
//
// Two kinds of callers borrow. The screen, between Lua calls: a missing or conflicting value is a
// broken invariant (borrow, borrow_mut; fatal). An API body, inside a Lua call: finalisers run
// inside any Lua allocation and may call API functions while the screen or another body holds a
// borrow, so a body asks host_state / host_state_mut and raises "host state is not available"
// instead. No borrow is ever held across a Lua allocation or a Lua call: take it, copy or change
// what is needed, drop it, and only then push results or run Lua code.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "screen/input_state.hpp"
#include "screen/window_state.hpp"
#include "batcher/draw_list.hpp"
#include "fonts/text_system.hpp"
#include "kvx/sub_script.hpp"  // SubScriptList, beside the HostState in the app data
#include "lua/binding.hpp"
#include "platform/platform.hpp"
#include "util/error.hpp"
#include "util/borrow.hpp"
#include "util/shared.hpp"

namespace ostrafel::textures {
class TextureManager;
}  // namespace ostrafel::textures

namespace ostrafel::kvx {

struct HostState {
  std::filesystem::path script_folder;  // holds Launch.lua; the current directory at each launch
  std::filesystem::path work_dir;       // the last path SetWorkDir stored; empty before
  screen::WindowState window;
  screen::InputState input;
  Shared<fonts::TextSystem> text_system;
  Shared<textures::TextureManager> texture_manager;
  batcher::DrawList draw_list;             // filled by the drawing and text functions in a frame
  fonts::TextLayoutRequest text_request;   // DrawString's, kept so its storage is reused
  bool restart_requested = false;          // Restart; cleared by the restart itself
  bool exit_requested = false;             // Exit; never cleared
  bool dpi_aware = false;                  // RenderInit
  std::uint32_t clear_color = 0xFF000000;  // SetClearColor: packed RGBA, alpha ignored
  // The address of the state's ImageHandle metatable, by which the draw functions know a handle;
  // set each time a state is made.
  const void* image_handle_metatable = nullptr;
  // OpenURL's handler; tests put a fake here.
  std::shared_ptr<platform::UrlOpener> url_opener = std::make_shared<platform::SpawnUrlOpener>();
};

// ---------------------------------------------------------------------------------------------
// Application data

template <class T>
struct AppCell {
  explicit AppCell(std::unique_ptr<T> v) : value(std::move(v)) {}
  std::unique_ptr<T> value;
  BorrowFlag borrows;
};

// A borrow of an attached value; T is const for a shared borrow. Move-only.
template <class T>
class Borrowed {
  using Cell = AppCell<std::remove_const_t<T>>;
  static constexpr bool kExclusive = !std::is_const_v<T>;

 public:
  // Whether the borrow could be taken: false when the cell is missing, empty or borrowed in a
  // conflicting way. A true answer is to be adopted by the constructor below.
  static bool try_take(Cell* cell) {
    if (!cell || !cell->value) return false;
    return kExclusive ? cell->borrows.try_exclusive() : cell->borrows.try_share();
  }
  // The borrow, or nothing.
  static std::optional<Borrowed> take(Cell* cell) {
    if (!try_take(cell)) return std::nullopt;
    return Borrowed(cell);
  }
  // Adopts the borrow try_take took.
  explicit Borrowed(Cell* cell) : value_(cell->value.get()), borrow_(cell->borrows) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Borrow<kExclusive> borrow_;
};

template <class T>
AppCell<T>* app_cell(lua_State* L) {
  auto* cell = lua::app_data<AppCell<T>>(L);
  return cell && cell->value ? cell : nullptr;
}
// From inside a raw API function, quicker (see lua::app_data_in_call).
template <class T>
AppCell<T>* app_cell_in_call(lua_State* L) {
  auto* cell = lua::app_data_in_call<AppCell<T>>(L);
  return cell && cell->value ? cell : nullptr;
}
template <class T>
AppCell<T>* app_cell(const lua::Context& cx) {
  auto* cell = cx.app_data<AppCell<T>>();
  return cell && cell->value ? cell : nullptr;
}

template <class T>
void attach_app_data(lua_State* L, std::unique_ptr<T> value) {
  lua::set_app_data(L, std::make_shared<AppCell<T>>(std::move(value)));
}

// The attached value, now no longer attached; null when there was none.
template <class T>
std::unique_ptr<T> detach_app_data(lua_State* L) {
  auto* cell = app_cell<T>(L);
  if (!cell) return nullptr;
  if (!cell->borrows.is_free()) fatal("application data taken out while borrowed");
  auto value = std::move(cell->value);
  lua::set_app_data<AppCell<T>>(L, nullptr);
  return value;
}

template <class T>
std::optional<Borrowed<const T>> try_borrow(lua_State* L) {
  return Borrowed<const T>::take(app_cell<T>(L));
}

template <class T>
std::optional<Borrowed<T>> try_borrow_mut(lua_State* L) {
  return Borrowed<T>::take(app_cell<T>(L));
}

// For the screen: a missing or conflicting value ends the program.
template <class T>
Borrowed<const T> borrow(lua_State* L) {
  auto b = try_borrow<T>(L);
  if (!b) fatal("application data missing or already mutably borrowed");
  return std::move(*b);
}

template <class T>
Borrowed<T> borrow_mut(lua_State* L) {
  auto b = try_borrow_mut<T>(L);
  if (!b) fatal("application data missing or already borrowed");
  return std::move(*b);
}

// ---------------------------------------------------------------------------------------------
// For API bodies

inline constexpr std::string_view kHostStateUnavailable = "host state is not available";
inline constexpr std::string_view kSubScriptListUnavailable = "sub-script list is not available";

using HostRef = Borrowed<const HostState>;
using HostMut = Borrowed<HostState>;

// A value of the application data as a supplied parameter (see lua/binding.hpp): borrowed
// shared for `const T&`, exclusive for `T&`, or the failure `unavailable` when it is missing or
// already borrowed. A body whose own work must come before the borrow (reading further Lua
// values, which may run a finaliser) asks host_state / host_state_mut itself instead.
template <class T, const std::string_view& unavailable>
struct SuppliedAppData {
  using Hold = Borrowed<T>;
  [[gnu::always_inline]] static lua::Ret<Hold> acquire(const lua::Context& cx) {
    auto* cell = app_cell<std::remove_const_t<T>>(cx);
    if (!Hold::try_take(cell)) [[unlikely]]
      return std::unexpected(lua::Failure(std::string(unavailable)));
    return Hold(cell);
  }
  static T& get(Hold& hold) { return *hold; }
};
using SuppliedHost = SuppliedAppData<const HostState, kHostStateUnavailable>;
using SuppliedHostMut = SuppliedAppData<HostState, kHostStateUnavailable>;

// The calling state's HostState, or the failure "host state is not available".
lua::Ret<HostRef> host_state(lua_State* L);
lua::Ret<HostMut> host_state_mut(lua_State* L);
lua::Failure host_state_unavailable();

// The same, found quicker from a plain function's context.
inline lua::Ret<HostRef> host_state(const lua::Context& cx) { return SuppliedHost::acquire(cx); }
inline lua::Ret<HostMut> host_state_mut(const lua::Context& cx) {
  return SuppliedHostMut::acquire(cx);
}

}  // namespace ostrafel::kvx

// API bodies take the host record and the sub-script list as parameters: `const HostState&`
// for a shared borrow, `HostState&` for an exclusive one.
template <>
struct ostrafel::lua::Supplied<const ostrafel::kvx::HostState&> : ostrafel::kvx::SuppliedHost {};
template <>
struct ostrafel::lua::Supplied<ostrafel::kvx::HostState&> : ostrafel::kvx::SuppliedHostMut {};
template <>
struct ostrafel::lua::Supplied<const ostrafel::kvx::SubScriptList&>
    : ostrafel::kvx::SuppliedAppData<const ostrafel::kvx::SubScriptList,
                                     ostrafel::kvx::kSubScriptListUnavailable> {};
template <>
struct ostrafel::lua::Supplied<ostrafel::kvx::SubScriptList&>
    : ostrafel::kvx::SuppliedAppData<ostrafel::kvx::SubScriptList,
                                     ostrafel::kvx::kSubScriptListUnavailable> {};
