#include "worker_pool/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>

#include "support/time_limit.hpp"
#include "support/watchdog.hpp"
#include "util/log.hpp"

namespace ostrafel::worker_pool {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, FourJobsRunAtOnceAndTheFifthWaitsForAFreeWorker) {
  std::latch four_started(4);
  std::promise<void> release_one;
  std::shared_future<void> released = release_one.get_future().share();
  std::promise<void> release_rest;
  std::shared_future<void> rest = release_rest.get_future().share();
  std::atomic<int> finished{0};
  int finished_before_fifth = -1;  // how many of the four had ended when the fifth began
  std::promise<void> fifth_done;
  // Last, so it joins before what its jobs use goes away.
  WorkerPool pool;

  pool.execute([&] {
    four_started.count_down();
    released.wait();
    ++finished;
  });
  for (int i = 0; i < 3; ++i)
    pool.execute([&] {
      four_started.count_down();
      rest.wait();
      ++finished;
    });
  pool.execute([&] {
    finished_before_fifth = finished.load();
    fifth_done.set_value();
  });

  // Four distinct workers have started their jobs; the fifth can only begin on the worker the
  // first one frees, and so sees exactly that one finished (none, had it run beside the four).
  four_started.wait();
  release_one.set_value();
  fifth_done.get_future().wait();
  EXPECT_EQ(finished_before_fifth, 1) << "the fifth ran on the worker the first one freed";
  release_rest.set_value();
}

TEST(WorkerPool, QueuedJobsRunInArrivalOrder) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::mutex m;
  {
    // Three workers are held until the queue behind them has drained through the fourth, which
    // then runs the jobs strictly one after another in queue order.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    WorkerPool pool;
    for (int i = 0; i < 3; ++i) pool.execute([open] { open.wait(); });
    for (int i = 0; i < 100; ++i)
      pool.execute([&, i, guard = std::make_unique<int>(i)] {
        {
          std::lock_guard lock(m);
          order.push_back(*guard);
          threads.insert(std::this_thread::get_id());
        }
        if (i == 99) gate.set_value();
      });
    // The pool's end would drop what has not started.
    test::Watchdog watchdog("the queue draining through one worker");
    open.wait();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Ending the pool drops the jobs that have not started, on the ending thread, without running
// them: a side waiting on one sees its promise broken rather than waiting for ever. The end itself
// still waits for the jobs that are running.
TEST(WorkerPool, EndingThePoolDropsQueuedJobsAndWaitsForRunningOnes) {
  test::Watchdog watchdog("the pool's end with running and queued jobs");
  struct Probe {
    std::mutex& m;
    std::vector<std::thread::id>& destroyed_on;
    ~Probe() {
      std::lock_guard lock(m);
      destroyed_on.push_back(std::this_thread::get_id());
    }
  };
  std::mutex m;
  std::vector<std::thread::id> destroyed_on;
  std::latch running(WorkerPool::kThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  std::atomic<int> queued_ran{0};
  std::atomic<bool> ended{false};
  constexpr int kQueued = 8;
  std::vector<std::future<void>> results;

  auto pool = std::make_unique<WorkerPool>();
  for (int i = 0; i < WorkerPool::kThreads; ++i)
    pool->execute([&] {
      running.count_down();
      released.wait();
      ++finished;
    });
  for (int i = 0; i < kQueued; ++i) {
    std::promise<void> result;
    results.push_back(result.get_future());
    pool->execute([&, result = std::move(result),
                   probe = std::make_unique<Probe>(m, destroyed_on)]() mutable {
      ++queued_ran;
      result.set_value();
    });
  }
  running.wait();

  std::thread::id ender_id;
  std::thread ender([&] {
    ender_id = std::this_thread::get_id();
    pool.reset();
    ended = true;
  });
  for (auto& result : results) EXPECT_THROW(result.get(), std::future_error);
  // Every queued job is gone while the running ones still hold the end.
  EXPECT_FALSE(ended);
  release.set_value();
  ender.join();

  EXPECT_EQ(finished.load(), WorkerPool::kThreads);
  EXPECT_EQ(queued_ran.load(), 0);
  ASSERT_EQ(destroyed_on.size(), std::size_t(kQueued));
  for (const std::thread::id id : destroyed_on) EXPECT_EQ(id, ender_id);
}

TEST(WorkerPool, AThrowingJobIsLoggedAndTheWorkersGoOn) {
  log::Capture capture;
  std::atomic<int> ran{0};
  {
    WorkerPool pool;
    // More throwing jobs than workers: every worker meets one and must survive it.
    for (int i = 0; i < 2 * WorkerPool::kThreads; ++i) {
      pool.execute([i] {
        if (i % 2) throw std::bad_alloc();
        throw std::runtime_error("job " + std::to_string(i));
      });
    }
    pool.execute([] { throw 42; });
    // Queued behind the throwing jobs, so once these have run every throwing one has started
    // and the pool's end waits for it.
    std::latch counted(8);
    for (int i = 0; i < 8; ++i)
      pool.execute([&] {
        ++ran;
        counted.count_down();
      });
    test::Watchdog watchdog("the jobs after the throwing ones");
    counted.wait();
  }
  EXPECT_EQ(ran.load(), 8);
  const auto errors = capture.messages(log::Level::Error, log::target::worker_pool);
  ASSERT_EQ(errors.size(), std::size_t(2 * WorkerPool::kThreads + 1));
  EXPECT_EQ(
      std::count_if(errors.begin(), errors.end(),
                    [](const std::string& m) { return m.find("job 2") != std::string::npos; }),
      1);
  EXPECT_EQ(
      std::count_if(errors.begin(), errors.end(),
                    [](const std::string& m) { return m.find("unknown") != std::string::npos; }),
      1);
}

TEST(WorkerPool, IdlePoolDropsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  { WorkerPool pool; }
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::hang_limit(2s));
}

}  // namespace
}  // namespace ostrafel::worker_pool
