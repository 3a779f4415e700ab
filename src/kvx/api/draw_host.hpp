// How the drawing, text and image functions reach what they work on: the draw list, the window's
// size and scale, the shared text system and texture manager, and the clear colour. Every body
// borrows it only after it has read all its arguments, so no raising argument check ever skips
// a live borrow.
#pragma once
#include <cstdint>
#include <new>

#include "screen/window_state.hpp"
#include "batcher/draw_list.hpp"
#include "fonts/text_system.hpp"
#include "lua/binding.hpp"
#include "textures/textures.hpp"
#include "util/shared.hpp"

namespace ostrafel::kvx::api {

struct DrawHost {
  app::WindowState window;
  Shared<TextSystem> text_system;
  Shared<TextureManager> texture_manager;
  DrawList draw_list;
  std::uint32_t clear_color = 0xFF000000;
};

inline DrawHost& draw_host(lua_State* L) {
  auto* host = lua::app_data<DrawHost>(L);
  if (!host) fatal("host state missing from the Lua state");
  return *host;
}

}  // namespace ostrafel::kvx::api

namespace ostrafel::kvx::api {

// What the body of a raw function ends in: a result count, or a fixed message to raise.
struct RawOutcome {
  int results = 0;
  const char* error = nullptr;
};

// Runs the body of a raw function (every argument already read) and only then raises: the
// body's borrows and objects are gone when luaL_error unwinds, and no C++ exception reaches Lua.
template <class Body>
int finish_raw(lua_State* L, Body&& body) {
  RawOutcome outcome;
  try {
    outcome = body();
  } catch (const std::bad_alloc&) {
    outcome.error = "not enough memory";
  } catch (...) {
    outcome.error = "host function failed";
  }
  if (outcome.error) return luaL_error(L, "%s", outcome.error);
  return outcome.results;
}

}  // namespace ostrafel::kvx::api
