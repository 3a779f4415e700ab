// The drawing, text and image functions inside the running Lua application screen: registered in
// the main state, a frame's clear colour kept across a restart, and frames wanted while images
// load on the workers even when the window is idle.
#include <gtest/gtest.h>

#include <filesystem>

#include "fonts/embedded_fonts.hpp"
#include "fonts/layout_cache.hpp"
#include "fonts/text_system.hpp"
#include "support/kvx_harness.hpp"
#include "textures/image_fixtures.hpp"

namespace ostrafel::kvx {
namespace {

namespace fs = std::filesystem;
using testing::KvxHarness;

std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  fixtures::PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.pixels = fixtures::pattern(std::size_t(w) * h * 4);
  auto bytes = fixtures::encode_png(spec);
  return std::string(bytes.begin(), bytes.end());
}

TEST(KvxDrawing, RowsAreRegistered) {
  KvxHarness h;
  h.write("Launch.lua", "SetMainObject({ OnInit = function() end, OnFrame = function() end })\n");
  ASSERT_TRUE(h.start());
  std::string code = "local names = {}";
  for (const char* name :
       {"NewImageHandle", "SetDrawColor", "GetDrawColor", "SetViewport", "SetDrawLayer",
        "DrawImage", "DrawImageQuad", "GetDrawLayer", "GetAsyncCount", "SetClearColor",
        "DrawString", "DrawStringWidth", "DrawStringCursorIndex"})
    code += std::string(" if type(") + name + ") ~= 'function' then names[#names + 1] = '" + name +
            "' end";
  code +=
      " return #names, table.concat(names, ' '),"
      " getmetatable(NewImageHandle()) == debug.getregistry()['runtime.ImageHandle']";
  EXPECT_EQ(h.run(code), "ok: 0  true");
}

TEST(KvxDrawing, ClearColourLastsAcrossARestartAndReachesTheFrame) {
  KvxHarness h;
  h.write("Launch.lua",
          "SetMainObject({ OnInit = function() end, OnFrame = function() DrawImage(nil, 0, 0, 4, "
          "4) end })\n");
  ASSERT_TRUE(h.start());
  auto f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->clear_color, 0xFF000000u);
  EXPECT_EQ(h.run("SetClearColor(0, 0, 1) Restart()"), "ok:");
  ASSERT_TRUE(h.poll());
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->clear_color, 0xFFFF0000u);
  // Each frame starts in opaque white on layer (0, 0) over the whole window.
  EXPECT_EQ(h.run("SetDrawColor(1, 0, 0) SetDrawLayer(3, 4) SetViewport(5, 5, 1, 1)"), "ok:");
  f = h.frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->items.size(), 1u);
  EXPECT_EQ(f->items[0].color, 0xFFFFFFFFu);
  EXPECT_EQ(f->items[0].clip.x1, 800);
}

// The draw functions know a handle by its state's metatable; a restart makes a new state.
TEST(KvxDrawing, HandlesDrawTheirTextureBeforeAndAfterARestart) {
  KvxHarness h;
  h.write("img.png", png_bytes(2, 2));
  h.write("Launch.lua",
          "local h = NewImageHandle() h:Load('img.png')\n"
          "SetMainObject({ OnInit = function() end, OnFrame = function() DrawImage(h, 0, 0, 4, 4) "
          "end })\n");
  ASSERT_TRUE(h.start());
  for (int round = 0; round < 2; ++round) {
    auto f = h.frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->items.size(), 1u);
    EXPECT_NE(f->items[0].texture, 0u) << "round " << round;
    EXPECT_EQ(h.run("Restart()"), "ok:");
    ASSERT_TRUE(h.poll());
  }
}

TEST(KvxDrawing, LoadsKeepFramesComingUntilApplied) {
  KvxHarness h;
  std::vector<textures::TextureManager::Job> jobs;
  h.texture_manager = Shared<textures::TextureManager>::make(
      [&jobs](textures::TextureManager::Job job) { jobs.push_back(std::move(job)); });
  h.write("img.png", png_bytes(3, 2));
  h.write("Launch.lua",
          "local h\n"
          "SetMainObject({ OnInit = function() end, OnFrame = function()\n"
          "  if not h then h = NewImageHandle() h:Load('img.png', 'ASYNC') end\n"
          "  DrawImage(h, 0, 0, 10, 10)\n"
          "end })\n"
          "function Size() return h:IsLoading(), GetAsyncCount(), h:ImageSize() end\n");
  testing::HarnessOptions options;
  options.focused = false;
  options.cursor_inside = false;
  ASSERT_TRUE(h.start(options));
  auto f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->wants_redraw);
  ASSERT_EQ(jobs.size(), 1u);
  // The worker opens the file after the working folder moved on: the path was made absolute.
  const fs::path before = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  for (auto& job : jobs) job();
  fs::current_path(before);
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->wants_redraw);
  h.texture_manager.borrow_mut()->poll_loads();
  f = h.frame();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->wants_redraw);
  EXPECT_EQ(h.run("return Size()"), "ok: false 0 3 2");
  ASSERT_EQ(f->items.size(), 1u);
  EXPECT_NE(f->items[0].texture, 0u);
}

// The headless runner's frames sweep the layout cache as the window's do: an application that
// draws a new text every frame keeps the layouts of about one frame, however many it drew.
TEST(KvxDrawing, HeadlessFramesKeepTheLayoutsOfOneFrame) {
  KvxHarness h;
  h.text_system = Shared<fonts::TextSystem>::make(ostrafel::testing::embedded_fonts(),
                                                  ostrafel::testing::generic_families());
  h.write("Launch.lua",
          "local frames = 0\n"
          "SetMainObject({ OnInit = function() end, OnExit = function() end, OnFrame = function()\n"
          "  frames = frames + 1\n"
          "  DrawString(0, 0, 'LEFT', 16, 'VAR', 'text number ' .. frames)\n"
          "  DrawString(0, 20, 'LEFT', 16, 'VAR', 'the same text every frame')\n"
          "  if frames == 500 then Exit() end\n"
          "end })\n");
  ASSERT_TRUE(h.start());
  auto exited = h.run_until_exit(600);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  EXPECT_EQ(h.frames, 500);
  // The last frame's two and the one before's new text, which the next sweep drops.
  EXPECT_LE(h.text_system.borrow()->cache().size(), 3u);
  EXPECT_TRUE(h.errors().empty());
}

// One frame of many huge distinct characters behind the application object: the atlas holds to
// the layers the renderer says one texture takes (here its bytes: 3 layers of 4 MiB), what does
// not fit is left out with one record a frame, and the frame after starts afresh.
TEST(KvxDrawing, HugeDistinctCharactersNeverGrowTheAtlasPastTheDevice) {
  KvxHarness h;
  h.text_system = Shared<fonts::TextSystem>::make(ostrafel::testing::embedded_fonts(),
                                                  ostrafel::testing::generic_families());
  testing::AppRig rig(h);
  rig.renderer->limits = textures::TextureLimits{16384, 2048, 16u << 20};
  log::Capture capture;
  h.write("Launch.lua",
          "local chars = {}\n"
          "for c = 33, 126 do chars[#chars + 1] = string.char(c) end\n"
          "local huge, frames = table.concat(chars), 0\n"
          "SetMainObject({ OnInit = function() end, OnFrame = function()\n"
          "  frames = frames + 1\n"
          "  if frames > 2 then DrawString(0, 0, 'LEFT', 16, 'VAR', 'fits') return end\n"
          "  for height = 950, 1000, 10 do DrawString(0, 0, 'LEFT', height, 'VAR', huge) end\n"
          "end })\n");
  auto atlas_layers = [&]() -> std::uint32_t {
    for (const textures::PendingUpload& u : rig.renderer->last->uploads)
      if (const auto* full = std::get_if<textures::FullUpdate>(&u.update); full && u.id == 0)
        return full->image.layers;
    return 0;
  };
  auto left_out = [&] { return capture.messages(log::Level::Warn, log::target::fonts).size(); };
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.renderer->last);
  EXPECT_EQ(h.text_system.borrow()->atlas().max_layers(), 3u);
  EXPECT_EQ(atlas_layers(), 3u);
  const std::size_t drawn = rig.renderer->last->indices.size() / 6;
  EXPECT_GT(drawn, 0u);
  EXPECT_EQ(left_out(), 1u);

  rig.redraw();
  EXPECT_EQ(atlas_layers(), 3u);
  EXPECT_EQ(rig.renderer->last->indices.size() / 6, drawn);
  EXPECT_EQ(left_out(), 2u);

  rig.redraw();
  EXPECT_EQ(atlas_layers(), 1u);
  EXPECT_EQ(rig.renderer->last->indices.size() / 6, 4u);
  EXPECT_EQ(left_out(), 2u);
  EXPECT_FALSE(rig.app->failed());
  EXPECT_TRUE(h.errors().empty());
}

}  // namespace
}  // namespace ostrafel::kvx
