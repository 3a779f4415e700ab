// ostrafel-lua-tests: runs each Lua file named on the command line in a fresh state set up as a
// sub-script's state is (standard libraries, every registered module, no host API). A file
// passes when it runs to its end; `arg[0]` is its path and its folder is on package.path.
//
// ostrafel-lua-tests --app <folder>...: runs each folder as the Lua application on the headless
// harness (tests/support/kvx_harness.hpp), frame after frame, until it calls Exit (or a close it
// queued is accepted): a pass when no error was logged. 600 frames without an exit fail. There,
// and only there, `require "ostrafel.harness"` queues events and reads the last frame.
//
// Either way the process is set up as the program's (platform::set_up_process), and an end
// signal (SIGTERM, SIGHUP, SIGINT) ends it as it ends the program: the application running gets
// its Exit event (OnExit) and is reported, and nothing after it runs.
#include <cstdio>
#include <filesystem>
#include <string.h>
#include <vector>

#include "kvx/script.hpp"
#include "kvx/sub_script_threads.hpp"
#include "platform/platform.hpp"
#include "support/kvx_harness.hpp"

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
  auto state =
      ostrafel::kvx::new_module_state(file.parent_path().empty() ? "." : file.parent_path());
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

constexpr int kAppFrames = 600;

// A folder as the program names the one it finds from the current directory: the canonical
// folder of its Launch.lua. Without one, the folder made absolute, so the screen's error names
// the file it could not read.
std::filesystem::path application_folder(const char* given) {
  std::error_code ec;
  auto launch = std::filesystem::canonical(std::filesystem::path(given) / "Launch.lua", ec);
  if (!ec && launch.has_parent_path()) return launch.parent_path();
  auto absolute = std::filesystem::absolute(given, ec);
  return ec ? std::filesystem::path(given) : absolute;
}

ostrafel::Result<> run_app(const std::filesystem::path& folder) {
  ostrafel::testing::KvxHarness harness{folder};
  if (auto r = harness.start(); !r) return r;
  auto exited = harness.run_until_exit(kAppFrames, ostrafel::platform::end_signals());
  // What the application printed, for the report.
  std::fputs(harness.take_output().c_str(), stdout);
  if (!exited) return std::unexpected(exited.error());
  auto errors = harness.errors();
  if (!errors.empty()) {
    std::string text = "errors were logged:";
    for (const auto& e : errors) text += "\n" + e;
    return ostrafel::fail(std::move(text));
  }
  if (!*exited) return ostrafel::fail("no exit within 600 frames");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe with no reader fails with EPIPE instead of ending the runner, an end
  // signal is watched, and so on.
  ostrafel::platform::set_up_process();
  int passed = 0;
  int failed = 0;
  bool apps = argc > 1 && std::string_view(argv[1]) == "--app";
  const int first = apps ? 2 : 1;
  // Named before the first application makes its folder the current directory.
  std::vector<std::filesystem::path> folders;
  if (apps)
    for (int i = first; i < argc; ++i) folders.push_back(application_folder(argv[i]));
  const ostrafel::platform::EndSignals* end_signals = ostrafel::platform::end_signals();
  int i = first;
  for (; i < argc && !(end_signals && end_signals->received()); ++i) {
    auto r = apps ? run_app(folders[std::size_t(i - first)]) : run_file(argv[i]);
    if (r) {
      ++passed;
      std::printf("PASS %s\n", argv[i]);
    } else {
      ++failed;
      std::printf("FAIL %s\n%s\n", argv[i], r.error().message().c_str());
    }
    std::fflush(stdout);
  }
  const int not_run = argc - i;
  if (not_run > 0) {
    const char* name = sigabbrev_np(end_signals->received());
    std::printf("%d not run: ended by SIG%s\n", not_run, name ? name : "?");
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  int code = failed || not_run ? 1 : 0;
  // As the program does: a sub-script still running must not meet the static destructors.
  ostrafel::kvx::end_process_if_sub_scripts_run(code);
  return code;
}
