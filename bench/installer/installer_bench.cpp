// Downloading and unpacking a 50 MB release archive from a local HTTPS server, against
// `curl -o` of the same archive followed by `tar -xzf` in the same run; and the peak memory of
// that install above the idle process (the body is streamed, never held).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "installer/installer.hpp"
#include "installer/repo_fixture.hpp"

namespace {

using namespace ostrafel::installer;
using namespace ostrafel::installer::testing;

constexpr const char* kRepo = "KelvaneCommunity/Kelvane";
constexpr const char* kTag = "v2.0.0";

struct World {
  RepoServer server;
  fs::path work = make_temp_dir("ostrafel-install-bench");
  std::string url;
  std::size_t archive_size = 0;

  World() {
    setenv("no_proxy", "127.0.0.1", 1);
    // 200 files of 256 KiB, noise that gzip cannot shrink: about 50 MB of archive.
    std::vector<ArchiveEntry> entries{
        {"Kelvane-2.0.0/manifest.xml", "<Version number=\"2.0.0\" />"}};
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200; ++i) {
      std::string data(256 * 1024, '\0');
      for (std::size_t j = 0; j < data.size(); j += 8) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        std::memcpy(data.data() + j, &s, 8);
      }
      entries.push_back(
          {"Kelvane-2.0.0/src/Modules/m" + std::to_string(i) + ".lua", std::move(data)});
    }
    std::string archive = make_tar_gz(entries);
    archive_size = archive.size();
    server.put(std::string(kRepo) + "/archive/refs/tags/" + kTag + ".tar.gz", archive);
    url = server.base() + "/" + kRepo + "/archive/refs/tags/" + kTag + ".tar.gz";
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  Fetcher fetcher() const {
    InstallerSettings settings;
    settings.host = {server.base(), server.base()};
    settings.ca_file = server.cert();
    return std::move(*make_fetcher(settings, Pacing::real(), work));
  }
};

World& world() {
  static World w;
  return w;
}

bool install_once(const Fetcher& f, const fs::path& dir) {
  auto [sender, receiver] = ostrafel::make_channel<InstallerMessage>();
  auto folder = InstallFolder::open(dir);
  return folder &&
         download_release_archive(f, kRepo, kTag, *folder, release_items(), 0, sender).has_value();
}

void BM_InstallerDownloadAndUnpack(benchmark::State& state) {
  World& w = world();
  if (!w.server.running()) return state.SkipWithError("no server");
  Fetcher f = w.fetcher();
  const fs::path dir = w.work / "ours";
  for (auto _ : state) {
    if (!install_once(f, dir)) return state.SkipWithError("install failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.archive_size));
}
BENCHMARK(BM_InstallerDownloadAndUnpack)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CurlThenTar(benchmark::State& state) {
  World& w = world();
  if (!w.server.running()) return state.SkipWithError("no server");
  const fs::path dir = w.work / "reference";
  const std::string command = "curl -s --cacert '" + w.server.cert().string() + "' -o '" +
                              (w.work / "a.tar.gz").string() + "' '" + w.url + "' && mkdir -p '" +
                              dir.string() + "' && tar -xzf '" + (w.work / "a.tar.gz").string() +
                              "' -C '" + dir.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl or tar failed");
    state.PauseTiming();
    fs::remove_all(dir);
    fs::remove(w.work / "a.tar.gz");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.archive_size));
}
BENCHMARK(BM_CurlThenTar)->Unit(benchmark::kMillisecond)->Iterations(5);

// Writing 2,000 files of 4 KiB into the install folder and getting them onto the disk before the
// version file: one flush of the file system (what the installer does) against an fsync of each
// file as it is closed. The figure includes whatever else the machine has written meanwhile.
void BM_WriteTwoThousandFilesThenFlush(benchmark::State& state) {
  const bool each = state.range(0) != 0;
  const fs::path dir = world().work / "flush";
  const std::string data(4096, 'x');
  for (auto _ : state) {
    auto folder = InstallFolder::open(dir);
    if (!folder) return state.SkipWithError("cannot open the folder");
    for (int i = 0; i < 2000; ++i) {
      auto fd = folder->create("Modules/m" + std::to_string(i) + ".lua");
      if (!fd || !write_all(fd->get(), data)) return state.SkipWithError("write failed");
      if (each && ::fsync(fd->get()) != 0) return state.SkipWithError("fsync failed");
    }
    if (!each && !folder->flush()) return state.SkipWithError("syncfs failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetLabel(each ? "fsync of each file" : "syncfs once");
}
BENCHMARK(BM_WriteTwoThousandFilesThenFlush)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// In a child process, so the high-water mark belongs to this install alone.
void BM_InstallerPeakMemoryAboveIdle(benchmark::State& state) {
  World& w = world();
  if (!w.server.running()) return state.SkipWithError("no server");
  double above_mib = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      Fetcher f = w.fetcher();
      long idle = status_kib("VmRSS:");
      bool ok = install_once(f, w.work / "memory");
      long peak = status_kib("VmHWM:");
      long above = ok ? peak - idle : -1;
      (void)!write(fds[1], &above, sizeof above);
      _exit(0);
    }
    close(fds[1]);
    long above = -1;
    (void)!read(fds[0], &above, sizeof above);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (above < 0) return state.SkipWithError("install failed");
    above_mib = static_cast<double>(above) / 1024.0;
    fs::remove_all(w.work / "memory");
  }
  state.counters["peak_above_idle_MiB"] = above_mib;
}
BENCHMARK(BM_InstallerPeakMemoryAboveIdle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
