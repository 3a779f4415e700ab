// What a finished asynchronous load of a 4096 x 4096 PNG with mipmaps costs the main thread: the
// CPU time of poll_loads, take_uploads and the renderer's frame that uploads it, excluding the
// device's own work (lavapipe runs it inside vkQueueSubmit on the calling thread). The decode job
// writes the image into the renderer's staging memory. Beside it, in the same run: the same load
// with the image left in its own bytes, so that the upload copies them into staging memory on the
// main thread; copying those bytes once; and the image uploaded with its chain generated at
// upload, as before the workers built it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <semaphore>
#include <thread>

#include "renderer/renderer.hpp"
#include "textures/image_fixtures.hpp"
#include "textures/textures.hpp"

namespace ostrafel {
namespace {

constexpr std::uint32_t kSide = 4096;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

const std::string& png_path() {
  static fixtures::TempDir dir;
  static const std::string path = [] {
    // Smooth gradients with a little noise: a photograph-like file of reasonable size.
    fixtures::Bytes px(std::size_t(kSide) * kSide * 4);
    std::mt19937 rng(11);
    for (std::uint32_t y = 0; y < kSide; ++y)
      for (std::uint32_t x = 0; x < kSide; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * kSide + x) * 4];
        p[0] = std::uint8_t(x / 16 + (rng() & 3));
        p[1] = std::uint8_t(y / 16);
        p[2] = std::uint8_t((x + y) / 32);
        p[3] = 255;
      }
    return dir.file("big.png", fixtures::encode_png({kSide, kSide, 6, 8, std::move(px), {}, {}}));
  }();
  return path;
}

std::unique_ptr<renderer::GpuRenderer> make_renderer() {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  auto r = renderer::GpuRenderer::create_headless(256, 256, {});
  if (!r) return nullptr;
  auto renderer = std::move(*r);
  renderer->resize(256, 256);
  return renderer;
}

// The main thread's CPU time in one frame that carries draw_data, less the device's work.
double frame_seconds(renderer::GpuRenderer& renderer, batcher::FrameDrawData draw_data) {
  (void)renderer.device().queue().wait_idle();
  const double submit_before = renderer.device().submit_cpu_seconds();
  const double start = thread_seconds();
  auto result = renderer.render(std::move(draw_data));
  const double spent =
      thread_seconds() - start - (renderer.device().submit_cpu_seconds() - submit_before);
  if (!result) std::abort();
  return spent;
}

// Copying the bytes once, as any upload does into staging memory.
double copy_seconds(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> target(bytes.size(), 1);
  const double start = thread_seconds();
  std::memcpy(target.data(), bytes.data(), bytes.size());
  benchmark::DoNotOptimize(target.data());
  benchmark::ClobberMemory();
  return thread_seconds() - start;
}

void finished_async_load(benchmark::State& state, bool staged) {
  auto renderer = make_renderer();
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const std::string& path = png_path();
  // Each decode job on a thread of its own, so the benchmark knows when it has finished.
  std::counting_semaphore<> finished(0);
  std::vector<std::thread> threads;
  textures::TextureManager manager([&](textures::TextureManager::Job job) {
    threads.emplace_back([&finished, job = std::move(job)]() mutable {
      job();
      finished.release();
    });
  });
  if (staged) manager.set_staging(renderer->staging_source());
  batcher::FrameDrawData atlas;
  atlas.uploads = manager.take_uploads();
  (void)frame_seconds(*renderer, std::move(atlas));
  std::vector<textures::TextureId> released;
  double copy = 0, polled = 0;
  // One load before the timed ones: the first upload of this size also allocates the staging
  // memory, which later uploads reuse.
  auto one_load = [&] {
    const textures::TextureId id = manager.begin_load(path, textures::kImageSampler, true);
    finished.acquire();
    const double start = thread_seconds();
    manager.poll_loads();
    batcher::FrameDrawData frame;
    frame.uploads = manager.take_uploads();
    frame.released = std::move(released);
    const double poll = thread_seconds() - start;
    if (frame.uploads.size() != 1) std::abort();
    textures::FullUpdate& update = std::get<textures::FullUpdate>(frame.uploads[0].update);
    if (staged != bool(update.staged)) std::abort();
    copy = copy_seconds(update.staged ? update.staged->bytes() : std::span(update.image.bytes));
    const double spent = poll + frame_seconds(*renderer, std::move(frame));
    manager.adopt(id).reset();
    released = manager.take_released();
    polled += poll;
    return spent;
  };
  (void)one_load();
  polled = 0;
  double total = 0, copies = 0;
  for (auto _ : state) {
    const double spent = one_load();
    state.SetIterationTime(spent);
    total += spent;
    copies += copy;
  }
  for (auto& t : threads) t.join();
  const double n = double(state.iterations());
  state.counters["main_ms"] = total / n * 1e3;
  state.counters["poll_ms"] = polled / n * 1e3;
  state.counters["copy_ms"] = copies / n * 1e3;
}

void BM_FinishedAsyncLoad4096(benchmark::State& state) { finished_async_load(state, true); }
BENCHMARK(BM_FinishedAsyncLoad4096)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The reference: the same load with the image in its own bytes, copied at upload.
void BM_FinishedAsyncLoad4096Unstaged(benchmark::State& state) {
  finished_async_load(state, false);
}
BENCHMARK(BM_FinishedAsyncLoad4096Unstaged)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// As before the workers built the chain: level 0 uploaded with its chain generated on the main
// thread at upload.
void BM_ChainAtUpload4096(benchmark::State& state) {
  auto renderer = make_renderer();
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  Result<textures::ImageData> image = textures::load_image_file(png_path());
  if (!image) std::abort();
  auto one_upload = [&] {
    batcher::FrameDrawData frame;
    frame.uploads.push_back(
        {1, textures::FullUpdate{*image, textures::kImageSampler, textures::MipMode::Generate}});
    return frame_seconds(*renderer, std::move(frame));
  };
  (void)one_upload();
  double total = 0;
  for (auto _ : state) {
    const double spent = one_upload();
    state.SetIterationTime(spent);
    total += spent;
  }
  state.counters["main_ms"] = total / double(state.iterations()) * 1e3;
}
BENCHMARK(BM_ChainAtUpload4096)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace ostrafel
