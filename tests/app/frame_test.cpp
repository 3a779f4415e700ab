// The redraw sequence and App::frame over a fake window, loop and renderer: when a frame is
// batched, when the renderer gets nothing new, resizes, screen changes, exit and frame errors.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "app/app.hpp"
#include "app/fakes.hpp"
#include "support/fake_renderer.hpp"
#include "app/startup.hpp"
#include "chooser/chooser.hpp"
#include "renderer/renderer.hpp"
#include "textures/textures.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace {

using screen::testing::FakeScreen;
using testing::FakeLoop;
using testing::FakeRenderer;
namespace fs = std::filesystem;

const Shared<fonts::TextSystem>& text() {
  static const Shared<fonts::TextSystem> system =
      Shared<fonts::TextSystem>::make(embedded_fonts(), generic_families());
  return system;
}

// An application object with a real text system, a texture manager whose decode jobs wait here
// until run, and a fake renderer.
struct Rig {
  std::vector<std::string> journal;
  std::vector<textures::TextureManager::Job> jobs;
  FakeLoop loop;
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  Shared<textures::TextureManager> textures = Shared<textures::TextureManager>::make(
      [this](textures::TextureManager::Job job) { jobs.push_back(std::move(job)); });
  std::unique_ptr<App> app;

  explicit Rig(std::unique_ptr<screen::Screen> start) {
    AppServices s;
    s.install_folder = [](args::GameEdition) -> Result<fs::path> { return fs::path("/data/x"); };
    s.installer = [this](args::GameEdition, const fs::path&,
                         Shared<fonts::TextSystem>) -> Result<std::unique_ptr<screen::Screen>> {
      auto next =
          std::make_unique<FakeScreen>("installer", &journal, screen::ScreenKind::Installer);
      next->frame_answer = still();
      return next;
    };
    s.renderer =
        [this](const screen::WindowHandle&) -> Result<std::shared_ptr<renderer::Renderer>> {
      return renderer;
    };
    app = std::make_unique<App>(std::move(start), std::nullopt, std::nullopt, text(), textures,
                                std::move(s));
  }
  static screen::ScreenFrame still() {
    screen::ScreenFrame f;
    f.unchanged = true;
    return f;
  }
  // Opens the window and draws the first, full frame.
  void start() {
    app->resumed(loop);
    redraw();
    renderer->calls.clear();
    journal.clear();
  }
  void redraw() { app->window_event(loop, wev::RedrawRequested{}); }
  int redraws() const { return loop.window->redraw_requests; }
  void run_jobs() {
    for (auto& job : jobs) job();
    jobs.clear();
  }
};

FakeScreen* fake(Rig& rig) { return static_cast<FakeScreen*>(rig.app->screen.get()); }

std::unique_ptr<FakeScreen> still_screen(std::vector<std::string>* journal = nullptr) {
  auto s = std::make_unique<FakeScreen>("start", journal);
  s->frame_answer = Rig::still();
  return s;
}

using Calls = std::vector<std::string>;

TEST(FrameTest, AStillChooserDrawsNothingNewAndAsksForNoRedraw) {
  Rig rig(std::make_unique<chooser::ChooserScreen>(text()));
  rig.app->resumed(rig.loop);
  rig.redraw();
  // The first frame: resized and forced, with the glyphs of its texts going to the atlas.
  ASSERT_EQ(rig.renderer->calls.size(), 2u);
  EXPECT_EQ(rig.renderer->calls[0], "resize 800x600");
  ASSERT_TRUE(rig.renderer->last);
  const auto& uploads = rig.renderer->last->uploads;
  ASSERT_FALSE(uploads.empty());
  for (const auto& u : uploads) EXPECT_EQ(u.id, 0u);

  // Onto box 0 changes the drawing; a move within it does not.
  rig.renderer->calls.clear();
  rig.app->window_event(rig.loop, wev::CursorMoved{400, 260});
  rig.redraw();
  ASSERT_EQ(rig.renderer->calls.size(), 1u);
  EXPECT_NE(rig.renderer->calls[0], "render none");
  rig.app->window_event(rig.loop, wev::CursorMoved{410, 270});
  int before = rig.redraws();
  rig.redraw();
  EXPECT_EQ(rig.renderer->calls.back(), "render none");
  EXPECT_EQ(rig.redraws(), before);
}

// An exposed window gets its picture again, unchanged: the renderer is told, and the redraw asked
// for batches nothing anew.
TEST(FrameTest, AnExposureHasTheUnchangedPicturePutAgain) {
  Rig rig(still_screen());
  rig.start();
  const int before = rig.redraws();
  rig.app->window_event(rig.loop, wev::Exposed{});
  EXPECT_EQ(rig.renderer->calls, (Calls{"exposed"}));
  EXPECT_EQ(rig.redraws(), before + 1);
  rig.redraw();
  EXPECT_EQ(rig.renderer->calls, (Calls{"exposed", "render none"}));
}

// A frame held to the display's refresh counts from its begin, before the screen's frame step,
// so that the wait for the next blank runs beside the frame's work rather than after it.
TEST(FrameTest, TheRendererHearsAFrameBeginBeforeItsWork) {
  std::vector<std::string> journal;
  Rig rig(still_screen(&journal));
  rig.start();
  rig.renderer->journal = &journal;
  journal.clear();
  rig.redraw();
  EXPECT_EQ(journal, (std::vector<std::string>{"frame begins", "start poll", "start frame"}));
}

// Staging memory that answers every request, counting them.
struct CountingStaging final : textures::StagingSource {
  struct Pixels final : textures::StagedPixels {
    explicit Pixels(std::uint64_t size) : bytes_(size) {}
    std::span<std::uint8_t> bytes() override { return bytes_; }
    std::vector<std::uint8_t> bytes_;
  };
  Result<std::unique_ptr<textures::StagedPixels>> stage(std::uint64_t size) override {
    ++requests;
    return std::make_unique<Pixels>(size);
  }
  std::atomic<int> requests{0};
};

TEST(FrameTest, LoadsBegunAfterTheWindowOpensStageInTheRenderersMemory) {
  Rig rig(still_screen());
  auto staging = std::make_shared<CountingStaging>();
  rig.renderer->staging = staging;
  rig.start();
  char dir[] = "/tmp/ostrafel-frame-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const fs::path file = fs::path(dir) / "large.png";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 512;
  image.height = 512;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(512 * 512 * 4, 60);
  ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr));
  const textures::TextureId id =
      rig.textures.borrow_mut()->begin_load(file.string(), textures::kImageSampler, true);
  rig.run_jobs();
  rig.redraw();
  fs::remove_all(dir);
  EXPECT_EQ(staging->requests, 1);
  ASSERT_TRUE(rig.renderer->last);
  ASSERT_EQ(rig.renderer->last->uploads.size(), 1u);
  EXPECT_EQ(rig.renderer->last->uploads[0].id, id);
  const textures::FullUpdate& update =
      std::get<textures::FullUpdate>(rig.renderer->last->uploads[0].update);
  EXPECT_TRUE(update.staged);
  EXPECT_EQ(update.image.mip_level_count, 10u);
}

// The renderer's limits reach the texture manager with the window; a full upload the renderer
// cannot make leaves the texture as the renderer still shows it, and the frames go on.
TEST(FrameTest, UploadsTheRendererCannotMakeLeaveTheTextureAsItIsShown) {
  Rig rig(still_screen());
  rig.renderer->limits = textures::TextureLimits{8, 2};
  rig.start();
  ASSERT_TRUE(rig.textures.borrow()->limits());
  EXPECT_EQ(rig.textures.borrow()->limits()->max_dimension, 8u);
  EXPECT_EQ(rig.textures.borrow()->limits()->max_layers, 2u);
  auto image = [](std::uint32_t side) {
    textures::ImageData i;
    i.width = i.height = side;
    i.bytes.assign(std::size_t(side) * side * 4, 7);
    return i;
  };
  auto state = [&](textures::TextureId id) { return *rig.textures.borrow()->texture_state(id); };
  const textures::TextureId id =
      rig.textures.borrow_mut()->create_texture(image(2), textures::kImageSampler, false);
  rig.renderer->refused.insert(id);
  rig.redraw();
  EXPECT_EQ(state(id).state, textures::LoadState::Loading);

  rig.renderer->refused.clear();
  rig.textures.borrow_mut()->update_texture(
      id,
      textures::FullUpdate{image(2), textures::kImageSampler, textures::MipMode::Single, nullptr});
  rig.redraw();
  EXPECT_EQ(state(id).state, textures::LoadState::Loaded);
  rig.renderer->refused.insert(id);
  rig.textures.borrow_mut()->update_texture(
      id,
      textures::FullUpdate{image(4), textures::kImageSampler, textures::MipMode::Single, nullptr});
  rig.redraw();
  EXPECT_EQ(state(id).state, textures::LoadState::Loaded);
  EXPECT_EQ(state(id).width, 2u);
  EXPECT_EQ(rig.renderer->calls,
            (Calls{"render 0 items 1 uploads 0 released", "render 0 items 1 uploads 0 released",
                   "render 0 items 1 uploads 0 released"}));
}

TEST(FrameTest, WhatMakesAStillFrameBatched) {
  // A finished image load.
  {
    Rig rig(still_screen());
    rig.start();
    char dir[] = "/tmp/ostrafel-frame-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    fs::path file = fs::path(dir) / "a.png";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 2;
    image.format = PNG_FORMAT_RGBA;
    std::uint8_t pixels[16] = {};
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, pixels, 0, nullptr));
    auto id = rig.textures.borrow_mut()->begin_load(file.string(), textures::kImageSampler, false);
    rig.redraw();  // still loading
    rig.run_jobs();
    rig.redraw();
    fs::remove_all(dir);
    EXPECT_EQ(rig.renderer->calls, (Calls{"render none", "render 0 items 1 uploads 0 released"}));
    ASSERT_TRUE(rig.renderer->last);
    EXPECT_EQ(rig.renderer->last->uploads[0].id, id);
  }
  // A release alone.
  {
    Rig rig(still_screen());
    auto id = rig.textures.borrow_mut()->create_texture(
        textures::ImageData{PixelBytes(4), textures::TextureFormat::Rgba8Unorm, 1, 1, 1, 1},
        textures::kImageSampler, false);
    auto handle = rig.textures.borrow()->adopt(id);
    rig.start();
    rig.redraw();
    handle.reset();
    rig.redraw();
    rig.redraw();
    EXPECT_EQ(rig.renderer->calls,
              (Calls{"render none", "render 0 items 0 uploads 1 released", "render none"}));
    EXPECT_EQ(rig.renderer->last->released, std::vector<textures::TextureId>{id});
  }
  // A frame that wants another asks for it, drawn or not.
  {
    Rig rig(still_screen());
    rig.start();
    fake(rig)->frame_answer->wants_redraw = true;
    int before = rig.redraws();
    rig.redraw();
    EXPECT_EQ(rig.renderer->calls, Calls{"render none"});
    EXPECT_EQ(rig.redraws(), before + 1);
  }
}

TEST(FrameTest, ANewClearColourIsAChangedFrame) {
  Rig rig(still_screen());
  rig.start();
  fake(rig)->frame_answer->clear_color = 0xFFFF0000;
  rig.redraw();
  rig.redraw();
  EXPECT_EQ(rig.renderer->calls, (Calls{"render 0 items 0 uploads 0 released", "render none"}));
  ASSERT_TRUE(rig.renderer->last);
  EXPECT_EQ(rig.renderer->last->clear_color, 0xFFFF0000u);
}

TEST(FrameTest, SeveralResizesGiveOneAtTheSizeOfTheRedraw) {
  Rig rig(still_screen());
  rig.start();
  rig.app->window_event(rig.loop, wev::Resized{100, 100});
  rig.app->window_event(rig.loop, wev::Resized{200, 150});
  rig.loop.window->size = {300, 250};
  rig.redraw();
  rig.redraw();
  EXPECT_EQ(rig.renderer->calls,
            (Calls{"resize 300x250", "render 0 items 0 uploads 0 released", "render none"}));
}

TEST(FrameTest, TransitionsOfTheRedraw) {
  // A screen change draws the new screen in full in the same redraw.
  {
    std::vector<std::string> journal;
    Rig rig(still_screen(&journal));
    rig.start();
    fake(rig)->poll_answers.push_back(screen::transition::StartEdition1);
    rig.redraw();
    EXPECT_EQ(rig.renderer->calls, Calls{"render 0 items 0 uploads 0 released"});
    EXPECT_EQ(rig.journal.back(), "installer frame");
    rig.redraw();
    EXPECT_EQ(rig.renderer->calls.back(), "render none");
  }
  // The exit transition: the screen hears Exit and nothing is drawn.
  {
    std::vector<std::string> journal;
    Rig rig(still_screen(&journal));
    rig.start();
    journal.clear();
    fake(rig)->poll_answers.push_back(screen::transition::Exit);
    rig.redraw();
    EXPECT_TRUE(rig.loop.exit_requested);
    EXPECT_EQ(journal, (std::vector<std::string>{"start poll", "start event:Exit"}));
    EXPECT_TRUE(rig.renderer->calls.empty());
    EXPECT_FALSE(rig.app->failed());
  }
}

// A surface lost for good (its window destroyed) ends the program as closing for good does: the
// screen hears Exit, without being asked, and the end is no failure.
TEST(FrameTest, ALostSurfaceEndsTheProgram) {
  std::vector<std::string> journal;
  Rig rig(still_screen(&journal));
  rig.start();
  journal.clear();
  rig.renderer->status = renderer::FrameStatus::surface_lost;
  rig.app->window_event(rig.loop, wev::Resized{640, 480});
  journal.clear();
  rig.redraw();
  EXPECT_TRUE(rig.loop.exit_requested);
  EXPECT_FALSE(rig.app->failed());
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start event:Exit"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start close?"), 0);
  // A signal or the window's destruction seen after it ends nothing twice.
  rig.app->window_event(rig.loop, wev::EndForced{});
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start event:Exit"), 1);
}

TEST(FrameTest, AFailingFrameLogsOnceAndDrawsNothing) {
  log::Capture capture;
  Rig rig(still_screen());
  rig.start();
  fake(rig)->frame_answer = fail("OnFrame: attempt to index a nil value");
  rig.redraw();
  EXPECT_TRUE(rig.renderer->calls.empty());
  EXPECT_TRUE(rig.loop.exit_requested);
  EXPECT_TRUE(rig.app->failed());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, log::target::app);
  EXPECT_EQ(records[0].message, "OnFrame: attempt to index a nil value");
  // Later redraws are ignored.
  rig.redraw();
  EXPECT_TRUE(rig.renderer->calls.empty());
}

}  // namespace
}  // namespace ostrafel::app
