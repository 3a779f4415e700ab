/*
 * Exercises the MakeDir, RemoveDir and GetRuntimePath host functions by calling them from Lua. The
 * fixture registers the three as globals and makes a fresh temporary folder the current directory,
 * so every relative path in the Lua calls lands inside it. TearDown restores the previous
 * directory. Each run result is compared as text: "ok: " followed by the returned values, or "err:
 * " followed by the raised message.
 */
#include "kvx/api/paths.hpp"

#include <gmock/gmock.h>

#include <filesystem>

#include "support/lua_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ostrafel::kvx::api {
namespace {

namespace fs = std::filesystem;

class PathsTest : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // Saved before the change so TearDown can put the process back where it was.
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
    set_global("MakeDir", lua::function<&MakeDir>);
    set_global("RemoveDir", lua::function<&RemoveDir>);
    set_global("GetRuntimePath", lua::function<&GetRuntimePath>);
  }
  void TearDown() override { fs::current_path(saved_); }

  ostrafel::testing::TempDir dir_;
  fs::path saved_;
};

TEST_F(PathsTest, MakeDirCreatesEveryLevel) {
  dir_.write("file", "x");
  struct Case {
    const char* call;
    const char* expected;
  };
  // The repeated call shows that an existing path still answers true, and 5 becomes the folder
  // name "5". A path through or onto the regular file answers nil and the system message instead
  // of raising.
  const Case cases[] = {
      {"MakeDir('a/b/c')", "ok: true"},
      {"MakeDir('a/b/c')", "ok: true"},
      {"MakeDir('')", "ok: true"},
      {"MakeDir(5)", "ok: true"},
      {"MakeDir('file/x')", "ok: nil Not a directory (os error 20)"},
      {"MakeDir('file')", "ok: nil Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run(std::string("return ") + c.call), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "5"));
  // With no argument at all the conversion fails and the call raises.
  EXPECT_THAT(run("MakeDir()"),
              ::testing::StartsWith("err: bad argument #1: error converting Lua nil to"));
}

TEST_F(PathsTest, RemoveDirRemovesFoldersOnly) {
  struct Case {
    const char* call;
    const char* expected;
    const char* gone;  // what no longer exists afterwards (null: all is kept)
  };
  const Case cases[] = {
      {"RemoveDir('full')", "ok: nil Directory not empty (os error 39)", nullptr},
      {"RemoveDir('full', nil)", "ok: nil Directory not empty (os error 39)", nullptr},
      {"RemoveDir('full', false)", "ok: nil Directory not empty (os error 39)", nullptr},
      {"RemoveDir('full', true)", "ok: true", "full"},
      {"RemoveDir('full', 0)", "ok: true", "full"},
      {"RemoveDir('empty')", "ok: true", "empty"},
      {"RemoveDir('file')", "ok: nil Not a directory (os error 20)", nullptr},
      {"RemoveDir('file', true)", "ok: nil Not a directory (os error 20)", nullptr},
      {"RemoveDir('link_to_full', true)", "ok: nil Not a directory (os error 20)", nullptr},
      {"RemoveDir('missing', true)", "ok: nil No such file or directory (os error 2)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Every case starts from the same tree, since the successful cases delete "full" or "empty".
    fs::remove_all(dir_ / "full");
    dir_.write("full/a/b/deep.txt", "x");
    dir_.write("full/top.txt", "x");
    fs::create_directories(dir_ / "full/empty_inside");
    fs::create_directories(dir_ / "empty");
    dir_.write("file", "x");
    fs::remove(dir_ / "link_to_full");
    // The relative target "full" is resolved from the link's own folder, so the link points at the
    // tree built above.
    fs::create_directory_symlink("full", dir_ / "link_to_full");
    EXPECT_EQ(run(std::string("return ") + c.call), c.expected);
    for (const char* p : {"full", "empty", "file", "link_to_full", "full/a/b/deep.txt"}) {
      // This is a prefix match: when "full" goes, so does "full/a/b/deep.txt". For
      // RemoveDir('full', true) only those two are expected gone, and the link stays, dangling,
      // which symlink_status still sees.
      bool gone = c.gone && std::string_view(p).starts_with(c.gone);
      EXPECT_EQ(fs::symlink_status(dir_ / p).type() == fs::file_type::not_found, gone) << p;
    }
  }
}

TEST_F(PathsTest, RemoveDirNeverFollowsLinksOut) {
  dir_.write("outside/keep.txt", "x");
  dir_.write("victim/inner/file.txt", "x");
  // Links inside the removed tree point at a sibling folder, and removing the tree must delete the
  // links, not what they point to.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "victim/out");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "victim/inner/out2");
  fs::create_symlink(dir_ / "outside/keep.txt", dir_ / "victim/file_link");
  EXPECT_EQ(run("return RemoveDir('victim', true)"), "ok: true");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "victim")));
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
}

TEST_F(PathsTest, RuntimePathIsTheProgramsFolder) {
  // The executable's folder, resolved through Linux's /proc link to the running program.
  EXPECT_EQ(run("return GetRuntimePath()"),
            "ok: " + fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(user_path("/s"), fs::path("/s/userdata"));
  EXPECT_EQ(user_path(""), fs::path("userdata"));
}

}  // namespace
}  // namespace ostrafel::kvx::api
