// The protected-call function of the host API and the small value shapes the API functions
// share (a leading nil before results, an error as one string).
#pragma once
#include "kvx/lua/binding.hpp"

namespace ostrafel::kvx::api {

// PCall(f, ...): nil and every result of f, or one string, the error's display text.
lua::Ret<lua::Top> PCall(lua::Context& cx, lua::Function f, lua::Rest args);

}  // namespace ostrafel::kvx::api
