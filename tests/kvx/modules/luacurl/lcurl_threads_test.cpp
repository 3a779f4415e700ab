// Handles made at once in several Lua states on several threads share one libcurl set-up.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kvx/modules/luacurl/lcurl.hpp"

namespace {

namespace lua = ostrafel::lua;

int install(lua_State* L) {
  ostrafel::luacurl::lcurl_module_open(L);
  lua_setglobal(L, "curl");
  return 0;
}

// Eight threads, each with its own Lua state, make their first handles at the same moment.
TEST(LcurlThreads, FirstHandlesOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Uses int rather than bool because std::vector<bool> packs bits, and threads writing
  // neighbouring elements would then race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      auto state = lua::State::open();
      // A failed open or install leaves ok[t] at 0, so the check below reports that thread.
      if (!state || !lua::protect(state->get(), install)) return;
      const char* code =
          "for i = 1, 50 do local e = curl.easy() assert(e:escape('a b') == 'a%20b') "
          "e:setopt_url('http://127.0.0.1:1/') e:close() end";
      ok[t] = luaL_dostring(state->get(), code) == 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

}  // namespace
