// Sub-scripts against what they are built from, measured in the same run:
// - an exposed call's round trip (sub-script to OnSubCall and back, frames driven back to back)
//   vs a request and a reply of the same values over a raw channel between two C++ threads
//   (goal: at most 3x);
// - LaunchSubScript("return 1") until OnSubFinished vs new_module_state in a thread started in
//   C++, its end polled for and then joined (goal: at most 1.3x). The reference polls, as the
//   main side of a sub-script does frame after frame, rather than sleeping in join: a main thread
//   that runs on another core makes every unmapping on the state's thread (the closing of the
//   state unmaps its memory) wait for that core's TLB flush, and the two sides must pay alike.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvx/host_state.hpp"
#include "kvx/script.hpp"
#include "kvx/sub_script.hpp"
#include "support/kvx_harness.hpp"

namespace {

using namespace ostrafel;
using Clock = std::chrono::steady_clock;

constexpr const char* kLaunch = R"lua(
SetMainObject({
  OnInit = function() end,
  OnFrame = function() end,
  OnSubCall = function(self, name, a, b) return a, b end,
  OnSubFinished = function() end,
  OnSubError = function(self, id, text) error(text) end,
})
)lua";

std::unique_ptr<testing::KvxHarness> start_harness() {
  auto h = std::make_unique<testing::KvxHarness>();
  h->write("Launch.lua", kLaunch);
  if (!h->start()) std::abort();
  return h;
}

// Seconds from the launch of `code` until OnSubFinished, frames driven back to back.
double run_to_finish(testing::KvxHarness& h, const std::string& code) {
  auto start = Clock::now();
  h.run(code);
  // OnSubFinished runs in the frame that empties the list.
  while (!kvx::borrow<kvx::SubScriptList>(h.L())->running.empty()) {
    if (!h.frame()) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls per measured piece; the two sides alternate piece by piece, so load on the machine falls
// on both alike.
constexpr int kCalls = 2000;
constexpr int kPieces = 10;

double raw_round_trips(int calls) {
  auto [tx, rx] = make_channel<kvx::SubScriptMessage>(kvx::kSubScriptQueueBound);
  auto start = Clock::now();
  std::thread caller([tx = std::move(tx), calls]() mutable {
    for (int i = 0; i < calls; ++i) {
      auto [reply_tx, reply_rx] = make_oneshot<kvx::CallReply>();
      kvx::TransferValues args{{std::int64_t{i}}, {std::string("x")}};
      tx.send({kvx::SubScriptMessage::Call{"f", std::move(args), std::move(reply_tx)}});
      auto reply = reply_rx.recv();
      benchmark::DoNotOptimize(reply);
    }
  });
  for (;;) {
    auto m = rx.recv();
    if (!m) break;
    auto& call = std::get<kvx::SubScriptMessage::Call>(m->kind);
    std::move(call.reply).send(kvx::CallReply(std::move(call.args)));
  }
  caller.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ExposedCallRoundTripVsRawChannel(benchmark::State& st) {
  auto h = start_harness();
  const std::string code =
      "LaunchSubScript('for i = 1, " + std::to_string(kCalls) + " do f(i, \"x\") end', 'f', '')";
  double ours = 0, raw = 0;
  for (auto _ : st) {
    for (int i = 0; i < kPieces; ++i) {
      ours += run_to_finish(*h, code);
      raw += raw_round_trips(kCalls);
    }
  }
  double n = static_cast<double>(st.iterations()) * kCalls * kPieces;
  st.counters["ratio"] = ours / raw;
  st.counters["us_per_call"] = ours / n * 1e6;
  st.counters["raw_us_per_call"] = raw / n * 1e6;
}

void BM_LaunchUntilFinishedVsStateInAThread(benchmark::State& st) {
  auto h = start_harness();
  const std::filesystem::path folder = h->folder() / "lua";
  constexpr int kRuns = 50;
  double ours = 0, raw = 0;
  for (auto _ : st) {
    for (int i = 0; i < kRuns; ++i) {
      ours += run_to_finish(*h, "LaunchSubScript('return 1', '', '')");
      auto start = Clock::now();
      std::atomic<bool> done{false};
      std::thread thread([&] {
        {
          auto state = kvx::new_module_state(folder);
          benchmark::DoNotOptimize(state);
        }
        done.store(true, std::memory_order_release);
      });
      while (!done.load(std::memory_order_acquire)) {
      }
      thread.join();
      raw += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  double n = static_cast<double>(st.iterations()) * kRuns;
  st.counters["ratio"] = ours / raw;
  st.counters["us_per_launch"] = ours / n * 1e6;
  st.counters["raw_us"] = raw / n * 1e6;
}

BENCHMARK(BM_ExposedCallRoundTripVsRawChannel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LaunchUntilFinishedVsStateInAThread)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
