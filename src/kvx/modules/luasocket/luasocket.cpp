/*
 * Exposes the net layer's TcpServer and TcpClient to Lua as LuaTcpIp4Server and LuaTcpClient.
 * `tcp4` makes an unbound server; `bind` gives it a listener, and `accept` returns a new client
 * object around the accepted connection. Each method forwards to the net object and turns its
 * Result into a Lua return or failure. It does this through lift or through the same check written
 * out. Several LuaSocket-style arguments the net layer cannot serve fail with "not implemented":
 * receive counts, prefixes, "*a" and send ranges.
 */
#include "kvx/modules/luasocket/luasocket.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lua/binding.hpp"
#include "kvx/modules/luasocket/tcp.hpp"

namespace ostrafel::luasocket {

namespace {

namespace lua = ostrafel::lua;
using net::TcpClient;
using net::TcpServer;

// Moves the value out of a successful Result or wraps its error as a Lua failure; for Result<void>
// only the success is passed on.
template <class T>
lua::Ret<T> lift(Result<T> r) {
  if (!r) return std::unexpected(lua::Failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

constexpr const char* kNotImplemented = "not implemented";

// ---- LuaTcpClient

lua::Ret<> client_settimeout(TcpClient& self, double seconds) {
  return lift(self.set_timeout(seconds));
}

lua::Ret<> client_close(TcpClient& self) {
  self.close();
  return {};
}

// The optional unsigned 64-bit count: its conversion cause, if it has one.
std::optional<std::string> u64_cause(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return std::nullopt;
  if (!lua_isnumber(L, index)) {
    return lua::conversion_cause(lua::type_name(L, index), "u64",
                                 "expected number or string coercible to number");
  }
  double d = lua_tonumber(L, index);
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // The negated comparison also rejects NaN. The range is open at both ends: -0.5 or the string
  // "-0.9" passes, while -1 and 2^64 do not.
  if (!(d > -1.0 && d < kLimit)) {
    return lua::conversion_cause(lua::type_name(L, index), "u64", "out of range");
  }
  return std::nullopt;
}

// "+"? digits, with a value that fits in 64 unsigned bits.
bool is_count_pattern(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return false;
  std::uint64_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    // The overflow checks reject anything past 2^64 - 1. "18446744073709551615" is a count,
    // "18446744073709551616" is not, and a lone "+" never is.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

lua::Ret<std::string> client_receive(TcpClient& self, lua::Context& cx,
                                     std::optional<std::string_view> pattern,
                                     std::optional<std::string_view> prefix, lua::Value count) {
  // The count is validated before anything else, so a bad count reports argument #4 even where a
  // valid one would only get "not implemented".
  if (auto cause = u64_cause(cx.state(), count.index)) {
    return std::unexpected(cx.arg_error(4, *cause));
  }
  if (prefix || !lua_isnoneornil(cx.state(), count.index)) {
    return std::unexpected(lua::Failure(kNotImplemented));
  }
  std::string_view p = pattern.value_or("*l");
  if (p == "*l") return lift(self.receive_line());
  // Only "*l" reads. "*a" and numeric counts are recognised but not served, and any other text is
  // an invalid pattern.
  if (p == "*a" || is_count_pattern(p)) return std::unexpected(lua::Failure(kNotImplemented));
  // The message names the method without its type.
  return std::unexpected(lua::Failure("bad argument #2 to `receive`: invalid receive pattern"));
}

lua::Ret<std::uint64_t> client_send(TcpClient& self, std::string_view data,
                                    std::optional<std::int64_t> i, std::optional<std::int64_t> j) {
  // Only a whole-string send is done; either range bound fails. A full send returns the byte
  // count.
  if (i || j) return std::unexpected(lua::Failure(kNotImplemented));
  return lift(self.send(data));
}

const lua::UserType<TcpClient> client_type{
    "LuaTcpClient",
    {
        lua::exclusive_method<&client_settimeout>("settimeout"),
        lua::exclusive_method<&client_close>("close"),
        lua::exclusive_method<&client_receive>("receive"),
        lua::exclusive_method<&client_send>("send"),
    }};

// ---- LuaTcpIp4Server

lua::Ret<int> server_bind(TcpServer& self, std::string_view host, std::uint16_t port) {
  if (auto r = self.bind(host, port); !r) return std::unexpected(lua::Failure(r.error()));
  return 1;
}

// Listening already started inside bind with a backlog of 128, so this only checks that bind
// succeeded.
lua::Ret<int> server_listen(const TcpServer& self, std::uint32_t /*backlog*/) {
  if (auto r = self.require_bound(); !r) return std::unexpected(lua::Failure(r.error()));
  return 1;
}

lua::Ret<int> server_close(TcpServer& self) {
  self.close();
  return 1;
}

lua::Ret<std::tuple<std::string, std::uint16_t>> server_getsockname(const TcpServer& self) {
  auto name = self.local_name();
  if (!name) return std::unexpected(lua::Failure(name.error()));
  return std::tuple(std::move(name->first), name->second);
}

lua::Ret<> server_settimeout(TcpServer& self, double seconds) {
  return lift(self.set_timeout(seconds));
}

lua::Ret<int> server_setoption(TcpServer&, std::string_view name, lua::Value) {
  if (name == "reuseaddr") return 1;
  return std::unexpected(lua::Failure("unsupported socket option `" + std::string(name) + "`"));
}

lua::Ret<lua::New<TcpClient>> server_accept(TcpServer& self) {
  auto client = self.accept();
  if (!client) return std::unexpected(lua::Failure(client.error()));
  // The client gets its own Lua object, and the server stays usable for further accepts.
  return lua::New<TcpClient>{client_type, std::move(*client)};
}

const lua::UserType<TcpServer> server_type{
    "LuaTcpIp4Server",
    {
        lua::exclusive_method<&server_bind>("bind"),
        lua::shared_method<&server_listen>("listen"),
        lua::exclusive_method<&server_close>("close"),
        lua::shared_method<&server_getsockname>("getsockname"),
        lua::exclusive_method<&server_settimeout>("settimeout"),
        lua::exclusive_method<&server_setoption>("setoption"),
        lua::exclusive_method<&server_accept>("accept"),
    }};

// The server starts without a socket: until bind succeeds, listen, getsockname and accept fail
// with "socket is not bound".
lua::Ret<lua::New<TcpServer>> socket_tcp4() {
  return lua::New<TcpServer>{server_type, TcpServer{}};
}

}  // namespace

int socket_module_open(lua_State* L) {
  lua::new_module(L, {{"tcp4", lua::function<&socket_tcp4>}});
  return 1;
}

}  // namespace ostrafel::luasocket
