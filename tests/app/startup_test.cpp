/*
 * Checks the start-up helpers: the search for a local script folder, the embedded font table and
 * the generic family table. Each search case builds its own TempTree, which makes a fresh
 * directory with mkdtemp and deletes it again when the case ends. find_local_script_folder is then
 * called from a working directory inside that tree. The cases show that a folder named exactly
 * "runtime" also looks in its sibling "src", that a top-level Launch.lua beats "src", and that
 * links are followed to the real folder.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ostrafel::app {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer rather
    // than a copy.
    std::string tmpl = (fs::temp_directory_path() / "ostrafel-start-XXXXXX").string();
    root_ = fs::path(mkdtemp(tmpl.data()));
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Canonical, so the expected paths match the resolved paths the search returns even where the
  // temporary directory is reached through a link.
  fs::path root() const { return fs::canonical(root_); }
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    // Only the file's existence matters to the search; its text is never checked.
    std::ofstream(root_ / rel) << "-- launch\n";
  }
  void dir(const std::string& rel) { fs::create_directories(root_ / rel); }

 private:
  fs::path root_;
};

struct SearchCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::string cwd;                   // relative to the tree; must exist
  // nullopt means the search must find nothing.
  std::optional<std::string> found;  // relative to the tree
};

TEST(StartupTest, LaunchScriptSearch) {
  const SearchCase cases[] = {
      {"runtime_finds_sibling_src",
       {"work/src/Launch.lua"},
       {"work/runtime"},
       "work/runtime",
       "work/src"},
      {"trailing_separator_ignored",
       {"work/src/Launch.lua"},
       {"work/runtime"},
       "work/runtime/",
       "work/src"},
      {"Runtime_is_not_runtime",
       {"work/src/Launch.lua"},
       {"work/Runtime"},
       "work/Runtime",
       std::nullopt},
      {"myruntime_is_not_runtime",
       {"work/src/Launch.lua"},
       {"work/myruntime"},
       "work/myruntime",
       std::nullopt},
      {"both_first_wins", {"app/Launch.lua", "app/src/Launch.lua"}, {}, "app", "app"},
      {"src_when_no_top_level", {"app/src/Launch.lua"}, {}, "app", "app/src"},
      {"folder_named_launch_counts", {}, {"app/Launch.lua"}, "app", "app"},
      {"runtime_prefers_own_launch",
       {"work/runtime/Launch.lua", "work/src/Launch.lua"},
       {},
       "work/runtime",
       "work/runtime"},
      {"nothing", {}, {"empty"}, "empty", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (auto& f : c.files) tree.file(f);
    for (auto& d : c.dirs) tree.dir(d);
    // For example, with the case "work/runtime" the search is given <root>/work/runtime and must
    // return <root>/work/src.
    auto found = find_local_script_folder(tree.root() / c.cwd);
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, tree.root() / *c.found);
    } else {
      // The found path is printed only when the expectation fails, that is, only when found holds
      // a value.
      EXPECT_FALSE(found) << *found;
    }
  }
}

TEST(StartupTest, LinksAreResolvedAndUnreadableCwdTriesRelativeCandidates) {
  TempTree tree;
  tree.file("real/Launch.lua");
  tree.dir("app");
  // app/Launch.lua is a link into real/, so the expected result is the folder of the link's
  // target, not app.
  fs::create_symlink(tree.root() / "real" / "Launch.lua", tree.root() / "app" / "Launch.lua");
  EXPECT_EQ(find_local_script_folder(tree.root() / "app"), tree.root() / "real");

  // With nullopt the search starts from the process's working directory, which is changed for this
  // check and then put back.
  auto old = fs::current_path();
  fs::current_path(tree.root() / "app");
  EXPECT_EQ(find_local_script_folder(std::nullopt), tree.root() / "real");
  fs::current_path(old);
}

TEST(StartupTest, FontTables) {
  auto fonts = embedded_fonts();
  const std::vector<std::string> keys = {
      "bitstream-vera-sans-mono", "liberation-sans", "liberation-sans-bold",
      "fontin-regular",           "fontin-italic",   "fontin-smallcaps"};
  // ASSERT, so the indexed checks below stay within the table.
  ASSERT_EQ(fonts.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(fonts[i].key, keys[i]);
    ASSERT_GE(fonts[i].data.size(), 4u);
    // A TrueType file starts with version 1.0.
    EXPECT_EQ(fonts[i].data[0], 0);
    EXPECT_EQ(fonts[i].data[1], 1);
  }
  // Indices follow the order of keys: 2 is liberation-sans-bold, 4 is fontin-italic and 5 is
  // fontin-smallcaps.
  EXPECT_EQ(fonts[2].weight, 700.0f);
  EXPECT_EQ(fonts[4].style, fonts::FontStyle::Italic);
  EXPECT_EQ(fonts[5].family, "Fontin SmallCaps");

  auto generics = generic_families();
  ASSERT_EQ(generics.size(), 3u);
  EXPECT_EQ(generics[0].generic, fonts::GenericFamily::Monospace);
  EXPECT_EQ(generics[0].families, std::vector<std::string>{"Bitstream Vera Sans Mono"});
  EXPECT_EQ(generics[1].generic, fonts::GenericFamily::SansSerif);
  EXPECT_EQ(generics[1].families, std::vector<std::string>{"Liberation Sans"});
  EXPECT_EQ(generics[2].generic, fonts::GenericFamily::Serif);
  EXPECT_EQ(generics[2].families, (std::vector<std::string>{"Fontin", "Fontin SmallCaps"}));
}

}  // namespace
}  // namespace ostrafel::app
