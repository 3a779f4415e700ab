/*
 * Builds and recognises the module's error userdata. push_error_object takes a traceback, trims
 * its trailing blanks and stores message, trace and line feeds in a heap string owned by the
 * userdata. The metatable, registered once under kMeta, supplies __tostring and a __gc that frees
 * that string. is_error_object tests metatable identity with a raw comparison, and call_protected
 * wraps lua_pcall to report where the error value lies.
 */
#include "error_object.hpp"

#include <string>

namespace lua_utf8 {
namespace {

constexpr const char* kMeta = "lua_utf8.error";

struct ErrorText {
  std::string* text;
};

int error_tostring(lua_State* L) {
  auto* e = static_cast<ErrorText*>(luaL_checkudata(L, 1, kMeta));
  lua_pushlstring(L, e->text->data(), e->text->size());
  return 1;
}

int error_gc(lua_State* L) {
  auto* e = static_cast<ErrorText*>(luaL_checkudata(L, 1, kMeta));
  // The userdata owns the string, and this is the only place that frees it.
  delete e->text;
  e->text = nullptr;
  return 0;
}

void push_meta(lua_State* L) {
  if (luaL_newmetatable(L, kMeta)) {
    lua_pushcfunction(L, error_tostring);
    lua_setfield(L, -2, "__tostring");
    lua_pushcfunction(L, error_gc);
    lua_setfield(L, -2, "__gc");
    lua_pushliteral(L, "error");
    lua_setfield(L, -2, "__type");
  }
}

}  // namespace

bool is_error_object(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, kMeta);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

void push_error_object(lua_State* L, std::string_view message) {
  // Level 1 starts the traceback one level above the running function.
  luaL_traceback(L, L, nullptr, 1);
  std::size_t n = 0;
  const char* tb = lua_tolstring(L, -1, &n);
  std::string trace(tb, n);
  lua_pop(L, 1);
  while (!trace.empty() && (trace.back() == ' ' || trace.back() == '\n' || trace.back() == '\t'))
    trace.pop_back();
  auto* e = static_cast<ErrorText*>(lua_newuserdata(L, sizeof(ErrorText)));
  e->text = new std::string(message);
  *e->text += '\n';
  *e->text += trace;
  *e->text += '\n';
  push_meta(L);
  lua_setmetatable(L, -2);
}

// The nested error value is pushed as it is, so it propagates unchanged.
void push_nested_error_object(lua_State* L, int idx) { lua_pushvalue(L, idx); }

int call_protected(lua_State* L, int nargs, int nresults) {
  // On failure lua_pcall leaves the error value on top, so the stack height is its index.
  if (lua_pcall(L, nargs, nresults, 0) == 0) return 0;
  return lua_gettop(L);
}

}  // namespace lua_utf8
