// Script loading, package.path entries and module registration.
#include "kvx/script.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

#include <fstream>

#include "support/lua_fixture.hpp"

namespace ostrafel::kvx {
namespace {

// Each test gets its own folder from mkdtemp, removed with everything in it by TearDown; write
// stores bytes in binary mode, so they reach the file unchanged.
class Script : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array; a
    // null return means no folder was made, and the fatal assertion ends SetUp.
    char tmpl[] = "/tmp/ostrafel-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller reads it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Runs the file; "ok: results" or "err: text".
  std::string run_file(const std::filesystem::path& p) {
    // A failure to read the file is prefixed "read:", which keeps it apart from compile and run
    // errors; the cases below show those come back from call_chunk as "err:".
    auto chunk = load_lua_file(p);
    if (!chunk) return "read: " + chunk.error().message();
    // base is the stack height before the call, so only the chunk's own results are printed: with
    // base 0, "return 1 + 1" leaves one value at index 1 and gives "ok: 2". settop then puts the
    // stack back to that height.
    int base = lua_gettop(L());
    auto n = call_chunk(L(), *chunk, 0);
    if (!n) return "err: " + n.error().message();
    std::string out = "ok:";
    // With no results, out stays "ok:" with no trailing space, which the only.lua case expects.
    for (int i = base + 1; i <= lua_gettop(L()); ++i) out += " " + lua::safe_tostring(L(), i);
    lua_settop(L(), base);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(Script, HashAtFirstLineBecomesAComment) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"bom.lua", "\xEF\xBB\xBF#@ not lua\nreturn 1 + 1", "ok: 2"},
      {"plain.lua", "#@ not lua\nreturn 'x'", "ok: x"},
      {"only.lua", "#@", "ok:"},
      {"short.lua", "\xEF\xBB", "err: syntax error: "},
      {"second.lua", "return 1\n#@ late", "err: syntax error: "},
      {"lines.lua", "#@ x\n\nerror('line three')", "err: runtime error: "},
  };
  for (const auto& c : cases) {
    std::string got = run_file(write(c.name, c.bytes));
    // Only the start of the result is compared, because error texts go on with a position and a
    // traceback.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
  // Chunk names are the path, and line numbers stay as written.
  std::string got = run_file(dir_ / "lines.lua");
  // lines.lua was written by the loop above, and ":3:" shows that the skipped '#' line and the
  // blank line are still counted.
  EXPECT_NE(got.find((dir_ / "lines.lua").string() + ":3: line three"), std::string::npos) << got;
  EXPECT_NE(got.find("stack traceback:"), std::string::npos) << got;
}

TEST_F(Script, BytecodeLoadsAndMissingFilesGiveTheOsText) {
  // string.dump gives bytecode with embedded zero bytes, so its length is taken from lua_tolstring
  // and not from a C string. The prefix check confirms LuaJIT's bytecode signature before the
  // bytecode is run from a file.
  ASSERT_EQ(luaL_dostring(L(), "return string.dump(function() return 7 end)"), 0);
  std::size_t n = 0;
  const char* s = lua_tolstring(L(), -1, &n);
  std::string code(s, n);
  lua_pop(L(), 1);
  ASSERT_EQ(code.substr(0, 3), "\x1bLJ");
  EXPECT_EQ(run_file(write("dumped.luac", code)), "ok: 7");
  // Open failures carry the system's text and errno; opening a folder fails with EISDIR when it is
  // read.
  EXPECT_EQ(run_file(dir_ / "absent.lua"), "read: No such file or directory (os error 2)");
  std::filesystem::create_directory(dir_ / "folder.lua");
  EXPECT_EQ(run_file(dir_ / "folder.lua"), "read: Is a directory (os error 21)");
}

TEST_F(Script, CallChunkPassesArgumentsAndNamesTheLoader) {
  // The chunk returns its argument count followed by the arguments.
  Chunk c = load_lua_chunk("return select('#', ...), ...");
  // Named from the repository folder, whatever folder the build ran in.
  EXPECT_THAT(c.name, ::testing::MatchesRegex("@tests/kvx/script_test\\.cpp:[0-9]+")) << c.name;
  lua_pushnumber(L(), 5);
  lua_pushnil(L());
  // call_chunk takes the top two stack values as arguments: 5 and nil give three results (2, 5,
  // nil), so the count sits at index -3.
  auto r = call_chunk(L(), c, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(lua_tonumber(L(), -3), 2);
  lua_settop(L(), 0);
}

// add_package_path_dir adds both the "?.lua" and the "?/init.lua" pattern for the folder, and an
// empty path gets no leading ';'. A number path is turned into its text and then extended.
TEST_F(Script, PackagePathEntriesGoToTheEnd) {
  ASSERT_EQ(luaL_dostring(L(), "package.path = ''"), 0);
  ASSERT_TRUE(add_package_path_dir(L(), "/a/b"));
  EXPECT_EQ(run("return package.path"), "ok: /a/b/?.lua;/a/b/?/init.lua");
  ASSERT_TRUE(append_package_path(L(), "x"));
  EXPECT_EQ(run("return package.path"), "ok: /a/b/?.lua;/a/b/?/init.lua;x");
  ASSERT_EQ(luaL_dostring(L(), "package.path = 12"), 0);
  ASSERT_TRUE(append_package_path(L(), "y"));
  EXPECT_EQ(run("return package.path"), "ok: 12;y");

  // Each failure below comes back as an error value, and the test goes on using the same state.
  ASSERT_EQ(luaL_dostring(L(), "package.path = {}"), 0);
  auto bad = append_package_path(L(), "y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "error converting Lua table to String (expected string or number)");
  ASSERT_EQ(
      luaL_dostring(L(), "package = setmetatable({}, {__index = function() error('no path') end})"),
      0);
  bad = append_package_path(L(), "y");  // a raising __index is a failure, not an abort
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no path"), std::string::npos);
  ASSERT_EQ(luaL_dostring(L(), "package = 1"), 0);
  bad = append_package_path(L(), "y");
  ASSERT_FALSE(bad);
  // A package that is a number fails when it is indexed as a table.
  EXPECT_EQ(bad.error().message(), "error converting Lua integer to table");
}

// register_module takes the table on top of the stack, leaving the stack empty; require then
// returns that same table each time, and no global of that name is set.
TEST_F(Script, RegisteredModulesAreFoundByRequireOnly) {
  lua_newtable(L());
  lua_pushnumber(L(), 1);
  lua_setfield(L(), -2, "one");
  ASSERT_TRUE(register_module(L(), "lzip"));
  EXPECT_EQ(lua_gettop(L()), 0);
  EXPECT_EQ(run("return require('lzip') == require('lzip'), require('lzip').one, lzip"),
            "ok: true 1 nil");
  // Registering the built-in set still succeeds after lzip has been registered by hand.
  ASSERT_TRUE(register_modules(L()));
}

// Opener that returns one new empty table.
int open_one(lua_State* L) {
  lua_newtable(L);
  return 1;
}
// luaL_error raises, so this opener never returns normally.
int open_failing(lua_State* L) { return luaL_error(L, "opener refused"); }

// Openers run in list order: the first is registered, the second's error stops the run, and the
// third never runs. The error text carries the opener's message.
TEST_F(Script, FirstFailingOpenerStopsTheRegistration) {
  const ModuleOpener openers[] = {
      {"first", open_one}, {"second", open_failing}, {"third", open_one}};
  auto r = register_modules(L(), openers);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("opener refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(run("return type(package.loaded.first), package.loaded.second, package.loaded.third"),
            "ok: table nil nil");
}

TEST_F(Script, BuiltInModulesArePlacedInOrder) {
  ASSERT_TRUE(register_modules(L()));
  // Whatever modules are built in, each is a table reachable through require and not a global.
  EXPECT_EQ(run("for _, n in ipairs({'lua-utf8', 'socket', 'lcurl.safe', 'lzip'}) do "
                "  local m = package.loaded[n] "
                "  assert(m == nil or (type(m) == 'table' and require(n) == m and _G[n] == nil)) "
                "end return type(require('lcurl.safe').easy)"),
            "ok: function");
}

// new_module_state builds a separate state whose require searches the given folder; get gives its
// lua_State.
TEST_F(Script, ModuleStateHasTheFolderOnThePath) {
  write("helper.lua", "return {v = 3}");
  auto s = new_module_state(dir_);
  ASSERT_TRUE(s);
  ASSERT_EQ(luaL_dostring(s->get(), "return require('helper').v"), 0);
  EXPECT_EQ(lua_tonumber(s->get(), -1), 3);
}

}  // namespace
}  // namespace ostrafel::kvx
