// The example application behind the application object (App rig): started as `vrx1` starts it in
// developer mode, fed window events, closed and exited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/allocation_count.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

namespace fs = std::filesystem;
namespace wev = app::wev;
using screen::LogicalKey;

struct ExampleApp {
  testing::KvxHarness harness;
  testing::AppRig rig{harness};
  ExampleApp() { fs::copy(OSTRAFEL_EXAMPLE_APP, harness.folder(), fs::copy_options::recursive); }
  void key(LogicalKey k, std::string text = {}) {
    rig.app->window_event(rig.loop, wev::KeyboardInput{k, true, false, text});
    rig.app->window_event(rig.loop, wev::KeyboardInput{k, false, false, {}});
  }
};

TEST(KvxExampleApp, RunsBehindTheApplicationObject) {
  ExampleApp e;
  ASSERT_TRUE(e.rig.start());
  ASSERT_TRUE(e.rig.screen());
  ASSERT_EQ(e.rig.loop.attributes.size(), 1u);
  EXPECT_EQ(e.rig.loop.attributes[0].title, "Kelvane 1");
  EXPECT_EQ(e.rig.renderer->calls.front(), "resize 800x600");
  e.key(LogicalKey::character("a"), "a");
  e.key(LogicalKey::named(screen::named_key::Enter), "\r");
  e.rig.app->window_event(e.rig.loop, wev::MouseWheel{wev::MouseWheel::Unit::Lines, 0, 1});
  EXPECT_EQ(e.harness.take_output(),
            "init example\nKD:a:false\nCH:a\nKU:a\nKD:RETURN:false\nCH:\r\nKU:RETURN\n"
            "KD:WHEELUP:false\nKU:WHEELUP\n");

  // A still screen: no draw data, and frames keep coming while focused.
  e.rig.renderer->calls.clear();
  int before = e.harness.window->redraw_requests;
  e.rig.redraw();
  EXPECT_EQ(e.rig.renderer->calls, std::vector<std::string>{"render none"});
  EXPECT_GT(e.harness.window->redraw_requests, before);

  e.rig.app->window_event(e.rig.loop, wev::CloseRequested{});
  EXPECT_FALSE(e.rig.loop.exit_requested);
  e.rig.app->window_event(e.rig.loop, wev::CloseRequested{});
  EXPECT_TRUE(e.rig.loop.exit_requested);
  EXPECT_EQ(e.harness.take_output(), "close 1\nclose 2\nexit\n");
  EXPECT_FALSE(e.rig.app->failed());
}

TEST(KvxExampleApp, EscapeExitsAtTheNextRedraw) {
  ExampleApp e;
  ASSERT_TRUE(e.rig.start());
  e.key(LogicalKey::named(screen::named_key::Escape));
  EXPECT_FALSE(e.rig.loop.exit_requested);
  e.rig.redraw();
  EXPECT_TRUE(e.rig.loop.exit_requested);
  EXPECT_EQ(e.harness.take_output(), "init example\nKD:ESCAPE:false\nescape\nKU:ESCAPE\nexit\n");
  EXPECT_FALSE(e.rig.app->failed());
}

TEST(KvxExampleApp, ARaisingFrameEndsTheLoopAsAFailure) {
  ExampleApp e;
  std::ofstream(e.harness.folder() / "Launch.lua", std::ios::app)
      << "function Main:OnFrame() error('frame broke') end\n";
  ASSERT_TRUE(e.rig.start());
  EXPECT_TRUE(e.rig.loop.exit_requested);
  EXPECT_TRUE(e.rig.app->failed());
  auto errors = e.harness.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("frame broke"), std::string::npos);
}

TEST(KvxExampleApp, SetsItsTitleCopiesPastesAndShowsTheScreenSize) {
  ExampleApp e;
  ASSERT_TRUE(e.rig.start());
  e.harness.take_output();
  e.key(LogicalKey::named(screen::named_key::F1 + 1));
  EXPECT_EQ(e.harness.take_output(), "KD:F2:false\npaste:example text size:800x600\nKU:F2\n");
  ASSERT_FALSE(e.rig.loop.window->titles.empty());
  EXPECT_EQ(e.rig.loop.window->titles.back(), "Kelvane example");
}

// The draw list keeps its capacity and the items change hands with the application object, so
// once the example's frame has been drawn a few times, drawing it again (Lua's own heap aside)
// allocates nothing in C++.
TEST(KvxExampleApp, ASteadyFrameAllocatesNothingInTheDrawPath) {
  ExampleApp e;
  ASSERT_TRUE(e.rig.start());
  kvx::KvxScreen* screen = e.rig.screen();
  ASSERT_TRUE(screen);
  auto draw = [&] {
    auto frame = screen->frame();
    ASSERT_TRUE(frame);
    ASSERT_FALSE(frame->items.empty());
    screen->recycle_items(std::move(frame->items));
  };
  for (int i = 0; i < 3; ++i) draw();
  const std::size_t before = testing::allocations_on_this_thread();
  for (int i = 0; i < 5; ++i) draw();
  EXPECT_EQ(testing::allocations_on_this_thread() - before, 0u);
}

}  // namespace
}  // namespace ostrafel::kvx
