/*
 * Tests NewFileSearch, which is exposed as a Lua global, against a temporary tree. The tree holds
 * plain files, a two-level subfolder chain, an empty folder, a dangling link, a link to itself, a
 * link back to the tree root and a file whose name is not valid UTF-8. SetUp moves the process's
 * current folder into the tree, so relative patterns resolve there, and TearDown moves it back.
 * The Lua helper list walks a handle by reading GetFileName before each NextFile until NextFile is
 * false, and joins the names with commas; it returns "nil" when no handle is made.
 */
#include "kvx/api/search_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/lua_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ostrafel::kvx::api {
namespace {

class SearchTest : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // The current folder is process-wide, so it is saved before the change and restored
    // afterwards; otherwise later tests would run inside a deleted folder.
    saved_ = std::filesystem::current_path();
    // The name "\xff" is not valid UTF-8, and the expected lists show it converted into another
    // byte sequence, sorted last.
    for (const char* f : {"a.xml", "b.txt", ".h", "sub/x.txt", "sub/deep/y.txt", "\xff"})
      dir_.write(f, "12345");
    std::filesystem::create_directory(dir_ / "c");
    // dangle and loop are links that lead to no file, yet they are listed among files; up leads to
    // the tree itself and is listed among folders.
    std::filesystem::create_symlink("nowhere", dir_ / "dangle");
    std::filesystem::create_symlink("loop", dir_ / "loop");
    std::filesystem::create_directory_symlink(".", dir_ / "up");
    std::filesystem::current_path(dir_.path());
    set_global("NewFileSearch", lua::function<&NewFileSearch>);
    // The repeat loop reads a name before its first NextFile, because a new handle already stands
    // on its first match.
    run(R"(
      function list(pattern, ...)
        local h = NewFileSearch(pattern, ...)
        if not h then return "nil" end
        local names = {}
        repeat names[#names + 1] = h:GetFileName() until not h:NextFile()
        return table.concat(names, ",")
      end)");
  }
  void TearDown() override { std::filesystem::current_path(saved_); }

  ostrafel::testing::TempDir dir_;
  std::filesystem::path saved_;
};

TEST_F(SearchTest, ListsMatchesInByteOrderPerFolder) {
  struct Case {
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {"list('*')", "ok: .h,a.xml,b.txt,dangle,loop,\xEF\xBF\xBD"},
      {"list('*', true)", "ok: c,sub,up"},
      {"list('*', nil)", "ok: .h,a.xml,b.txt,dangle,loop,\xEF\xBF\xBD"},
      {"list('*', 0)", "ok: c,sub,up"},
      {"list('*', '')", "ok: c,sub,up"},
      {"list('*', false)", "ok: .h,a.xml,b.txt,dangle,loop,\xEF\xBF\xBD"},
      {"list('*.XML')", "ok: nil"},
      {"list('a**b')", "ok: nil"},
      {"list('[a-')", "ok: nil"},
      {"list('nothing*')", "ok: nil"},
      {"list('')", "ok: nil"},
      {"list('[!a]*')", "ok: .h,b.txt,dangle,loop,\xEF\xBF\xBD"},
      {"list('?.txt')", "ok: b.txt"},
      {"list('[ab].*')", "ok: a.xml,b.txt"},
      {"list('sub/*/*.txt')", "ok: y.txt"},
      {"list('*/*.txt')", "ok: x.txt,b.txt"},  // sub/x.txt, then up/b.txt through the link
      {"list('**/*.txt')", "ok: b.txt,x.txt,y.txt"},
      {"list('**')", "ok: .h,a.xml,b.txt,dangle,loop,y.txt,x.txt,\xEF\xBF\xBD"},
      {"list('**', true)", "ok: c,sub,deep,up"},
      {"list('sub')", "ok: nil"},
      {"list('sub', true)", "ok: sub"},
      {"list('sub/x.txt')", "ok: x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run(std::string("return ") + c.call), c.expected);
  }
  // An absolute pattern works as well, and names come back without their folder.
  EXPECT_EQ(run("return list(" + ("'" + dir_.path().string() + "/sub/*'") + ")"), "ok: x.txt");
}

// b.* matches only the five-byte b.txt. Once NextFile has returned false, the getters give nil, 0
// and 0, and NextFile stays false.
TEST_F(SearchTest, AnExhaustedHandleStaysExhausted) {
  EXPECT_EQ(run(R"(
    local h = NewFileSearch('b.*')
    local first = { h:GetFileName(), h:GetFileSize() }
    local moved = h:NextFile()
    return first[1], first[2], moved, h:GetFileName(), h:GetFileSize(), h:GetFileModifiedTime(),
           h:NextFile())"),
            "ok: b.txt 5 false nil 0 0 false");
}

TEST_F(SearchTest, ModifiedTimeIsWholeSecondsAndZeroBefore1970) {
  struct Case {
    timespec time;
    const char* expected;
  };
  const Case cases[] = {
      {{1, 900000000}, "ok: 1"},
      {{-5, 0}, "ok: 0"},
      {{-1, 500000000}, "ok: 0"},
      {{1700000000, 999999999}, "ok: 1700000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Access and modification times are both set to the case's value; only the modification time
    // is read back.
    timespec times[2] = {c.time, c.time};
    ASSERT_EQ(utimensat(AT_FDCWD, "b.txt", times, 0), 0);
    EXPECT_EQ(run("return NewFileSearch('b.txt'):GetFileModifiedTime()"), c.expected);
  }
}

TEST_F(SearchTest, TheBaseIsFixedWhenTheSearchStarts) {
  // The first match comes from this folder; the walk reads the sub-folders later, after the
  // current folder has moved to one without them.
  EXPECT_EQ(run("h = NewFileSearch('**/*.txt') return h:GetFileName()"), "ok: b.txt");
  // c is empty, so the later names can only come from sub and sub/deep under the folder where the
  // search began.
  std::filesystem::current_path(dir_ / "c");
  EXPECT_EQ(run(R"(
    local names = {}
    while h:NextFile() do names[#names + 1] = h:GetFileName() end
    return table.concat(names, ","))"),
            "ok: x.txt,y.txt");
}

// Calling a method with '.' passes no proper self, and the error names the type and the method. A
// pattern that is not a string, or not valid UTF-8, is rejected as argument 1.
TEST_F(SearchTest, MethodsNameTheirTypeWhenSelfIsWrong) {
  auto text = run("local h = NewFileSearch('*') return h.NextFile()");
  EXPECT_NE(text.find("bad argument `self` to `SearchHandle.NextFile`"), std::string::npos) << text;
  text = run("local h = NewFileSearch('*') return h.GetFileSize({})");
  EXPECT_NE(text.find("`SearchHandle.GetFileSize`"), std::string::npos) << text;
  text = run("return NewFileSearch({})");
  EXPECT_NE(text.find("bad argument #1"), std::string::npos) << text;
  text = run("return NewFileSearch('\\255*')");
  EXPECT_NE(text.find("bad argument #1"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrafel::kvx::api
