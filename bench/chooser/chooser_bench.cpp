// A still chooser frame through App::frame (sweep, the chooser's drawing and hash, the texture
// queues, no batching) against a forced one (the same plus batching) in the same run. Counters:
// microseconds per frame of each and the ratio of still to forced.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "chooser/chooser.hpp"
#include "textures/textures.hpp"

namespace ostrafel::app {
namespace {

using Clock = std::chrono::steady_clock;

void BM_StillChooserFrame(benchmark::State& state) {
  auto text = Shared<fonts::TextSystem>::make(embedded_fonts(), generic_families());
  auto textures =
      Shared<textures::TextureManager>::make([](textures::TextureManager::Job job) { job(); });
  App app(std::make_unique<chooser::ChooserScreen>(text), std::nullopt, std::nullopt, text,
          textures, AppServices{});
  app.send_event(screen::ev::Resized{800, 600});
  // The first frame rasterises the glyphs; both kinds then see a warm atlas and cache.
  if (!app.frame(true)) state.SkipWithError("frame failed");
  double still = 0, forced = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = app.frame(false);
    auto t1 = Clock::now();
    auto b = app.frame(true);
    auto t2 = Clock::now();
    if (!a || a->draw_data || !b || !b->draw_data) {
      state.SkipWithError("unexpected frame output");
      break;
    }
    benchmark::DoNotOptimize(b->draw_data->vertices.data());
    still += std::chrono::duration<double>(t1 - t0).count();
    forced += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["still_us"] = still / n * 1e6;
  state.counters["forced_us"] = forced / n * 1e6;
  state.counters["x_forced"] = still / forced;
}
BENCHMARK(BM_StillChooserFrame);

}  // namespace
}  // namespace ostrafel::app
