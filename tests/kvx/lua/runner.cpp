// ostrafel-lua-tests: runs each Lua file named on the command line in a fresh state set up as a
// sub-script's state is (standard libraries, every registered module, no host API). A file
// passes when it runs to its end; `arg[0]` is its path and its folder is on package.path.
#include <cstdio>
#include <filesystem>

#include "kvx/script.hpp"

namespace {

struct ArgSetup {
  const char* path;
};

int set_arg(lua_State* L) {
  auto* setup = static_cast<ArgSetup*>(lua_touserdata(L, 1));
  lua_createtable(L, 1, 0);
  lua_pushstring(L, setup->path);
  lua_rawseti(L, -2, 0);
  lua_setglobal(L, "arg");
  return 0;
}

ostrafel::Result<> run_file(const char* path) {
  std::filesystem::path file(path);
  auto state = ostrafel::kvx::new_module_state(file.parent_path().empty() ? "." : file.parent_path());
  if (!state) return std::unexpected(state.error());
  lua_State* L = state->get();
  ArgSetup setup{path};
  if (auto r = ostrafel::lua::protect(L, set_arg, &setup); !r) return r;
  auto chunk = ostrafel::kvx::load_lua_file(file);
  if (!chunk) return std::unexpected(chunk.error());
  auto ran = ostrafel::kvx::call_chunk(L, *chunk, 0);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int passed = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    auto r = run_file(argv[i]);
    if (r) {
      ++passed;
      std::printf("PASS %s\n", argv[i]);
    } else {
      ++failed;
      std::printf("FAIL %s\n%s\n", argv[i], r.error().message().c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
