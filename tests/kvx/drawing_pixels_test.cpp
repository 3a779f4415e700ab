// What the Lua application draws, on lavapipe: the clear colour, a rectangle and a line of text
// read back at their places, through the same steps the application object takes for a frame.
#include <gtest/gtest.h>

#include "batcher/batcher.hpp"
#include "fonts/text_system.hpp"
#include "renderer/frame_gpu_fixture.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

constexpr std::uint32_t kWidth = 160, kHeight = 80;

TEST(KvxDrawingPixels, ClearColourRectangleAndText) {
  testing::KvxHarness h;
  h.window->size = {kWidth, kHeight};
  h.write("Launch.lua",
          "SetMainObject({ OnInit = function() SetClearColor(0, 0, 1) end, OnFrame = function()\n"
          "  SetDrawColor(1, 0, 0) DrawImage(nil, 10, 10, 20, 20)\n"
          "  DrawString(60, 40, 'LEFT', 32, 'VAR', '^7WWW')\n"
          "end })\n");
  ASSERT_TRUE(h.start());

  auto log = std::make_shared<ostrafel::testing::ValidationLog>();
  auto renderer = ostrafel::testing::lavapipe_renderer(kWidth, kHeight, log);
  ASSERT_TRUE(renderer);
  renderer->resize(kWidth, kHeight);

  // As App::frame does it: the screen's frame (the sweep first), atlas updates, loads, uploads,
  // batches.
  auto frame = h.frame();
  ASSERT_TRUE(frame);
  std::vector<textures::PendingUpload> uploads;
  std::vector<textures::TextureId> released;
  {
    auto textures = h.texture_manager.borrow_mut();
    for (auto& update : h.text_system.borrow_mut()->take_atlas_updates())
      textures->update_texture(0, std::move(update));
    textures->poll_loads();
    uploads = textures->take_uploads();
    released = textures->take_released();
  }
  batcher::FrameDrawData data =
      batcher::build_batches(frame->items, std::move(uploads), std::move(released), frame->scale);
  data.clear_color = frame->clear_color;
  ASSERT_TRUE(renderer->render(std::move(data)));

  auto bytes =
      renderer->device().queue().read_texture(renderer->surface().presented_texture(), 0, 0);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), std::size_t{kWidth} * kHeight * 4);
  const bool bgra = renderer->surface_format() == gfx::TextureFormat::bgra8unorm;
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = bytes->data() + (std::size_t{y} * kWidth + x) * 4;
    return bgra ? Rgba{p[2], p[1], p[0], p[3]} : Rgba{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(2, 2), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(150, 5), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(20, 20), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(29, 29), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(31, 31), (Rgba{0, 0, 255, 255}));
  // The text's line box is (60, 40)-(60 + w, 72): some of it white, nothing of it red, and no
  // white anywhere else.
  int white_inside = 0, white_outside = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      Rgba c = at(x, y);
      const bool white = c.r > 200 && c.g > 200 && c.b > 200;
      const bool inside = x >= 60 && y >= 40 && y < 72;
      (inside ? white_inside : white_outside) += white ? 1 : 0;
    }
  EXPECT_GT(white_inside, 50);
  EXPECT_EQ(white_outside, 0);
  EXPECT_TRUE(renderer->device().queue().wait_idle());
  renderer.reset();
  for (const auto& m : log->messages) ADD_FAILURE() << "validation: " << m;
}

}  // namespace
}  // namespace ostrafel::kvx
