// Reading every entry of a 100 MB archive through lzip from Lua, against the same work done in
// C++ in the same process: for deflated entries zlib's inflate plus the CRC-32 of the output,
// for stored ones pread plus the same CRC-32 (goals: at most 1.1x and 1.3x). Lua asks for 64 KiB
// pieces, the reference reads 64 KiB pieces; how lzip reads the file is its own affair. The
// whole-entry form, Read("*a"), is measured against the same references: a
// whole 5 MB entry becomes one fresh LuaJIT string whose pages are new to the process, and those
// page faults can cost more than the read itself on a virtual machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "kvx/modules/luazip/lzip.hpp"
#include "kvx/modules/luazip/zip_reader.hpp"
#include "lua/binding.hpp"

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

struct EntrySpan {
  std::uint64_t offset = 0, compressed = 0, size = 0;
  std::uint32_t crc = 0;
};

// Where each entry's data starts, from the directory and the local headers (not timed).
std::vector<EntrySpan> entry_spans(const std::string& path) {
  auto file = ostrafel::zip::ArchiveFile::open(path);
  if (!file) std::abort();
  auto archive = ostrafel::zip::read_central_directory(*file);
  if (!archive) std::abort();
  std::vector<EntrySpan> spans;
  for (const auto& e : archive->entries) {
    std::array<std::byte, 30> lfh;
    if (!archive->file->read_exact_at(e.local_header_offset, lfh)) std::abort();
    auto le16 = [&](int at) { return std::uint64_t(lfh[at]) | std::uint64_t(lfh[at + 1]) << 8; };
    spans.push_back({e.local_header_offset + 30 + le16(26) + le16(28), e.compressed_size,
                     e.uncompressed_size, e.crc32});
  }
  return spans;
}

constexpr std::size_t kPiece = 65536;

// The reference: the same bytes read, inflated where deflated, and checksummed, in plain C++.
double reference_seconds(const std::string& path, const std::vector<EntrySpan>& spans,
                         bool deflated) {
  std::vector<std::uint8_t> in(kPiece), out(kPiece);
  return seconds_of([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (const EntrySpan& e : spans) {
      std::uint32_t crc = 0;
      std::uint64_t pos = e.offset, left = e.compressed, produced = 0;
      if (!deflated) {
        while (left > 0) {
          const ssize_t n = ::pread(fd, in.data(), std::min<std::uint64_t>(kPiece, left), pos);
          if (n <= 0) std::abort();
          crc = libdeflate_crc32(crc, in.data(), std::size_t(n));
          pos += std::uint64_t(n);
          left -= std::uint64_t(n);
          produced += std::uint64_t(n);
        }
      } else {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) std::abort();
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
          if (z.avail_in == 0 && left > 0) {
            const ssize_t n = ::pread(fd, in.data(), std::min<std::uint64_t>(kPiece, left), pos);
            if (n <= 0) std::abort();
            pos += std::uint64_t(n);
            left -= std::uint64_t(n);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
          }
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          rc = inflate(&z, Z_NO_FLUSH);
          if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
          const std::size_t got = out.size() - z.avail_out;
          crc = libdeflate_crc32(crc, out.data(), got);
          produced += got;
        }
        inflateEnd(&z);
      }
      if (crc != e.crc || produced != e.size) std::abort();
    }
    ::close(fd);
  });
}

void compare(benchmark::State& state, const std::string& path, bool deflated) {
  const int piece = static_cast<int>(state.range(0));
  const auto spans = entry_spans(path);
  lua_read_all(path, piece);  // warm the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += reference_seconds(path, spans, deflated);
    double t = lua_read_all(path, piece);
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["lzip_s"] = ours / state.iterations();
  state.counters["reference_s"] = theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
  state.SetBytesProcessed(state.iterations() * kEntries * static_cast<std::int64_t>(kEntrySize));
}

void BM_DeflatedVsZlib(benchmark::State& state) { compare(state, fixture().deflated, true); }

void BM_StoredVsPread(benchmark::State& state) { compare(state, fixture().stored, false); }

// The zip reader alone, in C++ with the same 64 KiB pieces, against the same reference: the rest
// of the Lua figure is making each piece a Lua string.
void BM_StoredReaderVsPread(benchmark::State& state) {
  const std::string& path = fixture().stored;
  const auto spans = entry_spans(path);
  std::vector<std::byte> piece(kPiece);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += reference_seconds(path, spans, false);
    const double t = seconds_of([&] {
      auto file = ostrafel::zip::ArchiveFile::open(path);
      if (!file) std::abort();
      auto archive = ostrafel::zip::read_central_directory(*file);
      if (!archive) std::abort();
      for (std::size_t i = 0; i < archive->entries.size(); ++i) {
        auto reader = ostrafel::zip::open_entry(*archive, i);
        if (!reader) std::abort();
        for (;;) {
          auto n = reader->read(piece);
          if (!n) std::abort();
          if (*n == 0) break;
        }
      }
    });
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = ours / theirs;
}

// What any Lua reader pays on top of the reference: its pread and CRC-32 into one reused 64 KiB
// buffer, then each piece copied into a fresh Lua string (LuaJIT makes strings only by copying),
// from a bare C function that Lua calls per piece as it calls Read.
int floor_piece(lua_State* L) {
  static std::vector<std::uint8_t> buffer(kPiece);
  const int fd = static_cast<int>(lua_tonumber(L, 1));
  const auto pos = static_cast<off_t>(lua_tonumber(L, 2));
  const auto want = static_cast<std::size_t>(lua_tonumber(L, 3));
  const ssize_t n = want == 0 ? 0 : ::pread(fd, buffer.data(), want, pos);
  if (n < 0) return luaL_error(L, "pread failed");
  const auto crc = static_cast<std::uint32_t>(lua_tonumber(L, 4));
  lua_pushnumber(L, libdeflate_crc32(crc, buffer.data(), std::size_t(n)));
  lua_pushlstring(L, reinterpret_cast<const char*>(buffer.data()), std::size_t(n));
  return 2;
}

struct FloorJob {
  const std::vector<EntrySpan>* spans;
  int fd;
};

int run_floor(lua_State* L) {
  auto* job = static_cast<const FloorJob*>(lua_touserdata(L, 1));
  const char* code = R"(
    local read, fd, spans = ...
    local total = 0
    for i = 1, #spans do
      local pos, left, crc = spans[i][1], spans[i][2], 0
      repeat
        local s
        crc, s = read(fd, pos, left < 65536 and left or 65536, crc)
        pos, left, total = pos + #s, left - #s, total + #s
      until s == ""
      if crc ~= spans[i][3] then error("crc") end
    end
    return total
  )";
  if (luaL_loadstring(L, code) != 0) return lua_error(L);
  lua_pushcfunction(L, floor_piece);
  lua_pushnumber(L, job->fd);
  lua_newtable(L);
  for (std::size_t i = 0; i < job->spans->size(); ++i) {
    const EntrySpan& e = (*job->spans)[i];
    lua_newtable(L);
    lua_pushnumber(L, double(e.offset));
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, double(e.size));
    lua_rawseti(L, -2, 2);
    lua_pushnumber(L, double(e.crc));
    lua_rawseti(L, -2, 3);
    lua_rawseti(L, -2, int(i + 1));
  }
  lua_call(L, 3, 1);
  if (lua_tonumber(L, -1) != static_cast<double>(kEntries) * kEntrySize) {
    return luaL_error(L, "short read");
  }
  return 0;
}

void BM_StoredCopyFloorVsPread(benchmark::State& state) {
  const std::string& path = fixture().stored;
  const auto spans = entry_spans(path);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += reference_seconds(path, spans, false);
    auto lua_state = ostrafel::lua::State::open();
    if (!lua_state) std::abort();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    FloorJob job{&spans, fd};
    const double t = seconds_of([&] {
      if (!ostrafel::lua::protect(lua_state->get(), run_floor, &job)) std::abort();
    });
    ::close(fd);
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = ours / theirs;
}

// The argument is the piece size of the reads, 0 for whole entries.
BENCHMARK(BM_DeflatedVsZlib)
    ->Arg(65536)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_StoredVsPread)
    ->Arg(65536)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK(BM_StoredReaderVsPread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StoredCopyFloorVsPread)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
