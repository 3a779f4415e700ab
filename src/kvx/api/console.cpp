#include "kvx/api/console.hpp"

#include <cstdio>

namespace ostrafel::kvx::api {

namespace {

OutputCapture* g_capture = nullptr;

// string.format(...), looked up anew. Pushes the first result, or nothing when a table or a
// function was missing: then the type names found and expected are left in *Missing.
struct Missing {
  const char* found = nullptr;
  const char* expected = nullptr;
};

int format_call(lua_State* L) {
  auto* missing = static_cast<Missing*>(lua_touserdata(L, lua_upvalueindex(1)));
  int nargs = lua_gettop(L);
  lua_getglobal(L, "string");
  if (lua_type(L, -1) != LUA_TTABLE) {
    *missing = {lua::type_name(L, -1), "table"};
    return 0;
  }
  lua_getfield(L, -1, "format");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    *missing = {lua::type_name(L, -1), "function"};
    return 0;
  }
  lua_insert(L, 1);
  lua_pop(L, 1);  // the string table
  lua_call(L, nargs, 1);
  return 1;
}

}  // namespace

void write_stdout(std::string_view text) {
  if (g_capture) {
    g_capture->text_.append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

OutputCapture::OutputCapture() : previous_(g_capture) { g_capture = this; }
OutputCapture::~OutputCapture() { g_capture = previous_; }

std::string OutputCapture::take() { return std::exchange(text_, std::string()); }

lua::Ret<> ConPrintf(lua::Context& cx, std::string_view format, lua::Rest args) {
  lua_State* L = cx.state();
  if (!lua_checkstack(L, args.count + 4)) return std::unexpected(lua::Failure(std::string(lua::kStackError)));
  int base = lua_gettop(L);
  Missing missing;
  lua_pushlightuserdata(L, &missing);
  lua_pushcclosure(L, format_call, 1);
  lua_pushlstring(L, format.data(), format.size());
  for (int i = 0; i < args.count; ++i) lua_pushvalue(L, args.first + i);
  if (auto called = cx.call(args.count + 1, LUA_MULTRET); !called)
    return std::unexpected(called.error());
  std::string line;
  std::string cause;
  if (missing.found) {
    cause = lua::conversion_cause(missing.found, missing.expected, "");
  } else {
    std::string_view text;
    if (lua::detail::to_string_kind(L, base + 1, text, cause, true, "String")) line.assign(text);
  }
  lua_settop(L, base);
  if (!cause.empty()) return std::unexpected(lua::Failure(std::move(cause)));
  line += '\n';
  write_stdout(line);
  return {};
}

}  // namespace ostrafel::kvx::api
