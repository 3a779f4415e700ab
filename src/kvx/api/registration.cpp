#include "kvx/api/registration.hpp"

#include <array>

#include "kvx/api/color.hpp"
#include "kvx/api/compression.hpp"
#include "kvx/api/console.hpp"
#include "kvx/api/general.hpp"
#include "kvx/api/image_handle.hpp"
#include "kvx/api/input.hpp"
#include "kvx/api/lua.hpp"
#include "kvx/api/sub_script.hpp"
#include "kvx/api/rendering.hpp"
#include "kvx/api/text.hpp"
#include "kvx/callbacks.hpp"

namespace ostrafel::kvx::api {

namespace {

constexpr ApiKind Plain = ApiKind::Plain;
constexpr ApiKind Raw = ApiKind::Raw;

// One row per line, in registration order; a row that is not built yet has a null function.
const std::array<ApiRow, 55> kRows = {{
    {"SetMainObject", Plain, lua::function<&SetMainObject>},
    {"SetCallback", Plain, lua::function<&SetCallback>},
    {"GetCallback", Plain, lua::function<&GetCallback>},
    {"GetUserPath", Plain, nullptr},
    {"GetScriptPath", Plain, nullptr},
    {"GetRuntimePath", Plain, nullptr},
    {"GetWorkDir", Plain, nullptr},
    {"SetWorkDir", Plain, nullptr},
    {"MakeDir", Plain, nullptr},
    {"RemoveDir", Plain, nullptr},
    {"ConPrintf", Plain, lua::function<&ConPrintf>},
    {"ConExecute", Plain, nullptr},
    {"ConClear", Plain, nullptr},
    {"ConPrintTable", Plain, nullptr},
    {"GetTime", Plain, nullptr},
    {"Exit", Plain, lua::function<&Exit>},
    {"Restart", Plain, lua::function<&Restart>},
    {"OpenURL", Plain, nullptr},
    {"RenderInit", Plain, nullptr},
    {"TakeScreenshot", Plain, nullptr},
    {"Inflate", Plain, lua::function<&Inflate>},
    {"Deflate", Plain, lua::function<&Deflate>},
    {"NewFileSearch", Plain, nullptr},
    {"NewImageHandle", Raw, &NewImageHandle, &prepare_image_handle},
    {"Copy", Plain, nullptr},
    {"Paste", Plain, nullptr},
    {"GetCursorPos", Plain, lua::function<&GetCursorPos>},
    {"SetCursorPos", Plain, nullptr},
    {"ShowCursor", Plain, nullptr},
    {"IsKeyDown", Plain, lua::function<&IsKeyDown>},
    {"GetScreenSize", Plain, nullptr},
    {"GetScreenScale", Plain, nullptr},
    {"SetWindowTitle", Plain, nullptr},
    {"SetForeground", Plain, nullptr},
    {"SetDPIScaleOverridePercent", Plain, nullptr},
    {"GetDPIScaleOverridePercent", Plain, nullptr},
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

int register_rows(lua_State* L) {
  for (const ApiRow& row : kRows) {
    if (row.prepare) {
      lua_pushcfunction(L, row.prepare);
      lua_call(L, 0, 0);
    }
    if (!row.fn) continue;
    // Plain functions carry no name, so their argument errors read "bad argument #N: ...".
    if (row.kind == ApiKind::Plain) lua::push_function(L, nullptr, row.fn);
    else lua_pushcfunction(L, row.fn);
    lua_setglobal(L, row.name);
  }
  return 0;
}

}  // namespace

std::span<const ApiRow> host_api_rows() { return kRows; }

Result<> register_host_api(lua_State* L) { return lua::protect(L, register_rows); }

}  // namespace ostrafel::kvx::api
