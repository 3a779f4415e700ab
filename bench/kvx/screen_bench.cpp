// The Lua application screen's own costs, each against a reference measured in the same run:
// - GetCursorPos() called from Lua (trampoline, host state lookup and shared borrow, two
//   results) against a bare lua_CFunction that pushes two numbers. Counter x_bare.
// - An application frame whose OnFrame draws nothing, through App::frame, against the chooser's
//   still frame through App::frame. Counter x_chooser.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "chooser/chooser.hpp"
#include "kvx/screen.hpp"
#include "textures/textures.hpp"

namespace ostrafel::kvx {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A scratch script folder holding one Launch.lua.
struct ScriptFolder {
  fs::path path;
  explicit ScriptFolder(const char* launch) {
    std::string pattern = (fs::temp_directory_path() / "ostrafel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
    std::ofstream(path / "Launch.lua") << launch;
  }
  ~ScriptFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

int bare_two_numbers(lua_State* L) {
  lua_pushnumber(L, 200);
  lua_pushnumber(L, 100);
  return 2;
}

constexpr const char* kCalls = R"(
local f, n = ...
local x, y
for i = 1, n do x, y = f() end
return x
)";

// The loop and the callee are the same objects in every round, so the traces stay valid.
double seconds_of(lua_State* L, int loop_ref, int callee_ref, int n) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, loop_ref);
  lua_rawgeti(L, LUA_REGISTRYINDEX, callee_ref);
  lua_pushinteger(L, n);
  auto t0 = Clock::now();
  if (lua_pcall(L, 2, 1, 0) != 0) return -1;
  auto t1 = Clock::now();
  lua_pop(L, 1);
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_GetCursorPos(benchmark::State& state) {
  ScriptFolder folder("SetMainObject({ OnInit = function() end })\n");
  auto host = std::make_unique<HostState>();
  host->script_folder = folder.path;
  host->input.cursor = {200.5f, 100.5f};
  auto made = create_lua_state({std::move(host), std::make_unique<SubScriptList>()}, std::nullopt);
  if (!made) {
    state.SkipWithError("no state");
    return;
  }
  lua_State* L = (*made)->get();
  // One loop chunk per callee, so that neither runs on traces recorded for the other.
  int loops[2];
  for (int& loop : loops) {
    if (luaL_loadstring(L, kCalls) != 0) {
      state.SkipWithError("no loop");
      return;
    }
    loop = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_getglobal(L, "GetCursorPos");
  int api_fn = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushcfunction(L, bare_two_numbers);
  int bare_fn = luaL_ref(L, LUA_REGISTRYINDEX);
  constexpr int kCallsPerRound = 10000;
  double api = 0, bare = 0;
  for (auto _ : state) {
    double a = seconds_of(L, loops[0], api_fn, kCallsPerRound);
    double b = seconds_of(L, loops[1], bare_fn, kCallsPerRound);
    if (a < 0 || b < 0) {
      state.SkipWithError("call failed");
      break;
    }
    api += a;
    bare += b;
  }
  const double calls = double(state.iterations()) * kCallsPerRound;
  state.counters["api_ns"] = api / calls * 1e9;
  state.counters["bare_ns"] = bare / calls * 1e9;
  state.counters["x_bare"] = api / bare;
}
BENCHMARK(BM_GetCursorPos);

void BM_StillApplicationFrame(benchmark::State& state) {
  ScriptFolder folder("SetMainObject({ OnInit = function() end, OnFrame = function() end })\n");
  auto text = Shared<fonts::TextSystem>::make(app::embedded_fonts(), app::generic_families());
  auto textures =
      Shared<textures::TextureManager>::make([](textures::TextureManager::Job job) { job(); });
  auto screen = KvxScreen::create(folder.path, text, textures, std::nullopt);
  if (!screen) {
    state.SkipWithError(screen.error().message().c_str());
    return;
  }
  app::App lua_app(std::move(*screen), std::nullopt, std::nullopt, text, textures,
                   app::AppServices{});
  app::App chooser_app(std::make_unique<chooser::ChooserScreen>(text), std::nullopt, std::nullopt,
                       text, textures, app::AppServices{});
  for (auto* a : {&lua_app, &chooser_app}) {
    a->send_event(screen::ev::Resized{800, 600});
    // The first frames rasterise the glyphs and settle the hashes.
    if (!a->frame(true) || !a->frame(false)) state.SkipWithError("frame failed");
  }
  double lua = 0, chooser = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = lua_app.frame(false);
    auto t1 = Clock::now();
    auto b = chooser_app.frame(false);
    auto t2 = Clock::now();
    if (!a || a->draw_data || !b || b->draw_data) {
      state.SkipWithError("unexpected frame output");
      break;
    }
    lua += std::chrono::duration<double>(t1 - t0).count();
    chooser += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["lua_us"] = lua / n * 1e6;
  state.counters["chooser_us"] = chooser / n * 1e6;
  state.counters["x_chooser"] = lua / chooser;
}
BENCHMARK(BM_StillApplicationFrame);

}  // namespace
}  // namespace ostrafel::kvx
