// The stall limit of every EasyHandle: a peer that never answers ends perform with libcurl's
// time-out error instead of holding it for ever, and a slow peer that still sends is waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kvx/modules/luacurl/easy.hpp"
#include "kvx/modules/luacurl/lcurl.hpp"
#include "support/tcp_peer.hpp"
#include "support/watchdog.hpp"

namespace ostrafel::luacurl {
namespace {

using namespace std::chrono_literals;
using test::TcpPeer;
using test::Watchdog;

// Short, but well above the second at which libcurl samples the speed it compares.
constexpr auto kShortLimit = 3s;

int install(lua_State* L) {
  lcurl_module_open(L);
  lua_setglobal(L, "curl");
  return 0;
}

class EasyStall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(name);
    auto state = lua::State::open();
    ASSERT_TRUE(state);
    state_.emplace(std::move(*state));
    ASSERT_TRUE(lua::protect(L(), install));
  }
  void TearDown() override { set_stall_limit(kStallLimit); }

  lua_State* L() const { return state_->get(); }

  // Runs the code; its first result as a string, or "error: " and the error's first line.
  std::string run(const std::string& code) {
    if (luaL_dostring(L(), code.c_str()) != 0) {
      std::string e = lua::safe_tostring(L(), -1);
      lua_settop(L(), 0);
      return "error: " + e.substr(0, e.find('\n'));
    }
    std::string r = lua_gettop(L()) > 0 ? lua::safe_tostring(L(), 1) : "";
    lua_settop(L(), 0);
    return r;
  }

  // The stall limit that the handle in the global `name` took at its creation.
  std::chrono::seconds stall_limit_of(const char* name) {
    lua_getglobal(L(), name);
    EasyHandle* h = lua::to_handle(L(), -1, easy_handle_type);
    lua_pop(L(), 1);
    return h && h->curl ? h->curl->stall_limit : -1s;
  }

  std::optional<lua::State> state_;
};

TEST_F(EasyStall, EveryNewHandleTakesTheStallLimit) {
  EXPECT_EQ(kStallLimit, 60s);
  run("a = curl.easy() b = curl.easy() a:setopt_url('http://127.0.0.1:1/')");
  EXPECT_EQ(stall_limit_of("a"), kStallLimit);
  EXPECT_EQ(stall_limit_of("b"), kStallLimit);
  set_stall_limit(3s);
  run("c = curl.easy()");
  EXPECT_EQ(stall_limit_of("c"), 3s);
  EXPECT_EQ(stall_limit_of("a"), kStallLimit);
}

TEST_F(EasyStall, APeerThatNeverAnswersEndsPerformWithTheTimeOut) {
  set_stall_limit(kShortLimit);
  TcpPeer peer;
  Watchdog dog("perform against a silent peer", 30s);
  // Plain HTTP stalls in the transfer; HTTPS already in the TLS handshake, while connecting.
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    std::string url = scheme + peer.url().substr(4);
    std::string r = run(
        fmt::format("local e = curl.easy() e:setopt_url('{}') local ok, err = pcall(e.perform, e)"
                    " e:close() return tostring(err)",
                    url));
    EXPECT_TRUE(r.starts_with("[28] Timeout was reached")) << r;
  }
  EXPECT_EQ(peer.accepted(), 2);
}

TEST_F(EasyStall, ASlowPeerThatStillSendsIsNotCut) {
  set_stall_limit(kShortLimit);
  TcpPeer peer(40, 150ms);  // twice the limit, a byte every 150 ms
  Watchdog dog("perform against a slow peer", 30s);
  std::string r =
      run(fmt::format("local e = curl.easy() e:setopt_url('{}') local body = {{}}"
                      " e:setopt_writefunction(function(s) body[#body + 1] = s end)"
                      " e:perform() return table.concat(body)",
                      peer.url()));
  EXPECT_EQ(r, std::string(40, 'x'));
}

}  // namespace
}  // namespace ostrafel::luacurl
