// The install procedure against a real HTTPS repository host on 127.0.0.1 (certificate made by
// the test, trusted through the CA setting), serving raw files and tag archives built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "installer/installer.hpp"
#include "installer/repo_fixture.hpp"
#include "support/time_limit.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::installer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kManifest = "dorrin/ostrafel-manifest/main/Compatibility_kvx1.lua";
const std::string kArchive = "KelvaneCommunity/Kelvane/archive/refs/tags/v2.0.0.tar.gz";

const char* kManifestXml =
    "<?xml version=\"1.0\"?>\r\n<Version number=\"2.0.0\" />\r\n<Source part=\"program\" />\r\n"
    "<File name=\"UpdateCheck.lua\" part=\"program\" sha1=\"0123abcd\" />\r\n"
    "<File name=\"Launch.lua\" part=\"program\" sha1=\"99ff\" />\r\n<Version extra=\"1\" />";

std::string release_archive(std::string_view manifest_xml = kManifestXml) {
  using T = ArchiveEntry::Type;
  return make_tar_gz({
      {"pax_global_header", "comment=x\n"},
      {"Kelvane-2.0.0/", "", T::Dir},
      {"Kelvane-2.0.0/manifest.xml", std::string(manifest_xml)},
      {"Kelvane-2.0.0/help.txt", "help"},
      {"Kelvane-2.0.0/changelog.txt", "changes"},
      {"Kelvane-2.0.0/LICENSE.md", "license"},
      {"Kelvane-2.0.0/README.md", "readme"},
      {"Kelvane-2.0.0/src/", "", T::Dir},
      {"Kelvane-2.0.0/src/Launch.lua", "-- launch"},
      {"Kelvane-2.0.0/src/UpdateCheck.lua", "-- old update check"},
      {"Kelvane-2.0.0/src/Modules/X.lua", "-- x"},
      {"Kelvane-2.0.0/src/../../outside.txt", "escaped"},
      {"Kelvane-2.0.0/src/link.lua", "", T::Symlink, "/etc/passwd"},
      {"Kelvane-2.0.0/runtime/lua/a.lua", "-- a"},
      {"Kelvane-2.0.0/runtime/other.txt", "other"},
  });
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << "the test server did not start";
    work = make_temp_dir("ostrafel-install");
    dir = work / "Ostrafel1";
    temp = work / "tmp";
    fs::create_directories(temp);
    server.put(kManifest, "{ ['2.0.0'] = '0.1.0', ['2.1.0'] = '0.4.0', ['1.9.9'] = '0.0.1' }");
    server.put(kArchive, release_archive());
    server.put("dorrin/ostrafel-manifest/main/UpdateCheck.lua", "-- new update check");
    server.put("dorrin/ostrafel-manifest/main/UpdateCheck.lua.sha1", "  abc123  def\n");
    settings.host = {server.base(), server.base()};
    settings.ca_file = server.cert();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  Result<> install_reporting(const InstallerSettings& s, ProgressSender& sender,
                             WriteCheckpoint checkpoint = {}) {
    Pacing pacing{[this](std::chrono::seconds d) { sleeps.push_back(d); },
                  [this] { return clock ? clock() : std::chrono::steady_clock::now(); }};
    auto fetcher = make_fetcher(s, pacing, temp);
    if (!fetcher) return std::unexpected(fetcher.error());
    fetcher->bounds = bounds;
    fetcher->checkpoint = std::move(checkpoint);
    return run_installer(dir, args::GameEdition::Vrx1, sender, *fetcher);
  }
  Result<> install(InstallerSettings s, WriteCheckpoint checkpoint = {}) {
    auto [sender, receiver] = make_channel<InstallerMessage>();
    auto r = install_reporting(s, sender, std::move(checkpoint));
    while (auto m = receiver.try_recv())
      if (auto* p = std::get_if<InstallerMessage::Progress>(&m->kind)) texts.push_back(p->text);
    return r;
  }
  Result<> install() { return install(settings); }

  // An installation in a child process; its exit status (0 installed, 1 failed) or the signal
  // that ended it, negated. A child that has not ended within test::hang_limit is killed and
  // reported (kHung), rather than holding the test until CTest ends it.
  static constexpr int kHung = std::numeric_limits<int>::min();
  int install_in_child(WriteCheckpoint checkpoint, std::function<void()> prepare = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (prepare) prepare();
      _exit(install(settings, std::move(checkpoint)) ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + test::hang_limit(120s);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the installation in a child process did not end";
        return kHung;
      }
      std::this_thread::sleep_for(10ms);
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }

  // Every file and link of the install folder, with its content or target.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = fs::relative(e.path(), dir).string();
      if (e.is_symlink())
        out[name] = "-> " + fs::read_symlink(e.path()).string();
      else if (!e.is_directory())
        out[name] = read_file(e.path());
    }
    return out;
  }
  long archive_requests() const {
    auto req = server.requests();
    return std::count(req.begin(), req.end(), "/" + kArchive);
  }
  static bool eventually(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + test::hang_limit(60s);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return false;
  }
  // Whether the receiver gets the progress text (within a generous deadline).
  static bool receives(ProgressReceiver& receiver, const std::string& text) {
    return eventually([&] {
      while (auto m = receiver.try_recv())
        if (auto* p = std::get_if<InstallerMessage::Progress>(&m->kind); p && p->text == text)
          return true;
      return false;
    });
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t count(const std::string& text) const {
    return std::count(texts.begin(), texts.end(), text);
  }

  // An installation in a child process, watched from here: killed past the deadline or once its
  // resident memory passes the ceiling, so that a runaway fails the test instead of the machine.
  struct Contained {
    bool ended_by_itself = false;
    std::string outcome;  // "installed", or the error message
    long peak_kib = 0;    // the child's high-water mark
  };
  Contained install_contained(std::chrono::seconds deadline, long ceiling_kib) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto r = install();
      std::string text = r ? "installed" : r.error().message();
      (void)!write(fds[1], text.data(), text.size());
      close(fds[1]);
      // A while longer, so that whatever the installation left running shows in the peak.
      std::this_thread::sleep_for(1s);
      _exit(0);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    Contained c;
    auto drain = [&] {
      char buf[4096];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        c.outcome.append(buf, std::size_t(n));
    };
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    while (true) {
      int status = 0;
      rusage usage{};
      if (wait4(pid, &status, WNOHANG, &usage) == pid) {
        c.ended_by_itself = !killed && WIFEXITED(status);
        c.peak_kib = usage.ru_maxrss;
        break;
      }
      drain();
      if (!killed && (std::chrono::steady_clock::now() - start > test::hang_limit(deadline) ||
                      resident_kib(pid) > ceiling_kib)) {
        kill(pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    drain();
    close(fds[0]);
    return c;
  }
  static long resident_kib(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
  }
  // Nothing of ours under the temporary folder: no private folder, no archive.
  std::vector<std::string> temp_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp))
      out.push_back(fs::relative(e.path(), temp).string());
    return out;
  }

  RepoServer server;
  fs::path work, dir, temp;
  InstallerSettings settings;
  Bounds bounds;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> texts;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

TEST_F(InstallTest, FirstInstallLeavesExactlyTheInstalledFolder) {
  log::Capture capture;
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(files(), (std::vector<std::string>{"LICENSE.md", "Launch.lua", "Modules/X.lua",
                                               "UpdateCheck.lua", "changelog.txt", "help.txt",
                                               "lua/a.lua", "manifest.xml", "ostrafel.version"}));
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
  EXPECT_EQ(read_file(dir / "UpdateCheck.lua"), "-- new update check");
  EXPECT_EQ(read_file(dir / "Launch.lua"), "-- launch");
  EXPECT_EQ(read_file(dir / "lua/a.lua"), "-- a");
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(dir / "link.lua")));  // neither a link nor an empty file
  EXPECT_FALSE(fs::exists(work / "outside.txt"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "outside.txt"));
  EXPECT_EQ(
      read_file(dir / "manifest.xml"),
      "<?xml version=\"1.0\"?>\n<Version branch=\"master\" platform=\"win32\" number=\"2.0.0\" />\n"
      "<Source part=\"program\" />\n"
      "<File name=\"UpdateCheck.lua\" part=\"program\" sha1=\"abc123\" />\n"
      "<File name=\"Launch.lua\" part=\"program\" sha1=\"99ff\" />\n<Version extra=\"1\" />\n");
  EXPECT_TRUE(fs::is_empty(temp)) << "the temporary archive and its folder are gone";
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "Fetching compatibility info...");
  EXPECT_EQ(count("Downloading assets..."), 1u);
  EXPECT_EQ(texts[texts.size() - 2], "Downloading assets... (100%)");
  EXPECT_EQ(texts.back(), "Finalizing installation...");
  auto info = capture.messages(log::Level::Info, log::target::installer);
  EXPECT_NE(std::find(info.begin(), info.end(), "Using Kvx version: 2.0.0"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Installation complete."), info.end());
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::installer),
            std::vector<std::string>{
                "Skipped archive entry Kelvane-2.0.0/src/link.lua: a symbolic link"});

  // The second start downloads nothing.
  auto before = server.requests().size();
  ASSERT_TRUE(install());
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(InstallTest, OlderVersionFileIsRewrittenWithoutNetwork) {
  for (const char* old : {"0.3.6", "0.3.7\n"}) {
    fs::create_directories(dir);
    write_file(dir / "ostrafel.version", old);
    log::Capture capture;
    ASSERT_TRUE(install());
    EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
    EXPECT_EQ(files(), std::vector<std::string>{"ostrafel.version"});
    auto info = capture.messages(log::Level::Info, log::target::installer);
    EXPECT_EQ(info, std::vector<std::string>{std::string("Version changed: ") + old + " -> 0.3.7"});
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallTest, NewestCompatibleReleaseIsFetched) {
  server.put(kManifest, "return { ['2.0.0'] = '0.1.0', ['2.5.0'] = '0.3.7', ['3.0.0'] = '0.3.8' }");
  server.put("KelvaneCommunity/Kelvane/archive/refs/tags/v2.5.0.tar.gz",
             make_tar_gz({{"Kelvane-2.5.0/manifest.xml", "<Version number=\"2.5.0\" />"},
                          {"Kelvane-2.5.0/src/Launch.lua", "-- 2.5"}}));
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(read_file(dir / "Launch.lua"), "-- 2.5");
  auto req = server.requests();
  EXPECT_NE(std::find(req.begin(), req.end(),
                      "/KelvaneCommunity/Kelvane/archive/refs/tags/v2.5.0.tar.gz"),
            req.end());
  EXPECT_EQ(std::find(req.begin(), req.end(), "/" + kArchive), req.end());
}

TEST_F(InstallTest, DroppedConnectionsAreRetriedWithGrowingWaits) {
  server.plan(kArchive, {"drop", "drop", "drop"});
  log::Capture capture;
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 15s}));
  auto warnings = capture.messages(log::Level::Warn, log::target::download);
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(warnings[i].starts_with("Network error on attempt " + std::to_string(i) + ": "))
        << warnings[i];
    EXPECT_TRUE(warnings[i].ends_with(". Retrying in " + std::to_string(5 * (i + 1)) + "s"))
        << warnings[i];
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(count("Retrying... (Attempt " + std::to_string(i) + ")"), 1u);
  EXPECT_EQ(count("Retrying... (Attempt 4)"), 0u);
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
}

TEST_F(InstallTest, SixDroppedConnectionsGiveTheLastNetworkError) {
  server.plan(kArchive, {"drop", "drop", "drop", "drop", "drop", "drop", "drop"});
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Network error: ")) << r.error().message();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 15s, 20s, 25s}));
  auto req = server.requests();
  EXPECT_EQ(std::count(req.begin(), req.end(), "/" + kArchive), 6);
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
}

TEST_F(InstallTest, RateLimitIsWaitedOutAndCapped) {
  server.plan(kArchive, {"status 429 retry-after 1", "status 429 retry-after 99999", "status 429"});
  log::Capture capture;
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{1s, 300s, 60s}));
  auto warnings = capture.messages(log::Level::Warn, log::target::download);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Rate limited \u2013 sleeping 1s (attempt 0)");
  EXPECT_EQ(warnings[1], "Rate limited \u2013 sleeping 300s (attempt 1)");
}

TEST_F(InstallTest, RateLimitBeyondTheRetriesIsTheError) {
  server.plan(kArchive, std::vector<std::string>(6, "status 429 retry-after 7"));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Rate limited \u2013 retry after 7s");
}

TEST_F(InstallTest, MissingArchiveIsAnHttpError) {
  server.remove(kArchive);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP error 404: " + server.base() + "/" + kArchive);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
  EXPECT_EQ(temp_left(), std::vector<std::string>{});
}

TEST_F(InstallTest, TruncatedArchiveLeavesNoVersionFileAndTheNextStartInstalls) {
  server.plan(kArchive, {"truncate"});
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
  EXPECT_EQ(temp_left(), std::vector<std::string>{})
      << "the partial archive and its folder are gone";
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
}

TEST_F(InstallTest, UnpackingFailureLeavesNothingInTheTemporaryFolder) {
  std::string archive = release_archive();
  archive.resize(archive.size() / 2);  // a whole answer, but a broken gzip stream
  server.put(kArchive, archive);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
  EXPECT_EQ(temp_left(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
}

// The bound counts what arrives, whatever was announced, and an announced length beyond it fails
// before the body is read (the announced row's body is the real, short archive).
TEST_F(InstallTest, ArchiveBeyondTheBoundFailsAndLeavesNothing) {
  bounds.archive_bytes = 8 * 1024 * 1024;
  // Four times the bound stands for a body without end, and keeps a broken bound off the disk.
  for (const char* plan : {"flood 33554432", "length 8388609", "length 1099511627776"}) {
    SCOPED_TRACE(plan);
    server.plan(kArchive, {plan});
    // While the body streams, the archive sits in a folder only this user can enter.
    std::optional<Result<>> r;
    std::atomic<bool> done = false;
    std::thread installer([&] {
      r = install();
      done = true;
    });
    std::optional<fs::perms> folder_perms;
    std::vector<std::string> seen;
    while (!done) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(temp, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() == 0) {
          // The folder may go between listing and looking: its status then knows no permissions.
          auto status = fs::status(it->path(), ec);
          if (!ec) folder_perms = status.permissions();
        } else if (std::find(seen.begin(), seen.end(), it->path().filename().string()) ==
                   seen.end())
          seen.push_back(it->path().filename().string());
      }
      std::this_thread::sleep_for(1ms);
    }
    installer.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "Network error: release archive too large");
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
    if (std::string_view(plan).starts_with("flood")) {
      ASSERT_TRUE(folder_perms);
      EXPECT_EQ(*folder_perms & fs::perms::all, fs::perms::owner_all);
      // The archive, and the lock its download holds (made under another name, then renamed).
      EXPECT_NE(std::find(seen.begin(), seen.end(), "gh-KelvaneCommunity-Kelvane-v2.0.0.tar.gz"),
                seen.end());
      for (const auto& name : seen)
        EXPECT_TRUE(name == "gh-KelvaneCommunity-Kelvane-v2.0.0.tar.gz" ||
                    name.starts_with("installer.lock"))
            << name;
    }
  }
  // At the bound exactly, the download goes on (the archive is smaller; its length is announced).
  bounds.archive_bytes = release_archive().size();
  ASSERT_TRUE(install()) << install().error().message();
}

// A link, device or FIFO entry of the launch script's name after the real one: skipped with a
// warning, so the real script stays whole and nothing links out of the folder.
TEST_F(InstallTest, EntriesThatAreNoFilesNeverReplaceOne) {
  using T = ArchiveEntry::Type;
  const std::pair<T, const char*> kinds[] = {{T::Hardlink, "a hard link"},
                                             {T::Symlink, "a symbolic link"},
                                             {T::Fifo, "a FIFO"},
                                             {T::CharDevice, "a character device"}};
  for (const auto& [type, kind] : kinds) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir);
    server.put(
        kArchive,
        make_tar_gz({{"Kelvane-2.0.0/manifest.xml", kManifestXml},
                     {"Kelvane-2.0.0/src/Launch.lua", "-- launch"},
                     {"Kelvane-2.0.0/src/Other.lua", "-- other"},
                     {"Kelvane-2.0.0/src/Launch.lua", "", type, "Kelvane-2.0.0/src/Other.lua"}}));
    log::Capture capture;
    ASSERT_TRUE(install()) << install().error().message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "Launch.lua")));
    EXPECT_EQ(read_file(dir / "Launch.lua"), "-- launch");
    EXPECT_EQ(capture.messages(log::Level::Warn, log::target::installer),
              std::vector<std::string>{
                  std::string("Skipped archive entry Kelvane-2.0.0/src/Launch.lua: ") + kind});
  }
}

// Manifests that no count hook stops: finalisers (run with hooks off, at the latest when the
// state closes) and one C call that backtracks for ever. Each fails on its own within seconds,
// the installing process staying under 1 GiB.
TEST_F(InstallTest, ManifestsBeyondTheHooksFailWithinTheirBounds) {
  bounds.manifest_time = 2s;
  const std::pair<const char*, const char*> manifests[] = {
      {"local p = newproxy(true) getmetatable(p).__gc = function() while true do end end KEEP = p "
       "return { ['2.0.0'] = '0.1.0' }",
       nullptr},
      {"local p = newproxy(true) getmetatable(p).__gc = function() local t = {} "
       "while true do t[#t + 1] = string.rep('x', 1e6) .. #t end end KEEP = p return { ['2.0.0'] = "
       "'0.1.0' }",
       nullptr},
      {"string.find(string.rep('a', 1e5), '.-.-.-b') return { ['2.0.0'] = '0.1.0' }",
       "the manifest ran too long"},
  };
  for (const auto& [manifest, message] : manifests) {
    SCOPED_TRACE(manifest);
    server.put(kManifest, manifest);
    auto c = install_contained(60s, 1024 * 1024);
    EXPECT_TRUE(c.ended_by_itself);
    EXPECT_LT(c.peak_kib, 1024 * 1024);
    EXPECT_NE(c.outcome, "installed");
    if (message) {
      EXPECT_EQ(c.outcome, message);
    }
  }
  auto req = server.requests();
  EXPECT_EQ(std::find(req.begin(), req.end(), "/" + kArchive), req.end());
}

TEST_F(InstallTest, ProgressIsThrottledByTheClock) {
  std::string big(3 * 1024 * 1024, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // noise, which gzip cannot shrink
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string archive = make_tar_gz(
      {{"Kelvane-2.0.0/manifest.xml", kManifestXml}, {"Kelvane-2.0.0/src/big.bin", big}});
  server.put(kArchive, archive);
  const auto reads_at_least = static_cast<long>((archive.size() + 512 * 1024 - 1) / (512 * 1024));
  ASSERT_GE(reads_at_least, 2);
  auto percent_reports = [&] {
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("Downloading assets... (") && t.ends_with("%)");
    });
  };
  // A clock that stands still: only the report at the end.
  const auto frozen = std::chrono::steady_clock::now();
  clock = [frozen] { return frozen; };
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(percent_reports(), 1);
  EXPECT_EQ(count("Downloading assets... (100%)"), 1u);
  // A clock that jumps a second per look: a report after every read, the last one at 100%.
  fs::remove(dir / "ostrafel.version");
  texts.clear();
  auto t = frozen;
  clock = [t]() mutable { return t += std::chrono::seconds(1); };
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_GE(percent_reports(), reads_at_least + 1);  // every read of at most 512 KiB, plus the end
  EXPECT_EQ(texts[texts.size() - 2], "Downloading assets... (100%)");
}

TEST_F(InstallTest, UnknownLengthReportsBytes) {
  server.plan(kArchive, {"nolength"});
  // A clock that stands still: a slow last read cannot add a report of the full count.
  const auto frozen = std::chrono::steady_clock::now();
  clock = [frozen] { return frozen; };
  ASSERT_TRUE(install()) << install().error().message();
  auto size = release_archive().size();
  EXPECT_EQ(count("Downloading assets... (" + format_byte_size(size) + ")"), 1u);
}

TEST_F(InstallTest, LinkPlantedInTheInstallFolderIsNotFollowed) {
  fs::create_directories(dir);
  fs::create_directories(work / "elsewhere");
  fs::create_directory_symlink(work / "elsewhere", dir / "Modules");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
}

TEST_F(InstallTest, HostileManifestsAreRefusedQuickly) {
  const char* manifests[] = {"os.execute('touch /tmp/ostrafel-manifest-ran') return {}",
                             "return io.open('/etc/passwd')", "while true do end",
                             "local s = 'x' while true do s = s .. s end"};
  for (const char* m : manifests) {
    server.put(kManifest, m);
    auto start = std::chrono::steady_clock::now();
    auto r = install();
    EXPECT_FALSE(r) << m;
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::hang_limit(60s))
        << m;  // a hang would be caught by the budget
  }
  EXPECT_FALSE(fs::exists("/tmp/ostrafel-manifest-ran"));
  auto req = server.requests();
  EXPECT_EQ(std::find(req.begin(), req.end(), "/" + kArchive), req.end());
}

TEST_F(InstallTest, CertificateNotTrustedIsANetworkError) {
  fs::path other_cert = work / "other.pem", other_key = work / "other.key";
  ASSERT_TRUE(make_certificate(other_cert, other_key));
  InstallerSettings s = settings;
  s.ca_file = other_cert;
  auto r = install(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Network error: ")) << r.error().message();
  s.ca_file.reset();
  r = install(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Network error: ")) << r.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallTest, PlainHttpBasesAreRefusedBeforeAnyRequest) {
  InstallerSettings s = settings;
  s.host.raw_base = "http://127.0.0.1:1";
  auto r = install(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "OSTRAFEL_REPO_RAW_BASE must be an https:// address, not \"http://127.0.0.1:1\"");
  s = settings;
  s.host.archive_base = "HTTP://127.0.0.1:1";
  r = install(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("OSTRAFEL_REPO_ARCHIVE_BASE must be an https:// address"),
            std::string::npos);
  s = settings;
  s.ca_file = work / "missing.pem";
  r = install(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot read OSTRAFEL_CA_FILE"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallTest, RawTextsAreCapped) {
  server.put(kManifest, std::string(16 * 1024 * 1024 + 1, ' '));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Network error: HTTP response too large");
  server.plan(kManifest, {"nolength"});
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Network error: HTTP response too large");
}

TEST_F(InstallTest, EmptyChecksumFileFailsWithoutVersionFile) {
  server.put("dorrin/ostrafel-manifest/main/UpdateCheck.lua.sha1", " \n \n");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid checksum file format");
  EXPECT_TRUE(fs::exists(dir / "UpdateCheck.lua"));
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
}

// Whether the file is a well-formed XML document, as expat (through Python) reads it.
bool well_formed_xml(const fs::path& file) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, xml.parsers.expat as e; "
      "e.ParserCreate().ParseFile(open(sys.argv[1], \"rb\"))' '" +
      file.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The names whose content differs between the trees, so that a failure shows no huge file.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, content] : a)
    if (auto it = b.find(name); it == b.end() || it->second != content) out.push_back(name);
  for (const auto& [name, content] : b)
    if (!a.contains(name)) out.push_back(name);
  return out;
}

// What hosts and networks send in place of the files beside the archive: encodings nobody asked
// for, a portal's page, a body without end. Each ends in the release's tree or a clear failure
// without a version file, manifest.xml stays well-formed XML whenever it exists, and after a
// failure the next good start gives the release's tree. The archive labelled gzip-encoded is
// the gzip file itself.
TEST_F(InstallTest, FilesBesideTheArchiveAreTakenAsTheirOwnBytes) {
  const char* document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Release>\r\n<Version number=\"2.0.0\" />\r\n"
      "<File name=\"UpdateCheck.lua\" part=\"program\" sha1=\"0123abcd\" />\r\n"
      "<File name=\"UpdateCheck.lua\" part=\"runtime\" sha1=\"0123abcd\" />\r\n</Release>\r\n";
  server.put(kArchive, release_archive(document));
  const std::string update = "dorrin/ostrafel-manifest/main/UpdateCheck.lua";
  const std::string sha1 = update + ".sha1";
  // Large enough that libcurl decodes it in many pieces.
  std::string script = "-- new update check\n";
  for (int i = 0; script.size() < 1024 * 1024; ++i)
    script += "local v" + std::to_string(i) + " = 1\n";
  server.put(update, script);
  ASSERT_TRUE(install()) << install().error().message();
  const auto reference = tree();
  ASSERT_TRUE(well_formed_xml(dir / "manifest.xml"));
  ASSERT_NE(reference.at("manifest.xml").find("sha1=\"abc123\""), std::string::npos);

  const std::string portal =
      "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
      "<body><form action=\"/login\">Wi-Fi &amp; more</form></body></html>\n";
  const char* invalid = "Invalid checksum file format";
  const char* too_large = "Network error: HTTP response too large";
  const struct {
    const char* what;
    std::string path;
    std::vector<std::string> plan;
    std::optional<std::string> body;  // in place of the file, for that start
    const char* error;                // what the failure's message says; none: installed
  } cases[] = {
      {"UpdateCheck.lua gzip-encoded", update, {"encode gzip"}, {}, nullptr},
      {"UpdateCheck.lua deflate-encoded", update, {"encode deflate"}, {}, nullptr},
      {"its checksum gzip-encoded", sha1, {"encode gzip"}, {}, nullptr},
      {"the compatibility manifest gzip-encoded", kManifest, {"encode gzip"}, {}, nullptr},
      {"the archive labelled gzip-encoded", kArchive, {"label gzip"}, {}, nullptr},
      {"UpdateCheck.lua in an encoding libcurl cannot decode",
       update,
       {"label compress"},
       {},
       "Unrecognized content encoding type"},
      {"UpdateCheck.lua labelled gzip-encoded but not",
       update,
       {"label gzip"},
       {},
       "Error while processing content unencoding"},
      {"the checksum as a portal page", sha1, {}, portal, invalid},
      {"the checksum with a control byte", sha1, {}, "abc\x01\n", invalid},
      {"the checksum with a quote", sha1, {}, "abc\"/><x y=\"\n", invalid},
      {"an endless UpdateCheck.lua", update, {"flood 67108864"}, {}, too_large},
      {"UpdateCheck.lua announced beyond 16 MiB", update, {"length 16777217"}, {}, too_large},
      {"the compatibility manifest as a portal page",
       kManifest,
       {},
       portal,
       "syntax error: Compatibility_kvx1.lua:1: unexpected symbol near '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    const std::string file = read_file(server.root() / "files" / c.path);
    if (c.body) server.put(c.path, *c.body);
    if (!c.plan.empty()) server.plan(c.path, c.plan);
    auto r = install();
    server.put(c.path, file);
    if (fs::exists(dir / "manifest.xml")) {
      EXPECT_TRUE(well_formed_xml(dir / "manifest.xml"));
    }
    if (c.error) {
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      }
      EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
      fs::remove(dir / "ostrafel.version");
      r = install();
    }
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(differences(tree(), reference), std::vector<std::string>{});
  }
}

TEST_F(InstallTest, SettingsComeFromTheEnvironment) {
  setenv("OSTRAFEL_REPO_RAW_BASE", "https://raw.mirror.example/", 1);
  setenv("OSTRAFEL_REPO_ARCHIVE_BASE", "https://archive.mirror.example", 1);
  setenv("OSTRAFEL_CA_FILE", "/ca.pem", 1);
  auto s = InstallerSettings::from_env();
  EXPECT_EQ(s.host.raw_base, "https://raw.mirror.example/");
  EXPECT_EQ(s.host.archive_base, "https://archive.mirror.example");
  EXPECT_EQ(s.ca_file, fs::path("/ca.pem"));
  unsetenv("OSTRAFEL_REPO_RAW_BASE");
  unsetenv("OSTRAFEL_REPO_ARCHIVE_BASE");
  unsetenv("OSTRAFEL_CA_FILE");
  s = InstallerSettings::from_env();
  EXPECT_EQ(s.host.raw_base, "https://raw.githubusercontent.com");
  EXPECT_EQ(s.host.archive_base, "https://github.com");
  EXPECT_FALSE(s.ca_file);
}

const char* kPatchedManifestXml =
    "<?xml version=\"1.0\"?>\n<Version branch=\"master\" platform=\"win32\" number=\"2.0.0\" />\n"
    "<Source part=\"program\" />\n"
    "<File name=\"UpdateCheck.lua\" part=\"program\" sha1=\"abc123\" />\n"
    "<File name=\"Launch.lua\" part=\"program\" sha1=\"99ff\" />\n<Version extra=\"1\" />\n";

// Two starts at once: the second waits its turn with a status of its own, then finds the
// installation done and downloads nothing; the manifest is patched once. A waiter whose screen
// goes (the program closed) stops waiting.
TEST_F(InstallTest, InstallersOfOneFolderTakeTurns) {
  server.plan(kArchive, {"hold go"});
  auto first = make_channel<InstallerMessage>();
  std::optional<Result<>> first_result, second_result, third_result;
  std::thread a([&] { first_result = install_reporting(settings, first.sender); });
  ASSERT_TRUE(eventually([&] { return archive_requests() == 1; }));

  auto second = make_channel<InstallerMessage>();
  std::atomic<bool> second_done = false;
  std::thread b([&] {
    second_result = install_reporting(settings, second.sender);
    second_done = true;
  });
  EXPECT_TRUE(receives(second.receiver, "Waiting for another installation..."));

  {
    auto third = make_channel<InstallerMessage>();
    std::thread c([&] { third_result = install_reporting(settings, third.sender); });
    EXPECT_TRUE(receives(third.receiver, "Waiting for another installation..."));
    { auto gone = std::move(third.receiver); }
    c.join();
    EXPECT_TRUE(third_result && !*third_result);
    if (third_result && !*third_result)
      EXPECT_EQ(third_result->error().message(), "the installer's screen is gone");
  }

  EXPECT_FALSE(second_done) << "the second start handed over while the first was installing";
  EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
  write_file(server.root() / "go", "");
  a.join();
  b.join();
  ASSERT_TRUE(first_result && *first_result) << first_result->error().message();
  ASSERT_TRUE(second_result && *second_result) << second_result->error().message();
  EXPECT_EQ(archive_requests(), 1);
  EXPECT_EQ(read_file(dir / "manifest.xml"), kPatchedManifestXml);
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
  EXPECT_FALSE(second.receiver.try_recv()) << "the second start did more than wait";
}

// The lock goes with its holder's process: a start killed while installing lets the waiting one
// install.
TEST_F(InstallTest, WaiterInstallsWhenTheHolderIsKilled) {
  server.plan(kArchive, {"hold never"});
  pid_t holder = fork();
  if (holder == 0) _exit(install() ? 0 : 1);
  ASSERT_TRUE(eventually([&] { return archive_requests() == 1; }));
  auto waiter = make_channel<InstallerMessage>();
  std::optional<Result<>> result;
  std::thread b([&] { result = install_reporting(settings, waiter.sender); });
  EXPECT_TRUE(receives(waiter.receiver, "Waiting for another installation..."));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  b.join();
  ASSERT_TRUE(result && *result) << result->error().message();
  EXPECT_EQ(archive_requests(), 2);
  EXPECT_EQ(read_file(dir / "manifest.xml"), kPatchedManifestXml);
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
}

// Killed before any write into the folder or the temporary folder, the next start gives the
// release's tree with its patches, and no temporary folder stays behind.
TEST_F(InstallTest, KilledAtAnyWriteTheNextStartHeals) {
  int writes = 0;
  ASSERT_TRUE(install(settings, [&] { ++writes; }));
  const auto reference = tree();
  EXPECT_EQ(reference.at("manifest.xml"), kPatchedManifestXml);
  ASSERT_GT(writes, 20);
  std::vector<int> points;
  for (int at = 1; at <= writes; at += std::max(1, writes / 6)) points.push_back(at);
  for (int at = std::max(1, writes - 3); at <= writes; ++at) points.push_back(at);
  for (int at : points) {
    SCOPED_TRACE("killed before write " + std::to_string(at) + " of " + std::to_string(writes));
    fs::remove_all(dir);
    int seen = 0;
    EXPECT_EQ(install_in_child([&] {
                if (++seen == at) raise(SIGKILL);
              }),
              -SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
    ASSERT_TRUE(install()) << install().error().message();
    EXPECT_EQ(tree(), reference);
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
  }
}

// A version file appears whole or not at all: a write that fails on the way (here past a file
// size limit) keeps the file that was there, or leaves none, and no copy beside it.
TEST_F(InstallTest, VersionFileIsWrittenWholeOrNotAtAll) {
  auto limit_writes = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  fs::create_directories(dir);
  write_file(dir / "ostrafel.version", "0.3.6");
  EXPECT_EQ(install_in_child({}, limit_writes), 1);
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.6");
  EXPECT_EQ(files(), std::vector<std::string>{"ostrafel.version"});

  // A fresh installation whose last write fails: everything else is there, the version file
  // is not, and the next start installs again.
  fs::remove_all(dir);
  EXPECT_EQ(install_in_child([&] {
              if (fs::exists(dir / ".ostrafel.version.new")) limit_writes();
            }),
            1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ostrafel.version")));
  EXPECT_FALSE(fs::exists(dir / ".ostrafel.version.new"));
  EXPECT_EQ(read_file(dir / "manifest.xml"), kPatchedManifestXml);
  auto before = archive_requests();
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(archive_requests(), before + 1);
  EXPECT_EQ(read_file(dir / "ostrafel.version"), "0.3.7");
}

// The release archive is a whole gzip stream of a whole tar, or nothing is installed; the good
// start afterwards installs everything.
TEST_F(InstallTest, OnlyWholeGzipStreamsOfWholeTarsAreInstalled) {
  const std::vector<ArchiveEntry> entries = {
      {"Kelvane-2.0.0/manifest.xml", kManifestXml},
      {"Kelvane-2.0.0/src/Launch.lua", "-- launch"},
      {"Kelvane-2.0.0/src/Modules/data.bin", std::string(100000, 'd')},
      {"Kelvane-2.0.0/runtime/lua/a.lua", "-- a"},
      {"Kelvane-2.0.0/runtime/lua/sub/b.lua", "-- b"},
  };
  const std::string tar = make_tar(entries);
  // Where the third entry starts: the first two without the end-of-archive blocks.
  const std::size_t cut = make_tar({entries[0], entries[1]}).size() - 1024;
  const std::string gz = gzip_member(tar);
  std::string bad_checksum = gz, bad_length = gz;
  bad_checksum[gz.size() - 8] ^= 1;
  bad_length[gz.size() - 4] ^= 1;
  const std::string not_gzip = "Network error: release archive is not a gzip stream";
  const struct {
    const char* what;
    std::string body;
    const char* plan;
    std::string error;
  } cases[] = {
      {"an uncompressed tar cut before an entry", tar.substr(0, cut), "nolength", not_gzip},
      {"a whole uncompressed tar", tar, nullptr, not_gzip},
      {"an empty body", "", nullptr, not_gzip},
      {"a gzip stream cut at a member boundary", gzip_member(tar.substr(0, cut)), "nolength",
       "I/O error: truncated tar archive: no end-of-archive block"},
      {"a member's checksum wrong", bad_checksum, nullptr,
       "I/O error: gzip stream: incorrect data check"},
      {"a member's length wrong", bad_length, nullptr,
       "I/O error: gzip stream: incorrect length check"},
      {"a member cut in its trailer", gz.substr(0, gz.size() - 3), nullptr,
       "I/O error: the gzip stream ends inside a member"},
      {"bytes after the stream", gz + "junk", nullptr,
       "I/O error: gzip stream: bytes after its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.put(kArchive, c.body);
    if (c.plan) server.plan(kArchive, {c.plan});
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fs::exists(dir / "ostrafel.version"));
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
  }
  // Two members and the zeros of a padded block are a whole stream.
  server.put(kArchive, gzip_member(tar.substr(0, cut)) + gzip_member(tar.substr(cut)) +
                           std::string(512, '\0'));
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(files(), (std::vector<std::string>{"Launch.lua", "Modules/data.bin", "UpdateCheck.lua",
                                               "lua/a.lua", "lua/sub/b.lua", "manifest.xml",
                                               "ostrafel.version"}));
  EXPECT_EQ(read_file(dir / "Modules/data.bin"), entries[2].data);
}

// A link inside the install folder where the installer reads or writes leads nothing out of
// it: the installation fails naming it, and what it points to stays as it was. The install
// folder itself may be a link.
TEST_F(InstallTest, LinksInsideTheInstallFolderAreRefused) {
  const fs::path outside = work / "outside";
  const struct {
    const char* name;
    bool folder;
    const char* prefix;
  } cases[] = {
      {"lua", true, "I/O error: "},
      {"Modules", true, "I/O error: "},
      {"ostrafel.version", false, ""},
      {"manifest.xml", false, "I/O error: "},
      {"UpdateCheck.lua", false, "I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(outside);
    fs::create_directories(dir);
    if (c.folder) {
      fs::create_directories(outside);
      fs::create_directory_symlink(outside, dir / c.name);
    } else {
      fs::create_symlink(outside, dir / c.name);  // dangling
    }
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string(c.prefix) + c.name +
                  " in the install folder is a symbolic link, which the installer does not follow");
    if (c.folder)
      EXPECT_TRUE(fs::is_empty(outside));
    else
      EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(dir / c.name));
  }
  fs::remove_all(dir);
  fs::create_directories(work / "real");
  fs::create_directory_symlink(work / "real", dir);
  ASSERT_TRUE(install()) << install().error().message();
  EXPECT_EQ(read_file(work / "real" / "ostrafel.version"), "0.3.7");
  EXPECT_EQ(read_file(work / "real" / "lua/a.lua"), "-- a");
}

// A start removes the temporary folders of downloads that ended without removing them (their
// lock file unlocked), and leaves every other: one a running download holds, one without a lock
// file, another name, a link, another owner's, one that holds a folder.
TEST_F(InstallTest, TemporaryFoldersOfEndedRunsAreRemoved) {
  auto make = [](const fs::path& folder, bool lock_file) {
    write_file(folder / "gh-KelvaneCommunity-Kelvane-v2.0.0.tar.gz", "partial");
    if (lock_file) write_file(folder / "installer.lock", "");
  };
  make(temp / "ostrafel-Ended1", true);
  make(temp / "ostrafel-Ended2", true);
  make(temp / "ostrafel-InUse1", true);
  UniqueFd held(open((temp / "ostrafel-InUse1/installer.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  make(temp / "ostrafel-NoLock", false);
  make(temp / "ostrafel-repo-abcdef", true);
  make(temp / "ostrafel-abc", true);
  make(work / "linked", true);
  fs::create_directory_symlink(work / "linked", temp / "ostrafel-Linked");
  make(temp / "ostrafel-Nested", true);
  fs::create_directories(temp / "ostrafel-Nested/sub");
  std::vector<std::string> kept = {"ostrafel-InUse1", "ostrafel-Linked", "ostrafel-Nested",
                                   "ostrafel-NoLock", "ostrafel-abc",    "ostrafel-repo-abcdef"};
  make(temp / "ostrafel-Others", true);
  if (chown((temp / "ostrafel-Others").c_str(), 65534, 65534) == 0)
    kept.push_back("ostrafel-Others");
  else
    fs::remove_all(temp / "ostrafel-Others");
  std::sort(kept.begin(), kept.end());

  log::Capture capture;
  ASSERT_TRUE(install()) << install().error().message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::exists(temp / "ostrafel-Nested/installer.lock"));
  EXPECT_TRUE(fs::exists(work / "linked/installer.lock"));
  auto info = capture.messages(log::Level::Info, log::target::download);
  EXPECT_EQ(std::count_if(info.begin(), info.end(),
                          [](const std::string& m) {
                            return m.starts_with("Removed the temporary folder of an ended run: ");
                          }),
            2);
}

}  // namespace
}  // namespace ostrafel::installer

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Only 127.0.0.1, never through a proxy the environment may name.
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
