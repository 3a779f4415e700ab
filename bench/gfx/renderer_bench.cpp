// The renderer's CPU time for one frame of 50,000 quads in 200 batches on lavapipe, excluding the
// wait for the device; the reference is copying the same vertex and index bytes once.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "renderer/renderer.hpp"

namespace ostrafel {
namespace {

constexpr int kQuads = 50'000;
constexpr int kBatches = 200;
constexpr textures::TextureId kTextures = 64;

batcher::FrameDrawData make_frame() {
  batcher::FrameDrawData d;
  d.vertices.reserve(kQuads * 4);
  d.indices.reserve(kQuads * 6);
  const int per_batch = kQuads / kBatches;
  for (int b = 0; b < kBatches; ++b) {
    batcher::Batch batch;
    batch.texture_ids = {0, 1 + textures::TextureId(b) % kTextures,
                         1 + textures::TextureId(b * 7 + 3) % kTextures};
    batch.clip = {0, float(b % 4) * 10, 1024, 768};
    batch.first_index = static_cast<std::uint32_t>(d.indices.size());
    for (int q = 0; q < per_batch; ++q) {
      const float x = float((b * per_batch + q) % 1000), y = float(q % 700);
      const auto v = static_cast<std::uint32_t>(d.vertices.size());
      const std::uint32_t slot = q % 3;
      d.vertices.push_back({{x, y}, {0, 0}, 0xFFFFFFFF, slot, 0});
      d.vertices.push_back({{x + 8, y}, {1, 0}, 0xFFFFFFFF, slot, 0});
      d.vertices.push_back({{x + 8, y + 8}, {1, 1}, 0xFFFFFFFF, slot, 0});
      d.vertices.push_back({{x, y + 8}, {0, 1}, 0xFFFFFFFF, slot, 0});
      for (std::uint32_t i : {v, v + 1, v + 3, v + 1, v + 2, v + 3}) d.indices.push_back(i);
    }
    batch.end_index = static_cast<std::uint32_t>(d.indices.size());
    d.batches.push_back(std::move(batch));
  }
  return d;
}

std::unique_ptr<renderer::GpuRenderer> make_renderer() {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  setenv("VK_DRIVER_FILES", icd, 1);
  auto r = renderer::GpuRenderer::create_headless(1024, 768, {});
  if (!r) return nullptr;
  auto renderer = std::move(*r);
  renderer->resize(1024, 768);
  batcher::FrameDrawData setup;
  for (textures::TextureId id = 0; id <= kTextures; ++id) {
    textures::ImageData img;
    img.width = img.height = 4;
    img.bytes.assign(64, 0xff);
    setup.uploads.push_back({id, textures::FullUpdate{std::move(img), textures::kImageSampler,
                                                      textures::MipMode::Single}});
  }
  (void)renderer->render(std::move(setup));
  return renderer;
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The reference: copying the frame's vertex and index bytes once, the least any renderer does.
double copy_seconds(const batcher::FrameDrawData& frame) {
  const std::size_t vbytes = frame.vertices.size() * sizeof(batcher::Vertex);
  const std::size_t ibytes = frame.indices.size() * 4;
  std::vector<std::byte> target(vbytes + ibytes);
  constexpr int kRuns = 50;
  const double start = thread_seconds();
  for (int i = 0; i < kRuns; ++i) {
    std::memcpy(target.data(), frame.vertices.data(), vbytes);
    std::memcpy(target.data() + vbytes, frame.indices.data(), ibytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  return (thread_seconds() - start) / kRuns;
}

// Manual time: the main thread's CPU time inside render(), excluding the (untimed) wait for the
// device between frames and the device's own work, which lavapipe runs inside vkQueueSubmit on
// the calling thread. "vs_copy" is that time over the reference's.
void BM_RenderFrame(benchmark::State& state) {
  auto renderer = make_renderer();
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const batcher::FrameDrawData frame = make_frame();
  const double reference = copy_seconds(frame);
  // The first frame makes the bind groups and the staging memory; measure the steady frames.
  (void)renderer->render(batcher::FrameDrawData(frame));
  double total = 0;
  for (auto _ : state) {
    batcher::FrameDrawData copy = frame;
    (void)renderer->device().queue().wait_idle();
    const double submit_before = renderer->device().submit_cpu_seconds();
    const double start = thread_seconds();
    auto result = renderer->render(std::move(copy));
    const double device_work = renderer->device().submit_cpu_seconds() - submit_before;
    const double spent = thread_seconds() - start - device_work;
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(spent);
    total += spent;
  }
  state.counters["vs_copy"] = total / double(state.iterations()) / reference;
  state.counters["copy_us"] = reference * 1e6;
}
// Each iteration also waits for the device, so the count is fixed.
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace ostrafel
