// The sub-script functions of the host API: launch one, ask whether one runs, abort one.
#pragma once
#include <cstdint>
#include <string>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// LaunchSubScript(script, functions, callbacks, ...): the new sub-script's id. The name lists
// are split at every comma; the values after them are its arguments (`...`).
lua::Ret<std::uint64_t> LaunchSubScript(lua::Context& cx, std::string script, std::string functions,
                                        std::string callbacks, lua::Rest args);
lua::Ret<bool> IsSubScriptRunning(const SubScriptList& list, std::uint64_t id);
// True when it was running: it is gone from the list at once and gets no more callbacks.
lua::Ret<bool> AbortSubScript(SubScriptList& list, std::uint64_t id);

}  // namespace ostrafel::kvx::api
