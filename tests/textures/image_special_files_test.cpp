// Image paths that name something other than a regular file: a named pipe nobody writes to, a
// folder, a device. Each load fails at once, at once and on the workers alike; a load that blocked
// would hold the main thread, or a worker and with it program end, so a watchdog bounds each.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "textures/textures.hpp"
#include "util/log.hpp"

namespace ostrafel::textures {
namespace {

namespace fs = std::filesystem;

struct SpecialFile {
  const char* what;
  std::string path;
  std::string message;
};

std::vector<SpecialFile> special_files(const testing::TempDir& dir) {
  const fs::path pipe = dir / "pipe.png";
  if (::mkfifo(pipe.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
  fs::create_directory(dir / "folder.png");
  fs::create_symlink("/dev/zero", dir / "zero.dds.zst");
  return {
      {"named pipe", pipe.string(), "not a regular file (a named pipe)"},
      {"folder", (dir / "folder.png").string(), "not a regular file (a folder)"},
      {"device", (dir / "zero.dds.zst").string(), "not a regular file (a device)"},
      {"device by its own name", "/dev/zero", "not a regular file (a device)"},
  };
}

TEST(ImageSpecialFiles, SynchronousLoadsFailAtOnceWithTheReason) {
  testing::TempDir dir;
  for (const SpecialFile& c : special_files(dir)) {
    SCOPED_TRACE(c.what);
    test::Watchdog watchdog(std::string("synchronous load of a ") + c.what);
    const Result<ImageData> image = load_image_file(c.path);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.message);
  }
}

TEST(ImageSpecialFiles, AsynchronousLoadsWarnAtOnceAndTheManagerEnds) {
  testing::TempDir dir;
  const std::vector<SpecialFile> cases = special_files(dir);
  log::Capture capture;
  {
    test::Watchdog watchdog("asynchronous loads of special files and the manager's end");
    TextureManager manager;
    for (const SpecialFile& c : cases) manager.begin_load(c.path, kImageSampler, false);
    while (manager.outstanding_loads() != 0) {
      manager.poll_loads();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto warnings = capture.messages(log::Level::Warn, log::target::textures);
  ASSERT_EQ(warnings.size(), cases.size());
  for (const SpecialFile& c : cases) {
    const std::string line = "Unable to load image from " + c.path + ": " + c.message;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), 1) << line;
  }
}

}  // namespace
}  // namespace ostrafel::textures
