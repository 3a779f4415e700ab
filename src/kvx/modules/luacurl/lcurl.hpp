// The "lcurl.safe" module: synchronous transfers through libcurl easy handles, with Lua callbacks
// for the body and the header lines. Every function runs on the calling Lua state's thread.
#pragma once
#include <atomic>

#include "lua/binding.hpp"

namespace ostrafel::luacurl {

// Pushes the module table: `easy` and the thirteen option and information constants.
int lcurl_module_open(lua_State* L);

// Handles made on this thread from now on stop their transfers once the flag is set: perform
// then fails with libcurl's "aborted by callback" error (42) within about a second, instead of
// waiting on a peer that may never answer. A sub-script's thread gives its abort flag; null ends
// it. Handles made without a flag never look.
void stop_transfers_on_this_thread_with(const std::atomic<bool>* flag);

}  // namespace ostrafel::luacurl
