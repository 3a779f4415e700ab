// Receiving 100,000 lines of 80 bytes from a local peer through the socket module from Lua
// (goal: at least 50 MB/s), against a bare recv loop over the same bytes in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lua/binding.hpp"
#include "kvx/modules/luasocket/luasocket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 100,000 lines of 80 bytes make 8,000,000 bytes per run.
constexpr int kLines = 100000;
constexpr int kLineBytes = 80;  // the line feed included

const std::string& payload() {
  static const std::string p = [] {
    std::string line(kLineBytes - 1, 'x');
    // Letters a to z repeat across the 79 bytes, and the line feed ends the line.
    for (int i = 0; i < kLineBytes - 1; ++i) line[i] = static_cast<char>('a' + i % 26);
    line += '\n';
    std::string all;
    all.reserve(static_cast<std::size_t>(kLines) * kLineBytes);
    for (int i = 0; i < kLines; ++i) all += line;
    return all;
  }();
  return p;
}

// Connects to the port and writes every line, then closes.
std::thread start_peer(int port) {
  // Connects over loopback, sends until every byte has gone, and aborts on any failure.
  // MSG_NOSIGNAL keeps a closed receiver from raising SIGPIPE. Closing the socket gives the reader
  // its end of stream.
  return std::thread([port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const std::string& p = payload();
    std::size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

// Runs under pcall. It binds the global server to port 0 so that the system picks a free port, and
// returns that port. receive_all later uses the same global.
int setup(lua_State* L) {
  lua_pushcfunction(L, ostrafel::luasocket::socket_module_open);
  lua_call(L, 0, 1);
  lua_setglobal(L, "socket");
  const char* code = R"(
    server = socket.tcp4()
    server:bind("127.0.0.1", 0)
    server:settimeout(10)
    local _, port = server:getsockname()
    return port
  )";
  if (luaL_loadstring(L, code) != 0) return lua_error(L);
  lua_call(L, 0, 1);
  return 1;
}

// Accepts one client and receives lines until an error that does not begin with "timeout" ends the
// loop. It raises an error unless exactly kLines lines arrived.
int receive_all(lua_State* L) {
  const char* code = R"(
    local client = server:accept()
    local receive = client.receive
    local lines, bytes = 0, 0
    while true do
      local ok, line = pcall(receive, client)
      if ok then
        lines = lines + 1
        bytes = bytes + #line + 1
      elseif not tostring(line):find("^timeout") then
        break  -- "closed"
      end
    end
    return lines
  )";
  if (luaL_loadstring(L, code) != 0) return lua_error(L);
  lua_call(L, 0, 1);
  if (lua_tonumber(L, -1) != kLines) return luaL_error(L, "lost lines");
  return 0;
}

void BM_LuaReceiveLines(benchmark::State& state) {
  double lua_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    // Reference: the same bytes through a plain recv loop.
    {
      // The port is read back with getsockname after bind to port 0, and the socket listens before
      // the peer starts, so the connect finds a ready listener.
      int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(listener, 1);
      socklen_t len = sizeof a;
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
      std::thread peer = start_peer(ntohs(a.sin_port));
      // Timing starts before accept, as it does on the Lua side, where receive_all also accepts.
      auto start = Clock::now();
      int fd = ::accept(listener, nullptr, nullptr);
      char buffer[8192];
      std::size_t total = 0;
      // Reads until recv returns 0 (the peer closed) or fails.
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        total += static_cast<std::size_t>(n);
      bare_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      benchmark::DoNotOptimize(total);
      ::close(fd);
      ::close(listener);
      peer.join();
    }
    // Each iteration opens a new Lua state and a new server socket.
    auto lstate = ostrafel::lua::State::open();
    lua_State* L = lstate->get();
    lua_pushcfunction(L, setup);
    if (lua_pcall(L, 0, 1, 0) != 0) std::abort();
    int port = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    std::thread peer = start_peer(port);
    auto start = Clock::now();
    lua_pushcfunction(L, receive_all);
    int status = lua_pcall(L, 0, 0, 0);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    // Checked after join, so the peer thread is never left unjoined on failure.
    if (status != 0) {
      state.SkipWithError("Lua receive failed");
      return;
    }
    lua_seconds += t;
    // The Lua time alone becomes the reported time, because of UseManualTime.
    state.SetIterationTime(t);
  }
  const double bytes = static_cast<double>(kLines) * kLineBytes;
  // For example, 8,000,000 bytes times 5 iterations over 0.4 s gives 100 MB/s.
  state.counters["lua_MBps"] = bytes * state.iterations() / lua_seconds / 1e6;
  state.counters["bare_MBps"] = bytes * state.iterations() / bare_seconds / 1e6;
  state.counters["ratio"] = lua_seconds / bare_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_LuaReceiveLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
