// What a finished asynchronous load of a 4096 x 4096 PNG with mipmaps costs the main thread: the
// CPU time of poll_loads, take_uploads and the renderer's frame that uploads it, excluding the
// device's own work (lavapipe runs it inside vkQueueSubmit on the calling thread). Beside it, in
// the same run: the same image uploaded with its chain still generated at upload, as before the
// workers built it, and copying the image's bytes once, which any upload does into staging memory.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <random>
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

std::unique_ptr<GpuRenderer> make_renderer() {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  auto r = GpuRenderer::create_headless(256, 256, {});
  if (!r) return nullptr;
  auto renderer = std::move(*r);
  renderer->resize(256, 256);
  return renderer;
}

// The main thread's CPU time in one frame that carries draw_data, less the device's work.
double frame_seconds(GpuRenderer& renderer, FrameDrawData draw_data) {
  (void)renderer.device().queue().wait_idle();
  const double submit_before = renderer.device().submit_cpu_seconds();
  const double start = thread_seconds();
  auto result = renderer.render(std::move(draw_data));
  const double spent =
      thread_seconds() - start - (renderer.device().submit_cpu_seconds() - submit_before);
  if (!result) std::abort();
  return spent;
}

void BM_FinishedAsyncLoad4096(benchmark::State& state) {
  auto renderer = make_renderer();
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const std::string& path = png_path();
  // Each decode job on a thread of its own, so the benchmark knows when it has finished.
  std::counting_semaphore<> finished(0);
  std::vector<std::thread> threads;
  TextureManager manager([&](TextureManager::Job job) {
    threads.emplace_back([&finished, job = std::move(job)]() mutable {
      job();
      finished.release();
    });
  });
  FrameDrawData first;
  first.uploads = manager.take_uploads();
  (void)frame_seconds(*renderer, std::move(first));

  double ours = 0, before = 0, copy = 0, managed = 0;
  std::size_t bytes = 0;
  std::vector<TextureId> released;
  for (auto _ : state) {
    const TextureId id = manager.begin_load(path, kImageSampler, true);
    finished.acquire();
    const double start = thread_seconds();
    manager.poll_loads();
    FrameDrawData frame;
    frame.uploads = manager.take_uploads();
    frame.released = std::move(released);
    const double manager_time = thread_seconds() - start;
    managed += manager_time;
    if (frame.uploads.size() != 1) std::abort();
    // Kept for the two references below.
    ImageData image = std::get<FullUpdate>(frame.uploads[0].update).image;
    const double spent = manager_time + frame_seconds(*renderer, std::move(frame));
    state.SetIterationTime(spent);
    ours += spent;

    // The same level 0 with its chain generated at upload, as before.
    ImageData level0 = image;
    level0.bytes.resize(std::size_t(kSide) * kSide * 4);
    level0.mip_level_count = 1;
    FrameDrawData old_way;
    old_way.uploads.push_back({id, FullUpdate{std::move(level0), kImageSampler, MipMode::Generate}});
    before += frame_seconds(*renderer, std::move(old_way));

    std::vector<std::uint8_t> target(image.bytes.size());
    const double copy_start = thread_seconds();
    std::memcpy(target.data(), image.bytes.data(), image.bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    copy += thread_seconds() - copy_start;
    bytes = image.bytes.size();

    manager.adopt(id).reset();
    released = manager.take_released();
  }
  for (auto& t : threads) t.join();
  const double n = double(state.iterations());
  state.counters["main_ms"] = ours / n * 1e3;
  state.counters["poll_ms"] = managed / n * 1e3;
  state.counters["chain_at_upload_ms"] = before / n * 1e3;
  state.counters["copy_ms"] = copy / n * 1e3;
  state.counters["beyond_copy_ms"] = (ours - copy) / n * 1e3;
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_FinishedAsyncLoad4096)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace ostrafel
