// LoadModule and PLoadModule bodies: module paths, working folder switching, result shapes.
#include <unistd.h>

#include <fstream>

#include "kvx/api/calls.hpp"
#include "support/lua_fixture.hpp"

namespace ostrafel::kvx::api {
namespace {

// Kept global because lua::function takes a plain function pointer with nothing captured, so the
// two wrappers below can reach each test's temporary folder only through this variable; SetUp sets
// it again for every test.
std::filesystem::path g_folder;

// Names given from Lua resolve against g_folder, so every module the scripts load comes from the
// temporary folder.
lua::Ret<lua::Top> test_load(lua::Context& cx, std::string_view name, lua::Rest args) {
  return load_module(cx, g_folder, name, args);
}
lua::Ret<lua::Top> test_pload(lua::Context& cx, std::string_view name, lua::Rest args) {
  return pload_module(cx, g_folder, name, args);
}
// Lets a module report the working folder it runs in, which shows whether the load switched
// folders.
lua::Ret<std::string> cwd() { return std::filesystem::current_path().string(); }

class LoadModuleLua : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // mkdtemp fills in the XXXXXX part in place, so the template must be a writable array; it
    // gives nullptr on failure.
    char tmpl[] = "/tmp/ostrafel-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_folder = tmpl;
    // Taken before any test switches folders; TearDown goes back here before it deletes g_folder,
    // which holds the folder a test may be standing in.
    saved_ = std::filesystem::current_path();
    std::filesystem::create_directory(g_folder / "sub");
    std::filesystem::create_directory(g_folder / "elsewhere");
    write("mod.lua", "return 'mod', ...");
    write("sub/inner.lua", "return 'inner'");
    write("data.txt", "return 'txt'");
    write("dotted.", "return 'dotted'");
    write(".hidden.lua", "return 'hidden'");
    // data.txt is opened by a relative name, so ok is true only when the module runs with g_folder
    // as its working folder.
    write("where.lua",
          "local f = io.open('data.txt') local ok = f ~= nil if f then f:close() end return ok, "
          "Cwd()");
    write("bad_syntax.lua", "return +");
    write("raises.lua", "error('module failed')");
    write("nothing.lua", "local x = 1");
    write("yields.lua", "coroutine.yield(1)");
    // ping and pong load each other with no end, so only the nesting bound stops them.
    write("ping.lua", "return LoadModule('pong')");
    write("pong.lua", "return LoadModule('ping')");
    // Each level loads the next with n + 1 until n equals last, which returns n; `r or e` passes
    // either the bottom's n or the error text back up as one value, so a 201-deep chain ends in
    // the string rather than an error.
    write("deep.lua",
          "local n, last = ... if n == last then return n end "
          "local r, e = PLoadModule('deep', n + 1, last) return r or e");
    set_global("LoadModule", lua::function<&test_load>);
    set_global("PLoadModule", lua::function<&test_pload>);
    set_global("Cwd", lua::function<&cwd>);
  }
  void TearDown() override {
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(g_folder);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(g_folder / name) << text;
  }
  std::filesystem::path saved_;
};

// An extension is kept as given and ".lua" is added only when there is none; ".hidden" counts as a
// bare stem, and an absolute name replaces the folder.
TEST_F(LoadModuleLua, NamesBecomePaths) {
  EXPECT_EQ(module_path("/s", "a"), "/s/a.lua");
  EXPECT_EQ(module_path("/s", "sub/b"), "/s/sub/b.lua");
  EXPECT_EQ(module_path("/s", "c.txt"), "/s/c.txt");
  EXPECT_EQ(module_path("/s", "d."), "/s/d.");
  EXPECT_EQ(module_path("/s", ".hidden"), "/s/.hidden.lua");
  EXPECT_EQ(module_path("/s", "/abs/e"), "/abs/e.lua");
}

TEST_F(LoadModuleLua, ResultsAndArguments) {
  struct Case {
    const char* code;
    const char* expected;
  };
  // On success PLoadModule gives nil first and then the module's results, as in "nil mod x"; for a
  // module returning nothing, LoadModule gives zero values and PLoadModule only the nil.
  const Case cases[] = {
      {"return LoadModule('mod', 1, nil, 3)", "ok: mod 1 nil 3"},
      {"return PLoadModule('mod', 'x')", "ok: nil mod x"},
      {"return LoadModule('sub/inner')", "ok: inner"},
      {"return LoadModule('data.txt')", "ok: txt"},
      {"return LoadModule('dotted.')", "ok: dotted"},
      {"return LoadModule('.hidden')", "ok: hidden"},
      {"return select('#', LoadModule('nothing'))", "ok: 0"},
      {"return PLoadModule('nothing')", "ok: nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

TEST_F(LoadModuleLua, FailuresAreRaisedOrReturned) {
  // PLoadModule hands a failure back as a value, while LoadModule raises it, so run reports "err:"
  // with a traceback.
  std::string r = run("return PLoadModule('absent')");
  EXPECT_EQ(r, "ok: No such file or directory (os error 2)");
  r = run("return LoadModule('absent')");
  EXPECT_EQ(r.rfind("err: No such file or directory (os error 2)\nstack traceback:", 0), 0u) << r;
  r = run("return PLoadModule('bad_syntax')");
  EXPECT_EQ(r.rfind("ok: syntax error: " + (g_folder / "bad_syntax.lua").string() + ":1:", 0), 0u)
      << r;
  r = run("return PLoadModule('raises')");
  EXPECT_EQ(r.rfind("ok: runtime error: " + (g_folder / "raises.lua").string() +
                        ":1: module failed\nstack traceback:",
                    0),
            0u)
      << r;
  r = run("return LoadModule('raises')");
  EXPECT_EQ(r.rfind("err: runtime error: ", 0), 0u) << r;
  // Yielding inside a loaded module fails because the load runs through a C call.
  r = run("return coroutine.wrap(function() return PLoadModule('yields') end)()");
  EXPECT_NE(r.find("attempt to yield across"), std::string::npos) << r;
  // A NUL byte would cut the path short at "mod.lua" and load that file instead.
  EXPECT_EQ(run("return PLoadModule('mod.lua\\0.txt')"), "ok: file name contains a NUL byte");
  // A name that is not a string is raised as an argument error even by PLoadModule.
  r = run("return PLoadModule({})");
  EXPECT_EQ(
      r.rfind(
          "err: bad argument #1: error converting Lua table to String (expected string or number)",
          0),
      0u)
      << r;
}

// Each nested load holds C stack: two modules that load each other ran it out.
TEST_F(LoadModuleLua, NestingIsBoundedAtTwoHundred) {
  auto elsewhere = g_folder / "elsewhere";
  std::filesystem::current_path(elsewhere);
  struct Case {
    const char* code;
    const char* expected;  // the answer, or its start when it ends with the traceback's head
  };
  const Case cases[] = {
      {"return PLoadModule('deep', 1, 200)", "ok: nil 200"},
      {"return LoadModule('deep', 1, 200)", "ok: 200"},
      {"return PLoadModule('deep', 1, 201)", "ok: nil module nesting too deep"},
      {"return LoadModule('deep', 1, 201)", "ok: module nesting too deep"},
      // Each of these loads raises what the one inside it raised.
      {"return PLoadModule('ping')", "ok: module nesting too deep\nstack traceback:"},
      // The bound counts open loads only: one beside a finished chain starts afresh.
      {"PLoadModule('deep', 1, 201) return PLoadModule('deep', 1, 200)", "ok: nil 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string r = run(c.code);
    // Expected texts ending in "traceback:" are only prefixes, since the traceback itself varies.
    if (std::string_view(c.expected).ends_with("traceback:")) {
      EXPECT_TRUE(r.starts_with(c.expected)) << r.substr(0, 200);
    } else {
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_EQ(std::filesystem::current_path(), elsewhere);
  }
}

TEST_F(LoadModuleLua, RunsInTheScriptFolderAndRestoresTheOldOne) {
  auto elsewhere = g_folder / "elsewhere";
  std::filesystem::current_path(elsewhere);
  // true shows that data.txt was found relative to the module's folder, and Cwd names that folder.
  EXPECT_EQ(run("return LoadModule('where')"), "ok: true " + g_folder.string());
  EXPECT_EQ(std::filesystem::current_path(), elsewhere);
  EXPECT_EQ(run("return PLoadModule('raises') ~= nil"), "ok: true");
  EXPECT_EQ(std::filesystem::current_path(), elsewhere);
}

TEST(WorkdirError, NamesThePathAndTheSystemText) {
  EXPECT_EQ(workdir_change_error("/no/such", Error::os(2)).message(),
            "Failed to change working directory /no/such: No such file or directory (os error 2)");
  // The invalid byte 0xFF becomes the UTF-8 replacement character EF BF BD.
  EXPECT_EQ(path_into_lua_string(std::filesystem::path("/a/\xff"
                                                       "b")),
            "/a/\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace ostrafel::kvx::api
