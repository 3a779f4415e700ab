/*
 * Checks the platform helpers against real process state: how install_folder picks a per-user
 * folder from environment values, how closed standard descriptors get reopened, where the
 * executable folder is found, how SpawnUrlOpener starts a handler and how SIGPIPE is set up. The
 * URL opener tests put a fake xdg-open script first on PATH through PathOverride, then poll with
 * wait_for_file for the output file it writes. Tests that change process-wide state undo it
 * afterwards: PATH through PathOverride's destructor, the SIGPIPE action by hand, and descriptor
 * changes by running in a forked child.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace ostrafel::platform {
namespace {

struct FolderCase {
  const char* name;
  UserEnvironment env;
  // Null means install_folder must fail and its error chain must carry the no-folder message.
  const char* expected;  // null: an error
};

TEST(PlatformTest, InstallFolderFollowsXdgRules) {
  // The fields are the XDG data folder, the home folder and the account's home folder; an absolute
  // XDG value wins, a relative value is skipped, and {"data", "/home/u", none} gives
  // "/home/u/.local/share/Ostrafel2".
  const FolderCase cases[] = {
      {"xdg_data_home", {"/data", "/home/u", "/home/acct"}, "/data/Ostrafel2"},
      {"home_when_xdg_unset",
       {std::nullopt, "/home/u", "/home/acct"},
       "/home/u/.local/share/Ostrafel2"},
      {"relative_xdg_ignored", {"data", "/home/u", std::nullopt}, "/home/u/.local/share/Ostrafel2"},
      {"account_home_when_no_home",
       {std::nullopt, std::nullopt, "/home/acct"},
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
      EXPECT_NE(folder.error().display_chain().find("No per-user data folder found"),
                std::string::npos);
    }
  }
  // The edition picks only the folder name: Vrx1 gives Ostrafel1 where Vrx2 gives Ostrafel2.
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
      // This runs only in the child, so closing 0, 1 or 2 leaves the test runner's descriptors
      // untouched.
      close(closed);
      reopen_closed_std_descriptors();
      int fd = open("/dev/null", O_RDONLY);
      struct stat a {
      }, b{};
      // A second open of /dev/null is a separate open file, so the check compares device numbers
      // rather than descriptors or inodes.
      bool same = fstat(closed, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev;
      // _exit skips atexit handlers and stdio flushing, so the child never runs the parent's test
      // framework teardown.
      _exit(fd > 2 && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(PlatformTest, OpenDescriptorsAreLeftAlone) {
  struct stat before {
  }, after{};
  ASSERT_EQ(fstat(2, &before), 0);
  reopen_closed_std_descriptors();
  ASSERT_EQ(fstat(2, &after), 0);
  // An unchanged inode and device show that descriptor 2, already open, was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

TEST(PlatformTest, ExecutableFolderIsTheCanonicalParentOfTheProgram) {
  auto folder = executable_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.is_absolute());
  // canonical resolves the /proc symlink, so both sides are absolute paths with no links left.
  EXPECT_EQ(folder, std::filesystem::canonical("/proc/self/exe").parent_path());
}

// PATH for one test, put back afterwards.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    // saved_ stays empty when PATH was unset, so the destructor unsets PATH instead of leaving it
    // set to an empty string.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (saved_)
      setenv("PATH", saved_->c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::optional<std::string> saved_;
};

// A stand-in handler that writes each argument it gets on a line of its own, then "end".
std::string fake_opener(const ostrafel::testing::TempDir& dir) {
  // Output goes to a .tmp file and is then renamed, so the .out file only ever appears complete.
  // Brackets make argument splitting visible: "a b" must come out as "[a b]\n", where two
  // arguments would give "[a]\n[b]\n".
  auto script =
      dir.write("bin/xdg-open",
                "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.out.tmp\"\n"
                "mv \"$0.out.tmp\" \"$0.out\"\n");
  // The script has to be executable to be found and run through PATH.
  chmod(script.c_str(), 0755);
  return (dir / "bin").string();
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path) {
  auto deadline =
      std::chrono::steady_clock::now() + ostrafel::test::hang_limit(std::chrono::seconds(5));
  // Polls every 10 ms until the deadline and returns nullopt if the file never shows up.
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return ostrafel::testing::read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(PlatformTest, UrlOpenerPassesTheTextAsOneArgumentWithoutAShell) {
  ostrafel::testing::TempDir dir;
  // The fake folder comes first so its xdg-open is the one found; /usr/bin and /bin stay on PATH
  // so the script's sh and mv still resolve.
  PathOverride path(fake_opener(dir) + ":/usr/bin:/bin");
  auto out = dir / "bin/xdg-open.out";
  // Spaces, a command separator, command substitution and a leading dash must each reach the
  // handler unchanged as one argument; the pwned checks at the end show that no shell ran any of
  // them.
  const char* urls[] = {"kvx://kvxbin/1", "a b", "x; touch pwned", "$(touch pwned)", "-x"};
  SpawnUrlOpener opener;
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    // Removing the previous output means wait_for_file can only see the output of this call.
    std::filesystem::remove(out);
    ASSERT_TRUE(opener.open(url));
    auto got = wait_for_file(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string("[") + url + "]\n");
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bin/pwned"));
}

TEST(PlatformTest, UrlOpenerFailsWhenNoHandlerCanBeStarted) {
  ostrafel::testing::TempDir dir;
  {
    PathOverride path("");
    EXPECT_FALSE(SpawnUrlOpener().open("https://example.invalid/"));
  }
  // PATH names a folder that does not exist, so starting the handler fails and the OS error must
  // show in the error chain.
  PathOverride path((dir / "empty").string());
  auto result = SpawnUrlOpener().open("https://example.invalid/");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display_chain().find("(os error 2)"), std::string::npos);
}

// Whether a /proc status text shows SIGPIPE among the ignored signals.
bool ignores_sigpipe(const std::string& status) {
  const auto at = status.find("SigIgn:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no SigIgn line in: " << status;
    // Returning true after ADD_FAILURE also makes the caller's EXPECT_FALSE fail.
    return true;
  }
  // Skips the 7 characters of "SigIgn:" and reads the hex mask, in which signal n is bit n-1.
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGPIPE - 1)) & 1;
}

// As the program and the runner set it up, a write to a pipe without a reader gives EPIPE, and
// the URL opener's child starts with SIGPIPE at its default (io.popen's and os.execute's are the
// runner's application broken_pipe).
TEST(PlatformTest, BrokenPipesGiveEpipeAndChildrenStartWithSigpipeAtItsDefault) {
  struct sigaction before {};
  // catch_broken_pipe_signal changes the action for the whole process, so the earlier action is
  // saved and put back at the end of the test.
  sigaction(SIGPIPE, nullptr, &before);
  catch_broken_pipe_signal();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed there is no reader, so the write must fail with EPIPE instead of
  // ending the process.
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  ostrafel::testing::TempDir dir;
  auto script = dir.write("bin/xdg-open",
                          "#!/bin/sh\ngrep SigIgn /proc/self/status > \"$0.out.tmp\"\n"
                          "mv \"$0.out.tmp\" \"$0.out\"\n");
  chmod(script.c_str(), 0755);
  {
    // The override only has to last until the handler has started; the output is read after PATH
    // is restored.
    PathOverride path((dir / "bin").string() + ":/usr/bin:/bin");
    ASSERT_TRUE(SpawnUrlOpener().open("https://example.invalid/"));
  }
  auto spawned = wait_for_file(dir / "bin/xdg-open.out");
  ASSERT_TRUE(spawned);
  // The handler's child must not inherit SIGPIPE as ignored from this process.
  EXPECT_FALSE(ignores_sigpipe(*spawned)) << "the URL opener's child: " << *spawned;

  sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace ostrafel::platform
