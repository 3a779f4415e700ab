/*
 * Builds the host API's table of fifty-five rows and installs each row as a global of the Lua
 * state. register_host_api runs register_rows under lua::protect, so a Lua error raised while a
 * preparer runs or a global is set comes back as its Result instead of unwinding into the caller.
 * Rows are installed in array order, and each row's prepare function, when it has one, runs just
 * before that row's own function is pushed. host_api_rows hands the same table out read-only.
 */
#include "kvx/api/registration.hpp"

#include <array>

#include "kvx/api/clipboard.hpp"
#include "kvx/api/color.hpp"
#include "kvx/api/compression.hpp"
#include "kvx/api/console.hpp"
#include "kvx/api/general.hpp"
#include "kvx/api/image_handle.hpp"
#include "kvx/api/input.hpp"
#include "kvx/api/lua.hpp"
#include "kvx/api/paths.hpp"
#include "kvx/api/rendering.hpp"
#include "kvx/api/search_handle.hpp"
#include "kvx/api/sub_script.hpp"
#include "kvx/api/text.hpp"
#include "kvx/api/window.hpp"
#include "kvx/callbacks.hpp"

namespace ostrafel::kvx::api {

namespace {

// Short aliases for the kind column, used by every row below.
constexpr ApiKind Plain = ApiKind::Plain;
constexpr ApiKind Raw = ApiKind::Raw;

// One row per line, in registration order.
const std::array<ApiRow, 55> kRows = {{
    {"SetMainObject", Plain, lua::function<&SetMainObject>},
    {"SetCallback", Plain, lua::function<&SetCallback>},
    {"GetCallback", Plain, lua::function<&GetCallback>},
    {"GetUserPath", Plain, lua::function<&GetUserPath>},
    {"GetScriptPath", Plain, lua::function<&GetScriptPath>},
    {"GetRuntimePath", Plain, lua::function<&GetRuntimePath>},
    {"GetWorkDir", Plain, lua::function<&GetWorkDir>},
    {"SetWorkDir", Plain, lua::function<&SetWorkDir>},
    {"MakeDir", Plain, lua::function<&MakeDir>},
    {"RemoveDir", Plain, lua::function<&RemoveDir>},
    {"ConPrintf", Plain, lua::function<&ConPrintf>},
    {"ConExecute", Plain, lua::function<&ConExecute>},
    {"ConClear", Plain, lua::function<&ConClear>},
    {"ConPrintTable", Plain, lua::function<&ConPrintTable>},
    {"GetTime", Plain, lua::function<&GetTime>},
    {"Exit", Plain, lua::function<&Exit>},
    {"Restart", Plain, lua::function<&Restart>},
    {"OpenURL", Plain, lua::function<&OpenURL>},
    {"RenderInit", Plain, lua::function<&RenderInit>},
    {"TakeScreenshot", Plain, lua::function<&TakeScreenshot>},
    {"Inflate", Plain, lua::function<&Inflate>},
    {"Deflate", Plain, lua::function<&Deflate>},
    {"NewFileSearch", Plain, lua::function<&NewFileSearch>},
    {"NewImageHandle", Raw, &NewImageHandle, &prepare_image_handle},
    {"Copy", Plain, lua::function<&Copy>},
    {"Paste", Plain, lua::function<&Paste>},
    {"GetCursorPos", Plain, lua::function<&GetCursorPos>},
    {"SetCursorPos", Plain, lua::function<&SetCursorPos>},
    {"ShowCursor", Plain, lua::function<&ShowCursor>},
    {"IsKeyDown", Plain, lua::function<&IsKeyDown>},
    {"GetScreenSize", Plain, lua::function<&GetScreenSize>},
    {"GetScreenScale", Plain, lua::function<&GetScreenScale>},
    {"SetWindowTitle", Plain, lua::function<&SetWindowTitle>},
    {"SetForeground", Plain, lua::function<&SetForeground>},
    {"SetDPIScaleOverridePercent", Plain, lua::function<&SetDPIScaleOverridePercent>},
    {"GetDPIScaleOverridePercent", Plain, lua::function<&GetDPIScaleOverridePercent>},
    {"PCall", Plain, lua::function<&PCall>},
    {"LoadModule", Plain, lua::function<&LoadModule>},
    {"PLoadModule", Plain, lua::function<&PLoadModule>},
    {"LaunchSubScript", Plain, lua::function<&LaunchSubScript>},
    {"IsSubScriptRunning", Plain, lua::function<&IsSubScriptRunning>},
    {"AbortSubScript", Plain, lua::function<&AbortSubScript>},
    {"SetDrawColor", Raw, &SetDrawColor},
    {"GetDrawColor", Raw, &GetDrawColor},
    {"SetViewport", Raw, &SetViewport},
    {"SetDrawLayer", Raw, &SetDrawLayer},
    {"DrawImage", Raw, &DrawImage},
    {"DrawImageQuad", Raw, &DrawImageQuad},
    {"GetDrawLayer", Plain, lua::function<&GetDrawLayer>},
    {"GetAsyncCount", Plain, lua::function<&GetAsyncCount>},
    {"SetClearColor", Plain, lua::function<&SetClearColor>},
    {"DrawString", Raw, &DrawString},
    {"DrawStringWidth", Raw, &DrawStringWidth},
    {"DrawStringCursorIndex", Plain, lua::function<&DrawStringCursorIndex>},
    {"StripEscapes", Plain, lua::function<&StripEscapes>},
}};

// Runs as a lua_CFunction under lua::protect, so it takes only the state and pushes no results; a
// Lua error from any step unwinds to that protection and ends the loop.
int register_rows(lua_State* L) {
  for (const ApiRow& row : kRows) {
    // Only NewImageHandle sets a preparer here, so its setup runs before its global exists.
    if (row.prepare) {
      lua_pushcfunction(L, row.prepare);
      // Called with no arguments and no results; an error raised in the preparer leaves the rows
      // before it registered and the later ones untouched.
      lua_call(L, 0, 0);
    }
    // Plain functions carry no name, so their argument errors read "bad argument #N: ...". Raw
    // ones are pushed the same way for the state's record in their upvalue, which finds the host
    // record without a registry lookup.
    lua::push_function(L, nullptr, row.fn);
    // lua_setglobal pops the function pushed just above, so the stack is back at its starting
    // height after every row.
    lua_setglobal(L, row.name);
  }
  return 0;
}

}  // namespace

// The span views the static array itself, so it stays valid for the program's life and lists rows
// in the order register_rows installs them.
std::span<const ApiRow> host_api_rows() { return kRows; }

// The outcome of the whole registration, including a raised Lua error, is returned as this Result.
Result<> register_host_api(lua_State* L) { return lua::protect(L, register_rows); }

}  // namespace ostrafel::kvx::api
