// The renderer on lavapipe, with the slot switch that every fragment used to run and with one
// texture bound per draw, taking turns in one process:
//  - BM_RenderFrame: the renderer's CPU time for one frame of 50,000 quads in 200 batches,
//    excluding the wait for the device; the reference is copying the same vertex and index bytes
//    once.
//  - BM_ImagesFrame: the whole frame (the renderer and the device's work) of 1,000 images of
//    64 px from 10 textures on a 1280 x 800 target, built by the batcher.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "renderer/renderer.hpp"

namespace ostrafel {
namespace {

using renderer::SlotSampling;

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

// Textures 0 to `count`, each `side` pixels square in a colour of its own.
std::unique_ptr<renderer::GpuRenderer> make_renderer(std::uint32_t width, std::uint32_t height,
                                                     SlotSampling sampling,
                                                     textures::TextureId count,
                                                     std::uint32_t side) {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  setenv("VK_DRIVER_FILES", icd, 1);
  renderer::RendererOptions options;
  options.sampling = sampling;
  auto r = renderer::GpuRenderer::create_headless(width, height, options);
  if (!r) return nullptr;
  auto renderer = std::move(*r);
  renderer->resize(width, height);
  batcher::FrameDrawData setup;
  for (textures::TextureId id = 0; id <= count; ++id) {
    textures::ImageData img;
    img.width = img.height = side;
    img.bytes.resize(std::size_t{side} * side * 4);
    for (std::size_t i = 0; i < img.bytes.size(); ++i)
      img.bytes[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0xFF : id * 40 + i / 4 % 251);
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

struct FrameTimes {
  double cpu = 0;     // main thread inside render(), without the device's own work
  double device = 0;  // the device's work inside vkQueueSubmit, for devices that run it there
  double wall = 0;    // render() and the wait for the device to finish
};

FrameTimes timed_frame(renderer::GpuRenderer& r, batcher::FrameDrawData frame) {
  (void)r.device().queue().wait_idle();
  const double submit_before = r.device().submit_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const double start = thread_seconds();
  auto result = r.render(std::move(frame));
  const double spent = thread_seconds() - start;
  (void)r.device().queue().wait_idle();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
  benchmark::DoNotOptimize(result);
  const double device = r.device().submit_cpu_seconds() - submit_before;
  return {spent - device, device, wall.count()};
}

// Manual time: the main thread's CPU time inside render(), excluding the (untimed) wait for the
// device between frames and the device's own work. "vs_copy" is that time over the reference's,
// "frame_ms" the whole frame until the device has finished it.
void BM_RenderFrame(benchmark::State& state, SlotSampling sampling) {
  auto renderer = make_renderer(1024, 768, sampling, kTextures, 4);
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const batcher::FrameDrawData frame = make_frame();
  const double reference = copy_seconds(frame);
  // The first frame makes the bind groups and the staging memory; measure the steady frames.
  (void)renderer->render(batcher::FrameDrawData(frame));
  FrameTimes total;
  for (auto _ : state) {
    const FrameTimes t = timed_frame(*renderer, frame);
    state.SetIterationTime(t.cpu);
    total.cpu += t.cpu;
    total.wall += t.wall;
  }
  const double n = double(state.iterations());
  state.counters["frame_ms"] = total.wall / n * 1e3;
  state.counters["vs_copy"] = total.cpu / n / reference;
  state.counters["copy_us"] = reference * 1e6;
  state.counters["draws"] = double(renderer->last_pass_draws());
}
// 1,000 images of 64 px at scattered, overlapping places, each from the next of 10 textures in
// turn (so every image changes the texture), as an application draws a board of pictures.
batcher::FrameDrawData images_frame() {
  std::vector<batcher::DrawItem> items;
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return float((seed >> 8) % range);
  };
  for (int i = 0; i < 1000; ++i) {
    const float x = next(1280 - 64), y = next(800 - 64);
    batcher::DrawItem item;
    item.positions = {batcher::Vec2{x, y}, {x + 64, y}, {x + 64, y + 64}, {x, y + 64}};
    item.uvs = {batcher::Vec2{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    item.texture = 1 + textures::TextureId(i % 10);
    item.clip = {0, 0, 1e9f, 1e9f};
    items.push_back(item);
  }
  return batcher::build_batches(items, {}, {}, 1);
}

// Manual time: the whole frame, from render() until the device has finished it. "cpu_ms" is the
// main thread's own share.
void BM_ImagesFrame(benchmark::State& state, SlotSampling sampling) {
  auto renderer = make_renderer(1280, 800, sampling, 10, 64);
  if (!renderer) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const batcher::FrameDrawData frame = images_frame();
  // The first frames make the bind groups and the device's shader variants.
  for (int i = 0; i < 2; ++i) (void)renderer->render(batcher::FrameDrawData(frame));
  FrameTimes total;
  for (auto _ : state) {
    const FrameTimes t = timed_frame(*renderer, frame);
    state.SetIterationTime(t.wall);
    total.cpu += t.cpu;
  }
  const double n = double(state.iterations());
  state.counters["cpu_ms"] = total.cpu / n * 1e3;
  state.counters["draws"] = double(renderer->last_pass_draws());
}
// Both schemes of each row, one after the other. Each iteration also waits for the device, so the
// count is fixed.
const bool registered = [] {
  using Row = void (*)(benchmark::State&, SlotSampling);
  const struct {
    const char* name;
    Row row;
    benchmark::TimeUnit unit;
    int iterations;
  } rows[] = {{"BM_RenderFrame", BM_RenderFrame, benchmark::kMicrosecond, 30},
              {"BM_ImagesFrame", BM_ImagesFrame, benchmark::kMillisecond, 10}};
  for (const auto& r : rows)
    for (auto [scheme, sampling] : {std::pair{"slot_switch", SlotSampling::slot_switch},
                                    std::pair{"one_per_draw", SlotSampling::per_draw}})
      benchmark::RegisterBenchmark((std::string(r.name) + "/" + scheme).c_str(), r.row, sampling)
          ->Unit(r.unit)
          ->UseManualTime()
          ->Iterations(r.iterations);
  return true;
}();

}  // namespace
}  // namespace ostrafel
