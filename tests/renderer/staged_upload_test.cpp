// Uploads whose bytes a decode job wrote into the renderer's staging memory, read back from
// lavapipe level by level; the staging pool's reuse, bounds and refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <semaphore>
#include <thread>

#include "renderer/frame_gpu_fixture.hpp"
#include "support/time_limit.hpp"
#include "textures/mipmap.hpp"
#include "util/log.hpp"

namespace ostrafel::renderer {
namespace {

using textures::ImageData;
using namespace std::chrono_literals;
using testing::rgba_image;

ImageData gradient(std::uint32_t w, std::uint32_t h) {
  ImageData image;
  image.width = w;
  image.height = h;
  image.bytes.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < image.bytes.size(); ++i)
    image.bytes[i] = std::uint8_t((i / 4 % w) ^ (i / 4 / w * 3) ^ (i % 4 * 85));
  return image;
}

class StagedUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = make();
    ASSERT_TRUE(renderer_);
  }
  std::unique_ptr<GpuRenderer> make() {
    auto renderer = testing::lavapipe_renderer(16, 16, log_);
    if (!renderer) return nullptr;
    renderer->resize(16, 16);
    batcher::FrameDrawData first;
    first.uploads.push_back(
        testing::full(0, rgba_image(1, 1, 0xFFFFFFFF), textures::kAtlasSampler));
    EXPECT_TRUE(renderer->render(std::move(first)));
    return renderer;
  }
  void TearDown() override {
    if (renderer_) EXPECT_TRUE(renderer_->device().queue().wait_idle());
    renderer_.reset();
    for (const auto& m : log_->messages) ADD_FAILURE() << "validation: " << m;
  }

  // The image's bytes moved into staging memory of `from`, as a decode job leaves them.
  static textures::FullUpdate staged(GpuRenderer& from, ImageData image, textures::MipMode mode) {
    auto memory = from.staging_source()->stage(image.bytes.size());
    EXPECT_TRUE(memory);
    if (!memory) return {};
    std::memcpy((*memory)->bytes().data(), image.bytes.data(), image.bytes.size());
    image.bytes.clear();
    return textures::FullUpdate{std::move(image), textures::kImageSampler, mode,
                                std::move(*memory)};
  }

  // Every (layer, level) of texture `id` read back, against `expected`'s bytes in their layout.
  void expect_texture(textures::TextureId id, const ImageData& expected) {
    const GpuTexture* t = renderer_->texture(id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->texture.mip_levels(), expected.mip_level_count);
    std::size_t offset = 0;
    for (std::uint32_t layer = 0; layer < expected.layers; ++layer)
      for (std::uint32_t level = 0; level < expected.mip_level_count; ++level) {
        const auto size =
            textures::level_byte_size(expected.format, expected.width, expected.height, level);
        auto bytes = renderer_->device().queue().read_texture(t->texture, level, layer);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), size);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), expected.bytes.begin() + offset))
            << "layer " << layer << " level " << level;
        offset += size;
      }
  }

  std::shared_ptr<testing::ValidationLog> log_ = std::make_shared<testing::ValidationLog>();
  std::unique_ptr<GpuRenderer> renderer_;
};

// The whole path: a worker thread decodes, builds the chain and fills staging memory; the upload
// frame copies from it; the memory goes back to the pool and the next load of that size reuses it.
TEST_F(StagedUploads, ALoadFinishedOnAWorkerReadsBackAtEveryLevel) {
  std::counting_semaphore<> finished(0);
  std::vector<std::thread> threads;
  textures::TextureManager manager(
      [&](textures::TextureManager::Job job) {
        threads.emplace_back([&finished, job = std::move(job)]() mutable {
          job();
          finished.release();
        });
      },
      [](std::string_view) -> Result<ImageData> { return gradient(640, 480); });
  manager.set_staging(renderer_->staging_source());
  (void)manager.take_uploads();
  ImageData expected = gradient(640, 480);
  textures::embed_mip_chain(expected);
  const std::uint64_t size = expected.bytes.size();
  const gfx::StagingPool& pool = renderer_->staging_pool();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const textures::TextureId id = manager.begin_load("gradient", textures::kImageSampler, true);
    ASSERT_TRUE(finished.try_acquire_for(test::hang_limit(5s)));
    manager.poll_loads();
    batcher::FrameDrawData frame;
    frame.uploads = manager.take_uploads();
    ASSERT_EQ(frame.uploads.size(), 1u);
    const textures::FullUpdate& update = std::get<textures::FullUpdate>(frame.uploads[0].update);
    ASSERT_TRUE(update.staged);
    EXPECT_TRUE(update.image.bytes.empty());
    EXPECT_EQ(pool.bytes_in_use(), size);
    ASSERT_TRUE(renderer_->render(std::move(frame)));
    expect_texture(id, expected);
    ASSERT_TRUE(renderer_->device().queue().wait_idle());
    EXPECT_EQ(pool.bytes_in_use(), 0u);
    EXPECT_EQ(pool.bytes_kept(), size) << "one buffer, kept and reused";
  }
  for (auto& t : threads) t.join();
}

// The rows above those an update marks unsampled arrive as sent in every layer, from host memory
// (the glyph atlas's case) or from the image's own bytes, over a texture of that id that held
// other texels; the rows below are left unwritten, so nothing is said of them.
TEST_F(StagedUploads, RowsAboveTheUnsampledOnesArriveAsSent) {
  ImageData sent = gradient(64, 48);
  sent.layers = 2;
  sent.bytes.insert(sent.bytes.end(), sent.bytes.rbegin(), sent.bytes.rend());
  for (bool host_staged : {false, true}) {
    SCOPED_TRACE(host_staged ? "zeroed host pixels" : "image bytes");
    batcher::FrameDrawData before;
    before.uploads.push_back(testing::full(9, sent, textures::kAtlasSampler));
    ASSERT_TRUE(renderer_->render(std::move(before)));

    textures::FullUpdate update{sent, textures::kAtlasSampler, textures::MipMode::Single};
    if (host_staged) {
      auto pixels = std::make_shared<textures::ZeroedPixels>(sent.bytes.size());
      std::memcpy(pixels->bytes().data(), sent.bytes.data(), sent.bytes.size());
      update.staged = std::move(pixels);
      update.image.bytes.clear();
    }
    update.unsampled_from_row = 5;
    batcher::FrameDrawData frame;
    frame.uploads.push_back({9, std::move(update)});
    ASSERT_TRUE(renderer_->render(std::move(frame)));

    const GpuTexture* t = renderer_->texture(9);
    ASSERT_NE(t, nullptr);
    const std::size_t layer_bytes = 64 * 48 * 4;
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      auto bytes = renderer_->device().queue().read_texture(t->texture, 0, layer);
      ASSERT_TRUE(bytes);
      ASSERT_EQ(bytes->size(), layer_bytes);
      EXPECT_TRUE(std::equal(bytes->begin(), bytes->begin() + 5 * 64 * 4,
                             sent.bytes.begin() + layer * layer_bytes))
          << "layer " << layer;
    }
  }
}

TEST_F(StagedUploads, LayersLevelsAndBlocksCopyFromWhereTheyLie) {
  ImageData layered;  // 4 x 4, two layers of three levels, each (layer, level) its own colour
  layered.width = layered.height = 4;
  layered.layers = 2;
  layered.mip_level_count = 3;
  for (std::uint32_t part = 0; part < 6; ++part) {
    auto level = rgba_image(4 >> (part % 3), 4 >> (part % 3), 0xFF000000 | (part * 0x2A1F37));
    layered.bytes.insert(layered.bytes.end(), level.bytes.begin(), level.bytes.end());
  }
  ImageData bc1;  // 8 x 8: four blocks of different colours, then its 4 x 4 level
  bc1.format = textures::TextureFormat::Bc1RgbaUnorm;
  bc1.width = bc1.height = 8;
  bc1.mip_level_count = 2;
  for (std::uint8_t block = 0; block < 5; ++block)
    bc1.bytes.insert(bc1.bytes.end(), {std::uint8_t(block * 40), 0xF8, 0x1F, block, 0, 0, 0, 0});
  struct Case {
    const char* name;
    ImageData image;
  } cases[] = {{"rgba_layers_and_levels", layered}, {"bc1_levels", bc1}};
  textures::TextureId id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batcher::FrameDrawData frame;
    frame.uploads.push_back({++id, staged(*renderer_, c.image, textures::MipMode::FromImage)});
    ASSERT_TRUE(renderer_->render(std::move(frame)));
    expect_texture(id, c.image);
  }
}

// A renderer made after the load began (a new window) still shows it, through a copy.
TEST_F(StagedUploads, StagingMemoryOfAnotherRendererIsCopied) {
  auto other = make();
  ASSERT_TRUE(other);
  ImageData image = gradient(64, 32);
  batcher::FrameDrawData frame;
  frame.uploads.push_back({5, staged(*other, image, textures::MipMode::Single)});
  ASSERT_TRUE(renderer_->render(std::move(frame)));
  expect_texture(5, image);
  EXPECT_EQ(other->staging_pool().bytes_in_use(), 0u);
  EXPECT_EQ(renderer_->staging_pool().bytes_in_use(), 0u);
  ASSERT_TRUE(other->device().queue().wait_idle());
}

TEST_F(StagedUploads, ShortStagingMemoryIsRefusedAndDrawsNothing) {
  log::Capture capture;
  ImageData image = gradient(8, 8);
  image.bytes.resize(100);
  batcher::FrameDrawData frame;
  frame.uploads.push_back({6, staged(*renderer_, image, textures::MipMode::Single)});
  ASSERT_TRUE(renderer_->render(std::move(frame)));
  EXPECT_EQ(renderer_->texture(6), nullptr);
  EXPECT_EQ(capture.messages(log::Level::Error, log::target::gfx),
            std::vector<std::string>{
                "Texture 6 not uploaded: its data holds 100 bytes where its levels need 256"});
}

// An image written from its own bytes (a synchronous load) passes through the queue's staging
// memory; once the device has copied it, a chunk that large is not kept for later frames.
TEST_F(StagedUploads, TheQueueKeepsNoLargeStagingChunkAfterAnUpload) {
  const std::uint64_t bound = std::uint64_t{32} << 20;
  batcher::FrameDrawData frame;
  frame.uploads.push_back(
      testing::full(7, rgba_image(4096, 2304, 0xFF00FF00), textures::kImageSampler));
  ASSERT_TRUE(renderer_->render(std::move(frame)));
  ASSERT_NE(renderer_->texture(7), nullptr);
  ASSERT_TRUE(renderer_->device().queue().wait_idle());
  EXPECT_LE(renderer_->device().staging_bytes_kept(), bound);
  // Small writes still reuse what is kept.
  for (int i = 0; i < 3; ++i) {
    batcher::FrameDrawData small;
    small.uploads.push_back(
        testing::full(8, rgba_image(64, 64, 0xFF0000FF), textures::kImageSampler));
    ASSERT_TRUE(renderer_->render(std::move(small)));
    ASSERT_TRUE(renderer_->device().queue().wait_idle());
  }
  EXPECT_GT(renderer_->device().staging_bytes_kept(), 0u);
  EXPECT_LE(renderer_->device().staging_bytes_kept(), bound);
}

TEST_F(StagedUploads, ThePoolRefusesWhatItCannotHoldAndKeepsOnlyItsBound) {
  gfx::Device& device = renderer_->device();
  const std::uint64_t mib = std::uint64_t{1} << 20;
  gfx::StagingPool pool = device.create_staging_pool(mib);
  EXPECT_FALSE(pool.acquire(0));
  EXPECT_FALSE(pool.acquire(device.adapter().limits.max_buffer_size + 1));

  // Given back, buffers are kept up to the bound; what lies beyond it is freed as it comes back,
  // so a load larger than the bound leaves no more than the bound held.
  {
    std::vector<gfx::StagingBuffer> held;
    for (int i = 0; i < 3; ++i) held.push_back(*pool.acquire(mib));
    EXPECT_EQ(pool.bytes_in_use(), 3 * mib);
  }
  EXPECT_EQ(pool.bytes_kept(), mib);
  {
    gfx::StagingBuffer large = *pool.acquire(5 * mib);
    EXPECT_EQ(pool.bytes_in_use(), 5 * mib);
  }
  EXPECT_EQ(pool.bytes_in_use(), 0u);
  EXPECT_EQ(pool.bytes_kept(), 0u) << "the large buffer and the older one both exceed the bound";
  gfx::StagingBuffer reused = *pool.acquire(mib);
  reused = gfx::StagingBuffer();
  EXPECT_EQ(pool.bytes_kept(), mib);
  reused = *pool.acquire(mib);
  EXPECT_EQ(pool.bytes_kept(), 0u) << "reused, not made anew";
  EXPECT_EQ(pool.bytes_in_use(), mib);
  // A small request does not take a large buffer.
  reused = gfx::StagingBuffer();
  gfx::StagingBuffer small = *pool.acquire(1000);
  EXPECT_EQ(pool.bytes_kept(), mib);
  EXPECT_EQ(pool.bytes_in_use(), 1000u);

  // Copies from outside the buffer, or from inside a texel block, are refused.
  gfx::TextureDescriptor desc;
  desc.width = desc.height = 8;
  desc.usage = gfx::texture_copy_dst | gfx::texture_binding;
  const gfx::Texture rgba = *device.create_texture(desc);
  desc.format = gfx::TextureFormat::bc1_rgba_unorm;
  const gfx::Texture bc = *device.create_texture(desc);
  gfx::Queue& queue = device.queue();
  EXPECT_FALSE(queue.write_texture_from(rgba, 0, {}, small, 2, 32, 8, 8, 8));
  EXPECT_FALSE(queue.write_texture_from(rgba, 0, {}, small, 800, 32, 8, 8, 8));
  EXPECT_FALSE(queue.write_texture_from(rgba, 0, {}, small, std::uint64_t{1} << 63, 32, 8, 8, 8));
  EXPECT_FALSE(queue.write_texture_from(bc, 0, {}, small, 4, 16, 2, 8, 8));
  EXPECT_TRUE(queue.write_texture_from(bc, 0, {}, small, 8, 16, 2, 8, 8));
  EXPECT_TRUE(queue.write_texture_from(rgba, 0, {}, small, 0, 32, 8, 8, 8));
}

}  // namespace
}  // namespace ostrafel::renderer
