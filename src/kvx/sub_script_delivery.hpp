// The main state's side of sub-scripts: the callbacks OnSubCall, OnSubFinished and OnSubError,
// and the delivery of one frame's messages to them.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "kvx/sub_script.hpp"
#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx {

// OnSubCall(name, ...): its results, each converted; a result that cannot cross fails with
// "Unsupported value type: {}".
Result<TransferValues> call_on_sub_call(lua_State* L, std::string_view name,
                                        const TransferValues& args);
Result<> call_on_sub_error(lua_State* L, std::uint64_t id, std::string_view text);
Result<> call_on_sub_finished(lua_State* L, std::uint64_t id, const TransferValues& values);

// In order: a call gets OnSubCall's results or error text as its reply (dropped when the
// sub-script has gone); a callback's results and errors are dropped; an error of OnSubFinished
// or OnSubError ends the delivery with it, and the messages behind it are dropped with the list.
Result<> deliver_sub_script_messages(lua_State* L, std::vector<SubScriptMessage>& messages);

}  // namespace ostrafel::kvx
