// Pushing and batching 100,000 quads per frame (reset, pushes, hash, handing the items over,
// batches), against the reference of copying the same items once, the least any recording could
// cost. Judged by the mean frame (goal: under 50 ns per quad); the best frame is shown beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "batcher/batcher.hpp"

namespace ostrafel::batcher {
namespace {

constexpr int kQuads = 100000;
using Clock = std::chrono::steady_clock;

struct Push {
  ClipRect rect;
  std::optional<textures::TextureId> texture;
};

// A frame like a busy screen: mostly untextured boxes and glyph-sized quads, every tenth an image
// from a set of forty, and a clip change every 20,000 quads.
const std::vector<Push>& pushes() {
  static const std::vector<Push> p = [] {
    std::vector<Push> out;
    for (int i = 0; i < kQuads; ++i) {
      const float x = float(i % 1900), y = float((i / 1900) % 1000);
      if (i % 10 == 0)
        out.push_back({{x, y, x + 16, y + 16}, textures::TextureId(1 + i % 40)});
      else
        out.push_back({{x, y, x + 8, y + 12}, std::nullopt});
    }
    return out;
  }();
  return p;
}

void push_frame(DrawList& list) {
  const auto& p = pushes();
  list.reset();
  for (int i = 0; i < kQuads; ++i) {
    if (i % 20000 == 0) list.viewport = {0, float(i / 20000), 1920, 1080};
    list.color = 0xFF000000u | std::uint32_t(i);
    list.push_quad(p[i].rect, p[i].texture, std::nullopt, 0);
  }
}

void BM_PushAndBatch100k(benchmark::State& state) {
  DrawList list;
  std::vector<DrawItem> items;
  std::vector<DrawItem> copy;
  // Two frames first: the list and the items vector trade storage, and both reach their size.
  for (int warm = 0; warm < 2; ++warm) {
    push_frame(list);
    list.take_items(items);
  }
  double ours = 0, reference = 0;
  double best = 1e9, best_reference = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    push_frame(list);
    benchmark::DoNotOptimize(list.frame_hash());
    list.take_items(items);
    FrameDrawData frame = build_batches(items, {}, {}, 1);
    benchmark::DoNotOptimize(frame.batches.data());
    const auto t1 = Clock::now();
    copy.resize(items.size());
    std::memcpy(copy.data(), items.data(), items.size() * sizeof(DrawItem));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    const double b = std::chrono::duration<double>(t2 - t1).count();
    ours += a;
    reference += b;
    best = std::min(best, a);
    best_reference = std::min(best_reference, b);
  }
  const double n = double(state.iterations()) * kQuads;
  state.counters["mean_ns_per_quad"] = ours / n * 1e9;
  state.counters["copy_ns_per_quad"] = reference / n * 1e9;
  state.counters["mean_x_copy"] = ours / reference;
  state.counters["best_ns_per_quad"] = best / kQuads * 1e9;
  state.counters["best_x_copy"] = best / best_reference;
}
BENCHMARK(BM_PushAndBatch100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrafel::batcher
