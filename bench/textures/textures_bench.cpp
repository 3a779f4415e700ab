// Asynchronous image loading on the four workers against decoding the same files one after
// another, and the CPU mip chain against stb_image_resize doing the same sRGB, alpha-weighted
// triangle filter (with its largest per-channel difference from ours). Means and best runs are
// both reported: on a shared machine the mean carries other people's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "textures/image_fixtures.hpp"
#include "textures/mipmap.hpp"
#include "textures/textures.hpp"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace ostrafel::textures {
namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kFiles = 64;

// 64 PNG files of 512 x 512 with smooth gradients and noise, so decoding dominates.
const std::vector<std::string>& png_files() {
  static fixtures::TempDir dir;
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::mt19937 rng(7);
    for (int f = 0; f < kFiles; ++f) {
      const std::uint32_t w = 512, h = 512;
      fixtures::Bytes px(std::size_t(w) * h * 4);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
          p[0] = std::uint8_t(x + f);
          p[1] = std::uint8_t(y * 2);
          p[2] = std::uint8_t((x ^ y) + (rng() & 15));
          p[3] = 255;
        }
      out.push_back(dir.file(std::to_string(f) + ".png",
                             fixtures::encode_png({w, h, 6, 8, std::move(px), {}, {}})));
    }
    return out;
  }();
  return files;
}

void BM_LoadPngFiles(benchmark::State& state) {
  const auto& files = png_files();
  TextureManager manager;
  double pool = 0, serial = 0, best_pool = 1e9, best_serial = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<TextureId> ids;
    for (const auto& f : files) ids.push_back(manager.begin_load(f, kImageSampler, false));
    std::size_t loaded = 0;
    while (loaded < ids.size()) {
      manager.poll_loads();
      loaded = 0;
      for (TextureId id : ids) loaded += manager.texture_state(id)->state == LoadState::Loaded;
      if (loaded < ids.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t1 = Clock::now();
    // Kept, as synchronous loads keep theirs in the upload queue until the frame takes them.
    std::vector<Result<ImageData>> decoded;
    for (const auto& f : files) decoded.push_back(load_image_file(f));
    const auto t2 = Clock::now();
    pool += seconds(t1 - t0);
    serial += seconds(t2 - t1);
    best_pool = std::min(best_pool, seconds(t1 - t0));
    best_serial = std::min(best_serial, seconds(t2 - t1));
    state.PauseTiming();
    decoded.clear();
    (void)manager.take_uploads();
    for (TextureId id : ids) manager.adopt(id).reset();
    (void)manager.take_released();
    state.ResumeTiming();
  }
  state.counters["pool_ms"] = pool / state.iterations() * 1e3;
  state.counters["serial_ms"] = serial / state.iterations() * 1e3;
  state.counters["speedup"] = serial / pool;
  state.counters["best_speedup"] = best_serial / best_pool;
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_LoadPngFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<std::uint8_t> test_image(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x / 8 + (rng() & 7));
      p[1] = std::uint8_t(y / 8);
      p[2] = ((x / 64 + y / 64) % 2) ? 230 : 20;
      // Soft alpha with transparent islands, where alpha weighting matters.
      p[3] = ((x / 32) % 5 == 0) ? 0 : std::uint8_t(128 + (x + y) % 128);
    }
  return px;
}

// The same chain through stb: each level from the previous one.
std::vector<std::vector<std::uint8_t>> stb_chain(const std::vector<std::uint8_t>& level0,
                                                 std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::uint8_t* src = level0.data();
  std::uint32_t sw = w, sh = h;
  for (std::uint32_t i = 1; i < full_mip_level_count(w, h); ++i) {
    const std::uint32_t dw = std::max(w >> i, 1u), dh = std::max(h >> i, 1u);
    out.emplace_back(std::size_t(dw) * dh * 4);
    stbir_resize_uint8_generic(src, int(sw), int(sh), 0, out.back().data(), int(dw), int(dh), 0, 4,
                               3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_SRGB,
                               nullptr);
    src = out.back().data();
    sw = dw;
    sh = dh;
  }
  return out;
}

void BM_MipChain2048(benchmark::State& state) {
  const std::uint32_t w = 2048, h = 2048;
  const auto image = test_image(w, h);
  double ours = 0, reference = 0, best_ours = 1e9, best_reference = 1e9;
  int max_diff = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto levels = generate_mip_chain(image, w, h, full_mip_level_count(w, h));
    const auto t1 = Clock::now();
    const auto ref = stb_chain(image, w, h);
    const auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
    best_ours = std::min(best_ours, seconds(t1 - t0));
    best_reference = std::min(best_reference, seconds(t2 - t1));
    // Every level, where alpha is not 0: under fully transparent pixels the two keep the hidden
    // colour with different epsilons.
    for (std::size_t l = 0; l < levels.size(); ++l)
      for (std::size_t i = 0; i < ref[l].size(); i += 4) {
        if (ref[l][i + 3] == 0) continue;
        for (int c = 0; c < 4; ++c)
          max_diff = std::max(max_diff, std::abs(int(levels[l].rgba[i + c]) - int(ref[l][i + c])));
      }
  }
  state.counters["ours_ms"] = ours / state.iterations() * 1e3;
  state.counters["stb_ms"] = reference / state.iterations() * 1e3;
  state.counters["speedup"] = reference / ours;
  state.counters["best_speedup"] = best_reference / best_ours;
  state.counters["max_diff"] = max_diff;
}
BENCHMARK(BM_MipChain2048)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ostrafel::textures
