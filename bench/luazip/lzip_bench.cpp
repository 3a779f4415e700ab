// Reading every entry of a 100 MB archive through lzip from Lua, against the command-line tools
// on the same file in the same run: `unzip -p` for deflated entries (goal: ratio at most 1.1),
// `cat` for stored ones (goal: at least 80% of its speed, a ratio at most 1.25). Each entry is
// read twice over: whole with Read("*a"), and in 64 KiB pieces. A whole 5 MB entry becomes one
// fresh LuaJIT string whose pages are new to the process, and those page faults alone can cost
// more than the read itself on a virtual machine; the pieces show the reader's own speed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lua/binding.hpp"
#include "kvx/modules/luazip/lzip.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20;
constexpr std::size_t kEntrySize = 5 << 20;

struct Fixture {
  fs::path dir;
  std::string deflated, stored;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "ostrafel-lzip-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    // Text-like data that deflates about as well as real files do.
    static const char* words[] = {"build ",  "passive ", "skill ", "tree ", "node ",  "jewel ",
                                  "socket ", "damage ",  "life ",  "mana ", "12.5% ", "+40 "};
    std::uint32_t x = 12345;
    for (int e = 0; e < kEntries; ++e) {
      std::string data;
      data.reserve(kEntrySize + 16);
      while (data.size() < kEntrySize) {
        x = x * 1664525u + 1013904223u;
        data += words[(x >> 24) % 12];
        if ((x & 0xF) == 0) data += '\n';
        if ((x & 0x3FF) == 0) data += std::to_string(x);
      }
      data.resize(kEntrySize);
      std::ofstream(dir / ("entry" + std::to_string(e) + ".txt"), std::ios::binary) << data;
    }
    deflated = (dir / "deflated.zip").string();
    stored = (dir / "stored.zip").string();
    std::string cd = "cd '" + dir.string() + "' && ";
    if (std::system((cd + "zip -q -6 deflated.zip entry*.txt && zip -q -0 stored.zip entry*.txt"
                          " && rm entry*.txt")
                        .c_str()) != 0) {
      std::abort();
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_of(auto&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Job {
  const char* path;
  int piece;  // 0: Read("*a")
};

int run_chunk(lua_State* L) {
  auto* job = static_cast<const Job*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, ostrafel::lzip::lzip_module_open);
  lua_call(L, 0, 1);
  lua_setglobal(L, "lzip");
  const char* code = R"(
    local path, piece = ...
    local zip = lzip.open(path)
    local total = 0
    for i = 1, zip:GetNumFiles() do
      local f = zip:OpenFile(i)
      if piece == 0 then
        total = total + #f:Read("*a")
      else
        repeat
          local s = f:Read(piece)
          total = total + #s
        until s == ""
      end
    end
    zip:Close()
    return total
  )";
  if (luaL_loadstring(L, code) != 0) return lua_error(L);
  lua_pushstring(L, job->path);
  lua_pushinteger(L, job->piece);
  lua_call(L, 2, 1);
  if (lua_tonumber(L, -1) != static_cast<double>(kEntries) * kEntrySize) {
    return luaL_error(L, "short read");
  }
  return 0;
}

double lua_read_all(const std::string& path, int piece) {
  auto state = ostrafel::lua::State::open();
  if (!state) std::abort();
  return seconds_of([&] {
    Job job{path.c_str(), piece};
    auto r = ostrafel::lua::protect(state->get(), run_chunk, &job);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
  });
}

double tool_seconds(const std::string& command) {
  return seconds_of([&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

void compare(benchmark::State& state, const std::string& path, const std::string& reference) {
  const int piece = static_cast<int>(state.range(0));
  lua_read_all(path, piece);  // warm the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += tool_seconds(reference);
    double t = lua_read_all(path, piece);
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["lzip_s"] = ours / state.iterations();
  state.counters["reference_s"] = theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
  state.SetBytesProcessed(state.iterations() * kEntries * static_cast<std::int64_t>(kEntrySize));
}

void BM_DeflatedVsUnzip(benchmark::State& state) {
  const std::string& path = fixture().deflated;
  compare(state, path, "unzip -p '" + path + "' > /dev/null");
}

void BM_StoredVsCat(benchmark::State& state) {
  const std::string& path = fixture().stored;
  compare(state, path, "cat '" + path + "' > /dev/null");
}

// The argument is the piece size of the reads, 0 for whole entries.
BENCHMARK(BM_DeflatedVsUnzip)
    ->Arg(65536)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_StoredVsCat)
    ->Arg(65536)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
