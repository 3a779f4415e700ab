// The cost of a plain host function call from Lua, as a ratio to a bare lua_CFunction that returns
// one number (the floor of a call from LuaJIT into C). The goal is a ratio of at most 2. The second
// case converts an integer argument, against a bare function that reads it with lua_tonumber.
// Then a raise 16,000 levels deep caught by the host's message handler, against xpcall with
// debug.traceback.
#include <benchmark/benchmark.h>

#include <chrono>

#include "lua/binding.hpp"

namespace lua = ostrafel::lua;

namespace {

int bare(lua_State* L) {
  lua_pushnumber(L, 1.0);
  return 1;
}
int bare_arg(lua_State* L) {
  lua_pushnumber(L, lua_tonumber(L, 1) + 1);
  return 1;
}
lua::Ret<double> plain() { return 1.0; }
lua::Ret<std::int64_t> plain_arg(std::int64_t v) { return v + 1; }

constexpr int kCalls = 1'000'000;

// Seconds for kCalls calls of the function in the global "f".
double time_loop(lua_State* L, const char* code) {
  luaL_loadstring(L, code);
  auto start = std::chrono::steady_clock::now();
  lua_call(L, 0, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_ratio(benchmark::State& st, lua_CFunction reference, lua_CFunction fn, const char* code) {
  auto state = lua::State::open();
  lua_State* L = state->get();
  lua_pushcfunction(L, reference);
  lua_setglobal(L, "bare");
  lua::push_function(L, "f", fn);
  lua_setglobal(L, "f");
  std::string bare_code = code;
  bare_code.replace(bare_code.find("f("), 2, "bare(");
  double bare_total = 0, plain_total = 0;
  for (auto _ : st) {
    bare_total += time_loop(L, bare_code.c_str());
    plain_total += time_loop(L, code);
  }
  st.counters["ratio"] = plain_total / bare_total;
  st.counters["ns_per_call"] = plain_total / (static_cast<double>(st.iterations()) * kCalls) * 1e9;
}

void BM_PlainFunctionVsBareCFunction(benchmark::State& st) {
  run_ratio(st, bare, lua::function<&plain>,
            "local f = f local s = 0 for i = 1, 1000000 do s = s + f() end");
}
void BM_PlainFunctionWithIntegerVsBare(benchmark::State& st) {
  run_ratio(st, bare_arg, lua::function<&plain_arg>,
            "local f = f local s = 0 for i = 1, 1000000 do s = s + f(i) end");
}

// Seconds for one raise at the depth caught by the handler on the stack below the call.
double time_deep_raise(lua_State* L, lua_CFunction handler, int depth) {
  lua_pushcfunction(L, handler);
  lua_getglobal(L, "Down");
  lua_pushinteger(L, depth);
  auto start = std::chrono::steady_clock::now();
  lua_pcall(L, 1, 0, -3);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lua_pop(L, 2);
  return took;
}

int debug_traceback(lua_State* L) {
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

void BM_DeepRaiseHostHandlerVsDebugTraceback(benchmark::State& st) {
  auto state = lua::State::open();
  lua_State* L = state->get();
  luaL_dostring(L, "function Down(n) if n == 0 then error('deep') end return 1 + Down(n - 1) end");
  double theirs = 0, ours = 0;
  for (auto _ : st) {
    theirs += time_deep_raise(L, debug_traceback, 16000);
    ours += time_deep_raise(L, lua::traceback_handler, 16000);
  }
  st.counters["ratio"] = ours / theirs;
  st.counters["ms_per_raise"] = ours / static_cast<double>(st.iterations()) * 1e3;
}

BENCHMARK(BM_PlainFunctionVsBareCFunction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFunctionWithIntegerVsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepRaiseHostHandlerVsDebugTraceback)->Unit(benchmark::kMillisecond);

}  // namespace
