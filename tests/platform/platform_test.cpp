#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrafel::platform {
namespace {

struct FolderCase {
  const char* name;
  UserEnvironment env;
  const char* expected;  // null: an error
};

TEST(PlatformTest, InstallFolderFollowsXdgRules) {
  const FolderCase cases[] = {
      {"xdg_data_home", {"/data", "/home/u", "/home/acct"}, "/data/Ostrafel2"},
      {"home_when_xdg_unset", {std::nullopt, "/home/u", "/home/acct"}, "/home/u/.local/share/Ostrafel2"},
      {"relative_xdg_ignored", {"data", "/home/u", std::nullopt}, "/home/u/.local/share/Ostrafel2"},
      {"account_home_when_no_home", {std::nullopt, std::nullopt, "/home/acct"},
       "/home/acct/.local/share/Ostrafel2"},
      {"relative_home_ignored", {std::nullopt, "u", std::nullopt}, nullptr},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = install_folder(args::GameEdition::Vrx2, c.env);
    if (c.expected) {
      ASSERT_TRUE(folder) << folder.error().message();
      EXPECT_EQ(folder->string(), c.expected);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_NE(folder.error().display_chain().find("No per-user data folder found"), std::string::npos);
    }
  }
  EXPECT_EQ(install_folder(args::GameEdition::Vrx1, {"/d", std::nullopt, std::nullopt})->string(),
            "/d/Ostrafel1");
}

// A parent that starts us with a standard descriptor closed: the next file opened must not land
// on it. Runs in a child so the test process keeps its own descriptors.
TEST(PlatformTest, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(closed);
      reopen_closed_std_descriptors();
      int fd = open("/dev/null", O_RDONLY);
      struct stat a {}, b {};
      bool same = fstat(closed, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev;
      _exit(fd > 2 && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(PlatformTest, OpenDescriptorsAreLeftAlone) {
  struct stat before {}, after {};
  ASSERT_EQ(fstat(2, &before), 0);
  reopen_closed_std_descriptors();
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace ostrafel::platform
