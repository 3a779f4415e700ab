// Two host API paths measured against a reference doing the same work in the same run:
// - listing a folder of 10,000 files with NewFileSearch, NextFile and GetFileName, against a C++
//   loop that reads, sorts and stats the same folder (goal: a ratio of at most 2);
// - 100,000 ConPrintf lines into a pipe, against io.write(string.format(...), "\n") in the same
//   Lua state (goal: a ratio of at most 1.5), with the JIT compiler on (0) and off (1), and the
//   same lines through a bare C function as the floor of any C function.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvx/api/console.hpp"
#include "kvx/api/search_handle.hpp"
#include "lua/binding.hpp"

namespace lua = ostrafel::lua;
namespace api = ostrafel::kvx::api;

namespace {

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_lua(lua_State* L, const std::string& code) {
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
}

struct Folder {
  std::filesystem::path path;
  explicit Folder(int files) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrafel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    for (int i = 0; i < files; ++i) {
      int fd = open((path / ("file-" + std::to_string(i * 7919 % files) + ".dat")).c_str(),
                    O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) close(fd);
    }
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::size_t read_sort_stat(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::size_t files = 0;
  for (const auto& n : names) {
    struct stat st {};
    if (stat((dir / n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++files;
  }
  return files;
}

void BM_FileSearchVsReadSortStat(benchmark::State& st) {
  Folder folder(10'000);
  auto state = lua::State::open();
  lua_State* L = state->get();
  lua::push_function(L, "NewFileSearch", lua::function<&api::NewFileSearch>);
  lua_setglobal(L, "NewFileSearch");
  std::string code = "local h = NewFileSearch('" + folder.path.string() +
                     "/*') local n = 0 repeat local name = h:GetFileName() n = n + 1 "
                     "until not h:NextFile() assert(n == 10000)";
  double reference = 0, search = 0;
  for (auto _ : st) {
    reference += seconds([&] { benchmark::DoNotOptimize(read_sort_stat(folder.path)); });
    search += seconds([&] { run_lua(L, code); });
  }
  st.counters["ratio"] = search / reference;
  st.counters["ms_per_listing"] = search / static_cast<double>(st.iterations()) * 1e3;
}

// Standard output on a pipe whose other end a thread drains, for the life of the object.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    saved_ = dup(1);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], 1);
    close(fds[1]);
    reader_ = std::thread([fd = fds[0]] {
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  ~StdoutPipe() {
    std::fflush(stdout);
    dup2(saved_, 1);  // closes the pipe's write end, so the reader ends
    close(saved_);
    reader_.join();
  }

 private:
  int saved_ = -1;
  std::thread reader_;
};

// The least a C function can do for the same line: string.format looked up and called unprotected,
// its result written with the line end. What ConPrintf adds on top of this floor is the binding
// layer's own work (argument checks, a protected call, the UTF-8 checks).
int bare_con_printf(lua_State* L) {
  int n = lua_gettop(L);
  lua_getglobal(L, "string");
  lua_getfield(L, -1, "format");
  for (int i = 1; i <= n; ++i) lua_pushvalue(L, i);
  lua_call(L, n, 1);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  flockfile(stdout);
  fwrite_unlocked(s, 1, len, stdout);
  putc_unlocked('\n', stdout);
  funlockfile(stdout);
  return 0;
}

// range(0) = 1: the JIT compiler off in the state, for all three loops. "floor_ratio" is that bare
// function against the same reference: with the JIT compiler on, the reference loop runs wholly in
// one trace, while any call of a C function leaves the trace and enters it again.
void BM_ConPrintfVsIoWrite(benchmark::State& st) {
  auto state = lua::State::open();
  lua_State* L = state->get();
  if (st.range(0) == 1) run_lua(L, "jit.off()");
  lua::push_function(L, "ConPrintf", lua::function<&api::ConPrintf>);
  lua_setglobal(L, "ConPrintf");
  lua_pushcfunction(L, bare_con_printf);
  lua_setglobal(L, "BarePrintf");
  const std::string loop = "for i = 1, 100000 do ";
  // range(1) = 1: conversions with the zero flag, which ConPrintf hands to string.format.
  const std::string line =
      st.range(1) == 0 ? "'line %d of the console output, with a number %.3f', i, i / 7"
                       : "'line %06d of the console output, with a number %09.3f', i, i / 7";
  std::string reference = loop + "io.write(string.format(" + line + "), '\\n') end io.flush()";
  std::string conprintf = loop + "ConPrintf(" + line + ") end io.flush()";
  std::string bare = loop + "BarePrintf(" + line + ") end io.flush()";
  double ref = 0, con = 0, floor = 0;
  {
    StdoutPipe pipe;
    for (auto _ : st) {
      ref += seconds([&] { run_lua(L, reference); });
      con += seconds([&] { run_lua(L, conprintf); });
      floor += seconds([&] { run_lua(L, bare); });
    }
  }
  st.counters["ratio"] = con / ref;
  st.counters["floor_ratio"] = floor / ref;
  st.counters["ns_per_line"] = con / (static_cast<double>(st.iterations()) * 100000) * 1e9;
}

}  // namespace

BENCHMARK(BM_FileSearchVsReadSortStat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConPrintfVsIoWrite)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
