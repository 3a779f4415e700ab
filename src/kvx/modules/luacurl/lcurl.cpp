/*
 * Builds the Lua module table: the `easy` function plus one numeric field per kConstants entry.
 * Each value is pinned to libcurl's own option or information number at compile time, so a libcurl
 * whose numbers differ fails the build rather than sending the wrong option.
 */
#include "kvx/modules/luacurl/lcurl.hpp"

#include <curl/curl.h>

#include "kvx/modules/luacurl/easy.hpp"

namespace ostrafel::luacurl {

namespace {

struct Constant {
  const char* name;
  long value;
};

// In the module's field order; each must equal libcurl's own number.
constexpr Constant kConstants[] = {
    {"OPT_ACCEPT_ENCODING", 10102},
    {"OPT_FOLLOWLOCATION", 52},
    {"OPT_HTTPHEADER", 10023},
    {"OPT_IPRESOLVE", 113},
    {"OPT_POST", 47},
    {"OPT_POSTFIELDS", 10015},
    {"OPT_PROXY", 10004},
    {"OPT_SSL_VERIFYHOST", 81},
    {"OPT_SSL_VERIFYPEER", 64},
    {"OPT_USERAGENT", 10018},
    {"INFO_RESPONSE_CODE", 2097154},
    {"INFO_SIZE_DOWNLOAD", 3145736},
    {"INFO_REDIRECT_URL", 1048607},
};
// Each assertion ties one table entry to its libcurl name by position, so reordering the table
// means reordering these checks too.
static_assert(kConstants[0].value == CURLOPT_ACCEPT_ENCODING);
static_assert(kConstants[1].value == CURLOPT_FOLLOWLOCATION);
static_assert(kConstants[2].value == CURLOPT_HTTPHEADER);
static_assert(kConstants[3].value == CURLOPT_IPRESOLVE);
static_assert(kConstants[4].value == CURLOPT_POST);
static_assert(kConstants[5].value == CURLOPT_POSTFIELDS);
static_assert(kConstants[6].value == CURLOPT_PROXY);
static_assert(kConstants[7].value == CURLOPT_SSL_VERIFYHOST);
static_assert(kConstants[8].value == CURLOPT_SSL_VERIFYPEER);
static_assert(kConstants[9].value == CURLOPT_USERAGENT);
static_assert(kConstants[10].value == CURLINFO_RESPONSE_CODE);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(kConstants[11].value == CURLINFO_SIZE_DOWNLOAD);
#pragma GCC diagnostic pop
static_assert(kConstants[12].value == CURLINFO_REDIRECT_URL);
static_assert(CURLOPT_URL == 10002);

}  // namespace

int lcurl_module_open(lua_State* L) {
  keep_callback_runner(L);
  lua::new_module(L, {{"easy", lua::function<&easy>}});
  for (const auto& c : kConstants) {
    // The values go to Lua as numbers, and every one of them is small enough to be exact in a
    // double.
    lua_pushnumber(L, static_cast<lua_Number>(c.value));
    lua_setfield(L, -2, c.name);
  }
  return 1;
}

}  // namespace ostrafel::luacurl
