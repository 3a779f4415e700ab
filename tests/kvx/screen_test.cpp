// The Lua application screen headless: launch failures, frames, the coroutine scan, restart and
// exit, the callbacks' lookup and the close question.
#include <gtest/gtest.h>

#include "kvx/callbacks.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

using testing::KvxHarness;

std::string error_of(KvxHarness& h) {
  auto r = h.start();
  return r ? std::string("started") : r.error().message();
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(KvxLaunch, FailuresLeaveNoScreen) {
  {
    KvxHarness h;
    EXPECT_EQ(error_of(h), "No such file or directory (os error 2)");
    EXPECT_FALSE(h.screen);
  }
  {
    KvxHarness h;
    h.write("Launch.lua", "x = 1\n");
    EXPECT_EQ(error_of(h), "error converting Lua nil to table");
  }
  {
    KvxHarness h;
    h.write("Launch.lua", "SetMainObject({})\n");
    EXPECT_EQ(error_of(h), "Callback 'OnInit' not found");
  }
  {
    KvxHarness h;
    h.write("Launch.lua", "local a = 1\nlocal b = 2\nlocal c = = 3\n");
    std::string e = error_of(h);
    EXPECT_TRUE(e.starts_with("syntax error: ")) << e;
    EXPECT_TRUE(contains(e, "Launch.lua:3:")) << e;
  }
  {
    KvxHarness h;
    h.write("Launch.lua", "SetMainObject({ OnInit = function() error('x') end })\n");
    std::string e = error_of(h);
    EXPECT_TRUE(e.starts_with("runtime error: ")) << e;
    EXPECT_TRUE(contains(e, ": x\n")) << e;
    EXPECT_TRUE(contains(e, "stack traceback:")) << e;
  }
}

TEST(KvxLaunch, SetMainObjectTakesOnlyATable) {
  KvxHarness h;
  h.write("Launch.lua",
          "local ok, e = pcall(SetMainObject, 5)\n"
          "SetMainObject({ OnInit = function() end })\n"
          "Message = tostring(e)\n");
  ASSERT_TRUE(h.start());
  std::string m = h.run("return Message");
  EXPECT_TRUE(m.starts_with("ok: bad argument #1: error converting Lua integer to table\n")) << m;
}

}  // namespace
}  // namespace ostrafel::kvx
