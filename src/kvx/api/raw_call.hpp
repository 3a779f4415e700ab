// What the raw drawing, text and image functions share: the host record borrowed only after every
// argument is read (a raising luaL_check* then skips nothing alive, and a finaliser run by an
// argument's conversion finds the record free), and raising only once the body's objects are gone.
#pragma once
#include <new>
#include <type_traits>

#include "kvx/host_state.hpp"
#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// What the body of a raw function ends in: a result count, or a fixed message to raise.
struct RawOutcome {
  int results = 0;
  const char* error = nullptr;
};
inline RawOutcome host_unavailable() { return RawOutcome{0, kHostStateUnavailable.data()}; }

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

// finish_raw over a body that works on the host record, borrowed exclusively (HostState&) or
// shared (const HostState&) as the body asks; "host state is not available" when it is not free.
template <class Body>
int with_host(lua_State* L, Body&& body) {
  return finish_raw(L, [&] {
    auto* cell = app_cell_in_call<HostState>(L);
    if constexpr (std::is_invocable_v<Body, const HostState&>) {
      if (!HostRef::try_take(cell)) return host_unavailable();
      body(*HostRef(cell));
    } else {
      if (!HostMut::try_take(cell)) return host_unavailable();
      body(*HostMut(cell));
    }
    return RawOutcome{};
  });
}

}  // namespace ostrafel::kvx::api
