// The main object and the callbacks: the table the host keeps in the registry under
// "uicallbacks" ({MainObject = object} plus functions stored by name), the three API functions
// that write and read it, and the calls the screen makes. Every lookup and every call runs in
// protected mode; a callback's error comes back as its text with the stack traceback.
#pragma once
#include <cstdint>
#include <string_view>

#include "kvx/api/input.hpp"
#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx {

inline constexpr const char* kCallbackTableKey = "uicallbacks";

// SetMainObject(object): a new callback table holding only MainObject = object.
lua::Ret<> SetMainObject(lua::Context& cx, lua::Table object);
// SetCallback(name, func): callbacks[name] = func.
lua::Ret<> SetCallback(lua::Context& cx, std::string_view name, lua::Function func);
// GetCallback(name): callbacks[name], whatever it is; the main object is not looked at.
lua::Ret<lua::Top> GetCallback(lua::Context& cx, std::string_view name);

// Calls the callback `name`: a function stored under it, else the main object's method bound
// to the object; "Callback '<name>' not found" when neither, and a conversion error when there
// is no callback table. push(L) pushes the arguments and returns their count; read(L, first,
// count) sees the results. Both run inside the protected call and must own nothing.
using PushArgs = int (*)(lua_State* L, const void* data);
using ReadResults = void (*)(lua_State* L, int first, int count, void* data);
struct CallbackCall {
  std::string_view name;
  PushArgs push = nullptr;
  const void* push_data = nullptr;
  int nresults = 0;  // LUA_MULTRET for all
  ReadResults read = nullptr;
  void* read_data = nullptr;
  bool* not_found = nullptr;  // when set, tells a missing callback from the other failures
};
Result<> call_callback(lua_State* L, const CallbackCall& call);

Result<> call_on_init(lua_State* L);
Result<> call_on_frame(lua_State* L);
Result<> call_on_exit(lua_State* L);
// The truth of CanExit's first result (none is false).
Result<bool> call_can_exit(lua_State* L, bool* not_found = nullptr);
// A key without a name calls nothing and succeeds.
Result<> call_on_key_down(lua_State* L, const api::InputKey& key, bool double_click);
Result<> call_on_key_up(lua_State* L, const api::InputKey& key);
// The caller has replaced code points from 128 up.
Result<> call_on_char(lua_State* L, char32_t code_point);

}  // namespace ostrafel::kvx
