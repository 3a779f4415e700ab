// lcurl.safe when libcurl cannot be opened yet (no descriptor left): `easy` raises the loader's
// text as an ordinary error, in the main state and in a sub-script, whose end reports it; the
// program goes on, and a later `easy` opens libcurl. A program of its own, since an opened
// library stays open in the process.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kvx/modules/luacurl/lcurl.hpp"
#include "kvx/script.hpp"
#include "kvx/sub_script.hpp"
#include "support/descriptors.hpp"
#include "support/lua_fixture.hpp"
#include "support/watchdog.hpp"

namespace {

using ostrafel::testing::DescriptorsExhausted;
namespace kvx = ostrafel::kvx;

class LcurlLoad : public kvx::testing::LuaFixture {};

int install(lua_State* L) {
  ostrafel::luacurl::lcurl_module_open(L);
  lua_setglobal(L, "curl");
  return 0;
}

// The sub-script runs out of descriptors only around its own calls: no C++ of the sub-script
// machinery runs without them (the sanitizers need descriptors to check it).
std::optional<DescriptorsExhausted> g_exhausted;
int exhaust(lua_State*) {
  g_exhausted.emplace();
  return 0;
}
int restore(lua_State*) {
  g_exhausted.reset();
  return 0;
}
ostrafel::Result<> modules_and_exhaust(lua_State* L) {
  if (auto r = kvx::register_modules(L); !r) return r;
  lua_register(L, "exhaust", exhaust);
  lua_register(L, "restore", restore);
  return {};
}

// The message the sub-script's end gives OnSubError.
std::string sub_script_failure(const std::string& script) {
  kvx::SubScriptList list;
  list.setup_modules = &modules_and_exhaust;
  auto id = kvx::start_sub_script(list, "/nonexistent-script-folder", {script, {}, {}, {}});
  if (!id) return "not started: " + id.error().message();
  ostrafel::test::Watchdog dog("the sub-script's end");
  for (;;) {
    std::vector<kvx::SubScriptMessage> messages;
    kvx::poll_sub_scripts(list, messages);
    for (auto& m : messages)
      if (auto* f = std::get_if<kvx::SubScriptMessage::Failed>(&m.kind)) return f->message;
    if (list.running.empty()) return "ended without failing";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(LcurlLoad, EasyWithoutDescriptorsRaisesTheLoaderTextAndALaterCallOpensLibcurl) {
  lua_pushcfunction(L(), install);
  ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0);
  const std::string attempt =
      "local ok, e = pcall(curl.easy) "
      "return ok, tostring(e):match('^[^\\n]*'), tostring(e):find('\\nstack traceback:', 1, "
      "true) ~= nil";
  {
    DescriptorsExhausted exhausted;
    for (int i = 0; i < 2; ++i) {
      const std::string out = run(attempt);
      EXPECT_EQ(out.rfind("ok: false Cannot load libcurl.so.4: ", 0), 0u) << out;
      EXPECT_NE(out.find("Too many open files true"), std::string::npos) << out;
    }
  }
  const std::string failure = sub_script_failure(
      "exhaust() local ok, e = pcall(require('lcurl.safe').easy) restore() error(e, 0)");
  EXPECT_EQ(failure.rfind("Cannot load libcurl.so.4: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("Too many open files\nstack traceback:"), std::string::npos) << failure;
  EXPECT_EQ(run("local e = curl.easy() return e:escape('a b')"), "ok: a%20b");
}

}  // namespace
