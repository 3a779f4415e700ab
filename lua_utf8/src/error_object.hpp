// The error object that every failing module function raises (a userdata whose string form is
// the message, the stack traceback and a line feed).
#pragma once
#include <string_view>

#include <lua.hpp>

namespace lua_utf8 {

bool is_error_object(lua_State* L, int idx);
// Pushes a new error object for message, with the traceback of the current call.
void push_error_object(lua_State* L, std::string_view message);
// Pushes the error object that re-raises the error value at idx, which a nested Lua call raised.
void push_nested_error_object(lua_State* L, int idx);
// Calls the function below nargs arguments in protected mode. On success nresults results are on
// the stack; on failure the error value is left on top and its stack index returned.
int call_protected(lua_State* L, int nargs, int nresults);

}  // namespace lua_utf8
