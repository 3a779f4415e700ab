// Downloading 100 MB from a loopback server through lcurl.safe's perform with a Lua write
// callback, as a ratio to libcurl itself fetching the same URL in the same process with a C write
// callback that counts the bytes, with the receive buffer the module sets (goal: at most 1.1).
// Also shown: the ratio to libcurl at its default 16 KiB buffer, and the floor of any Lua
// callback: libcurl with the module's buffer and a C callback that makes each piece a Lua string.
// The sides take turns in each iteration, so neither always meets the server first.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "kvx/modules/luacurl/easy.hpp"
#include "kvx/modules/luacurl/lcurl.hpp"
#include "kvx/script.hpp"

extern char** environ;

namespace lua = ostrafel::lua;

namespace {

constexpr long kBytes = 100L * 1000 * 1000;

struct Server {
  pid_t pid = -1;
  int port = 0;
  Server() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = OSTRAFEL_LCURL_TEST_SERVER;
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    int https = 0, server_pid = 0;
    if (!f || std::fscanf(f, "PORTS %d %d %d", &port, &https, &server_pid) != 3) port = 0;
    if (f) fclose(f);
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Sink {
  lua_State* L = nullptr;  // set: each piece becomes a Lua string
  long total = 0;
};

std::size_t take_piece(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->L) {
    lua_pushlstring(sink->L, data, size * n);
    sink->total += static_cast<long>(lua_objlen(sink->L, -1));
    lua_pop(sink->L, 1);
  } else {
    sink->total += static_cast<long>(size * n);
  }
  return size * n;
}

// buffer 0: libcurl's default.
double libcurl_seconds(const std::string& url, long buffer, lua_State* strings_in = nullptr) {
  auto start = std::chrono::steady_clock::now();
  CURL* easy = curl_easy_init();
  Sink sink{strings_in};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (buffer != 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  const double t = seconds_since(start);
  if (rc != CURLE_OK || sink.total != kBytes) std::abort();
  return t;
}

int open_lcurl(lua_State* L) {
  ostrafel::luacurl::lcurl_module_open(L);
  lua_setglobal(L, "curl");
  return 0;
}

void BM_LcurlDownloadVsLibcurl(benchmark::State& st) {
  for (const char* name : {"http_proxy", "all_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(name);
  // The process's one libcurl initialisation (TLS libraries included) is no side's download.
  curl_global_init(CURL_GLOBAL_ALL);
  Server server;
  if (server.port == 0) {
    st.SkipWithError("test server did not start");
    return;
  }
  std::string url =
      "http://127.0.0.1:" + std::to_string(server.port) + "/bytes/" + std::to_string(kBytes);
  auto state = lua::State::open();
  lua_State* L = state->get();
  lua::protect(L, open_lcurl);
  // The handle is closed inside the timing, as the reference cleans its handle up.
  std::string code =
      "local e = curl.easy() e:setopt_url('" + url +
      "') local n = 0 e:setopt_writefunction(function(c) n = n + #c end) e:perform() "
      "e:close() assert(n == " +
      std::to_string(kBytes) + ")";
  const long buffer = ostrafel::luacurl::kReceiveBuffer;
  double same_buffer = 0, default_buffer = 0, floor = 0, ours = 0;
  int round = 0;
  for (auto _ : st) {
    auto lcurl_seconds = [&]() -> double {
      luaL_loadstring(L, code.c_str());
      auto start = std::chrono::steady_clock::now();
      if (lua_pcall(L, 0, 0, 0) != 0) return -1;
      return seconds_since(start);
    };
    const bool ours_first = round++ % 2 == 0;
    const double early = ours_first ? lcurl_seconds() : 0;
    same_buffer += libcurl_seconds(url, buffer);
    default_buffer += libcurl_seconds(url, 0);
    floor += libcurl_seconds(url, buffer, L);
    const double t = ours_first ? early : lcurl_seconds();
    if (t < 0) {
      st.SkipWithError(lua_tostring(L, -1));
      return;
    }
    ours += t;
  }
  st.counters["ratio"] = ours / same_buffer;
  st.counters["ratio_default_buffer"] = ours / default_buffer;
  st.counters["floor_ratio"] = floor / same_buffer;
  st.counters["MB_per_s"] =
      static_cast<double>(kBytes) * static_cast<double>(st.iterations()) / ours / 1e6;
}

BENCHMARK(BM_LcurlDownloadVsLibcurl)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
