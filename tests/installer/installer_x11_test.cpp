// `ostrafel vrx1` in an empty data folder under a private X server with lavapipe, installing
// from the test's HTTPS repository host: the status line is drawn while the manifest request is
// held, then the installation completes. The test stops at the install result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "installer/repo_fixture.hpp"
#include "support/time_limit.hpp"

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include <X11/Xutil.h>

#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrafel::installer::testing;

// The lavapipe ICD file is passed to the child through both Vulkan loader variables, so the window
// renders in software. When the file is absent the test is skipped instead of failed.
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
// Repository path of the compatibility manifest. Its planned answer keeps this request waiting,
// which holds the installer on its status screen.
const std::string kManifest = "dorrin/ostrafel-manifest/main/Compatibility_kvx1.lua";

using InstallerX11Test = ostrafel::testing::XvfbTest;

// Bright pixels in a 40-pixel band from y0 (the status line's band by default).
int bright_pixels_in_status_band(Display* d, Window w, std::optional<int> y0 = std::nullopt) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  // Grabs the whole window as a ZPixmap. A failed grab counts as zero bright pixels.
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  int n = 0;
  // With no y0 the band starts at half the window height, and it is cut off at the bottom edge.
  // Only the middle half of the width is scanned. Example: a 1000x600 window scans x 250..749 and
  // y 300..339.
  const int top = y0 ? *y0 : a.height / 2;
  for (int y = top; y < std::min(a.height, top + 40); ++y) {
    for (int x = a.width / 4; x < 3 * a.width / 4; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // A pixel counts only when the bytes at bits 16, 8 and 0 all exceed 200, so coloured and dim
      // pixels never count.
      n += ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
    }
  }
  XDestroyImage(image);
  return n;
}

TEST_F(InstallerX11Test, FirstStartShowsTheStatusAndInstalls) {
  if (!fs::exists(kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  RepoServer server;
  ASSERT_TRUE(server.running());
  server.put(kManifest, "{ ['2.0.0'] = '0.1.0' }");
  // The planned answer "hold release" pairs with the release file the test writes into the server
  // root once the status line has been checked. Until then the manifest request stays unanswered.
  server.plan(kManifest, {"hold release"});
  // The tag archive has one top-level folder. Its manifest.xml and Launch.lua are read back from
  // the install folder at the end.
  server.put("KelvaneCommunity/Kelvane/archive/refs/tags/v2.0.0.tar.gz",
             make_tar_gz({{"Kelvane-2.0.0/manifest.xml", "<Version number=\"2.0.0\" />"},
                          {"Kelvane-2.0.0/src/Launch.lua", "-- launch"}}));
  server.put("dorrin/ostrafel-manifest/main/UpdateCheck.lua", "-- check");
  // The checksum file ends in a newline, which checksum parsing strips.
  server.put("dorrin/ostrafel-manifest/main/UpdateCheck.lua.sha1", "abc123\n");

  fs::path work = make_temp_dir("ostrafel-installer-x11");
  fs::create_directories(work / "cwd");
  fs::create_directories(work / "tmp");
  // The installed path lies under XDG_DATA_HOME as it is set for the child below.
  const fs::path installed = work / "data" / "Ostrafel1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit statuses 126 and 127 separate a failed chdir from a failed exec.
    if (chdir((work / "cwd").c_str()) != 0) _exit(126);
    // The child's stderr goes to work/stderr, which the assertion messages print.
    int err = open((work / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    setenv("VK_ICD_FILENAMES", kLavapipe, 1);
    setenv("VK_DRIVER_FILES", kLavapipe, 1);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    // Both repository bases point at the local server, and the CA file is its self-signed
    // certificate. The no_proxy pair keeps any proxy out of requests to 127.0.0.1.
    setenv("OSTRAFEL_REPO_RAW_BASE", server.base().c_str(), 1);
    setenv("OSTRAFEL_REPO_ARCHIVE_BASE", server.base().c_str(), 1);
    setenv("OSTRAFEL_CA_FILE", server.cert().c_str(), 1);
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    // Appends detect_leaks=0 to any existing ASAN_OPTIONS, joined with ':' only when that value is
    // non-empty.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    execl(OSTRAFEL_PROGRAM, OSTRAFEL_PROGRAM, "vrx1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The destructor kills and reaps the child and removes the work folder on every way out of the
  // test body. This includes a failed ASSERT, which returns early.
  struct Reap {
    pid_t pid;
    fs::path work;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  } reap{pid, work};

  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window("Kelvane 1", 15s);
  ASSERT_TRUE(window) << "no window titled Kelvane 1\n" << read_file(work / "stderr");
  // A second display connection, used only for the two pixel grabs and closed before the
  // expectations.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  int bright = 0;
  // Polls every 50ms until the band has at least 50 bright pixels or the deadline from
  // hang_limit(15s) passes.
  for (auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(15s);
       bright < 50 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    bright = bright_pixels_in_status_band(d, *window);
  // The 40-pixel band at the top of the window must stay dark, so the brightness seen above comes
  // from the status line alone.
  const int above = bright_pixels_in_status_band(d, *window, 0);
  XCloseDisplay(d);
  EXPECT_EQ(above, 0) << "the picture is bright outside the status line";
  EXPECT_GE(bright, 50) << "no status line drawn\n" << read_file(work / "stderr");
  // No version file exists yet, because the manifest request is still held.
  EXPECT_FALSE(fs::exists(installed / "ostrafel.version"));

  // Releases the held manifest request so the installation can go on.
  write_file(server.root() / "release", "");
  for (auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(30s);
       !fs::exists(installed / "ostrafel.version") && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(installed / "ostrafel.version")) << read_file(work / "stderr");
  EXPECT_EQ(read_file(installed / "ostrafel.version"), "0.3.7");
  EXPECT_EQ(read_file(installed / "Launch.lua"), "-- launch");
  EXPECT_EQ(read_file(installed / "UpdateCheck.lua"), "-- check");
  // The installed manifest.xml is rewritten rather than copied. The archive's version lacks the
  // branch and platform attributes and the trailing newline.
  EXPECT_EQ(read_file(installed / "manifest.xml"),
            "<Version branch=\"master\" platform=\"win32\" number=\"2.0.0\" />\n");
  EXPECT_EQ(read_file(work / "stderr").find("Installation failed"), std::string::npos)
      << read_file(work / "stderr");
}

}  // namespace
