// lcurl.safe when libcurl cannot be opened yet (no descriptor left): `easy` raises the loader's
// text as an ordinary error, the state goes on, and a later `easy` opens libcurl. A program of
// its own, since an opened library stays open in the process.
#include <gtest/gtest.h>

#include "kvx/modules/luacurl/lcurl.hpp"
#include "support/descriptors.hpp"
#include "support/lua_fixture.hpp"

namespace {

using ostrafel::testing::DescriptorsExhausted;

class LcurlLoad : public ostrafel::kvx::testing::LuaFixture {};

int install(lua_State* L) {
  ostrafel::luacurl::lcurl_module_open(L);
  lua_setglobal(L, "curl");
  return 0;
}

TEST_F(LcurlLoad, EasyWithoutDescriptorsRaisesTheLoaderTextAndALaterCallOpensLibcurl) {
  lua_pushcfunction(L(), install);
  ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0);
  const std::string attempt =
      "local ok, e = pcall(curl.easy) "
      "return ok, tostring(e):match('^[^\\n]*'), tostring(e):find('\\nstack traceback:', 1, true) "
      "~= nil";
  {
    DescriptorsExhausted exhausted;
    for (int i = 0; i < 2; ++i) {
      const std::string out = run(attempt);
      EXPECT_EQ(out.rfind("ok: false Cannot load libcurl.so.4: ", 0), 0u) << out;
      EXPECT_NE(out.find("Too many open files true"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(run("local e = curl.easy() return e:escape('a b')"), "ok: a%20b");
}

}  // namespace
