// The heap as the program sets it at start: what a thread frees it finds again without faulting
// fresh pages in, threads that allocate hard hold up none of the others, and what threads that
// have ended used goes back to the system.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "support/heap.hpp"
#include "util/pixel_bytes.hpp"

namespace ostrafel {
namespace {

long thread_minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A frame's work on a thread of its own, as a CPU device's queue thread does it: blocks of the
// sizes given, each written, then all freed. The faults of each round after the first, on that
// thread.
std::vector<long> faults_of_rounds(const std::vector<std::size_t>& sizes, int rounds) {
  std::vector<long> faults;
  std::thread([&] {
    std::vector<void*> blocks;
    blocks.reserve(sizes.size());  // before the blocks, so that it holds no later heap in place
    for (int round = 0; round < rounds; ++round) {
      const long before = thread_minor_faults();
      for (std::size_t size : sizes) {
        void* block = std::malloc(size);
        if (!block) continue;
        std::memset(block, 1, size);
        blocks.push_back(block);
      }
      for (void* block : blocks) std::free(block);
      blocks.clear();
      if (round > 0) faults.push_back(thread_minor_faults() - before);
    }
  }).join();
  return faults;
}

TEST(KeepFreedHeap, AThreadThatFreesAndAllocatesAgainFaultsInNoFreshPages) {
#ifdef OSTRAFEL_TEST_SANITIZER_HEAP
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
#endif
  ASSERT_TRUE(keep_freed_heap());
  // Without the settings glibc gives back the heap's free top (or each block's own mapping) at
  // every free, and a further heap as a whole, and the pages come in again the next round.
  std::vector<std::size_t> within_one_heap, beyond_one_heap;
  for (std::size_t i = 0; i < 48; ++i)  // about 27 MB: 4 to 300 KiB, and 1 to 6 MiB
    within_one_heap.push_back(i % 8 == 7 ? (i / 8 + 1) << 20 : (i * 37 % 300 + 4) << 10);
  for (std::size_t i = 0; i < 1400; ++i)  // about 92 MB of 64 KiB: more than a thread's heap
    beyond_one_heap.push_back((std::size_t{64} << 10) - 64 + i % 7 * 16);
  for (const auto& [name, sizes] : {std::pair{"within one heap", within_one_heap},
                                    std::pair{"beyond one heap", beyond_one_heap}}) {
    for (long faults : faults_of_rounds(sizes, 3)) EXPECT_LT(faults, 50) << name;
  }
}

// How long a thread waited for others (its voluntary context switches: a lock it could not take
// puts it to sleep, a machine busy with other work only preempts it), and its CPU time.
struct ThreadWaits {
  long waits = 0;
  double cpu_seconds = 0;
};

ThreadWaits thread_waits() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw,
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6};
}

// Four threads taking and freeing blocks of decoded images' sizes and writing them, as the
// texture workers do, while `busy` threads that stand in for busy sub-scripts allocate and free
// blocks of 1 to 7 KiB (past the per-thread cache, so every call goes to the heap) as fast as
// they can: the four's waits and their blocks per second of their CPU time.
struct PixelRun {
  long waits = 0;
  double blocks_per_cpu_second = 0;
};

PixelRun take_pixel_blocks(int busy) {
  constexpr int kPixelThreads = 4, kRounds = 600;
  const std::size_t sizes[] = {16 << 10, 64 << 10, 144 << 10, 256 << 10, (1 << 20) - (4 << 10)};
  std::atomic<bool> stop{false};
  std::latch busy_running(busy);
  std::vector<std::thread> busy_threads;
  for (int t = 0; t < busy; ++t) {
    busy_threads.emplace_back([&, t] {
      std::vector<void*> kept(64, nullptr);
      unsigned seed = static_cast<unsigned>(t) + 1;
      bool first = true;
      while (!stop.load(std::memory_order_relaxed)) {
        for (void*& block : kept) {
          seed = seed * 1103515245u + 12345u;
          std::free(block);
          block = std::malloc(1100 + (seed >> 16) % 6000);
        }
        if (std::exchange(first, false)) busy_running.count_down();
      }
      for (void* block : kept) std::free(block);
    });
  }
  busy_running.wait();
  std::vector<ThreadWaits> used(kPixelThreads);
  std::vector<std::thread> pixel_threads;
  for (int t = 0; t < kPixelThreads; ++t) {
    pixel_threads.emplace_back([&, t] {
      const ThreadWaits before = thread_waits();
      for (int round = 0; round < kRounds; ++round) {
        void* blocks[std::size(sizes)];
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
          blocks[i] = std::malloc(sizes[i]);
          if (blocks[i]) std::memset(blocks[i], round, sizes[i]);
        }
        for (void* block : blocks) std::free(block);
      }
      const ThreadWaits after = thread_waits();
      used[t] = {after.waits - before.waits, after.cpu_seconds - before.cpu_seconds};
    });
  }
  for (auto& thread : pixel_threads) thread.join();
  stop = true;
  for (auto& thread : busy_threads) thread.join();
  PixelRun run;
  double cpu = 0;
  for (const ThreadWaits& u : used) {
    run.waits += u.waits;
    cpu += u.cpu_seconds;
  }
  run.blocks_per_cpu_second = kPixelThreads * kRounds * std::size(sizes) / std::max(cpu, 1e-6);
  return run;
}

// With one heap for every thread, every call of either group took its one lock: 92-1,694 waits
// beside the busy threads where the four alone waited 0-22 times (on two cores or eight, idle or
// with every core busy with other work), and a quarter to two thirds of the blocks per CPU second.
// With a heap of each thread's own they waited for none, in every one of those.
TEST(KeepFreedHeap, ThreadsThatAllocateHardHoldUpNoneThatTakePixelBlocks) {
#ifdef OSTRAFEL_TEST_SANITIZER_HEAP
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
#endif
  ASSERT_TRUE(keep_freed_heap());
  constexpr long kWaitsAtMost = 20;  // of 12,000 blocks
  PixelRun alone{1 << 30, 0}, beside{1 << 30, 0};
  for (int round = 0; round < 3; ++round) {
    for (int busy : {0, 8}) {
      const PixelRun run = take_pixel_blocks(busy);
      PixelRun& best = busy == 0 ? alone : beside;
      best.waits = std::min(best.waits, run.waits);
      best.blocks_per_cpu_second = std::max(best.blocks_per_cpu_second, run.blocks_per_cpu_second);
    }
  }
  EXPECT_LE(beside.waits, alone.waits + kWaitsAtMost)
      << alone.waits << " waits alone; blocks per CPU second beside / alone: "
      << beside.blocks_per_cpu_second / alone.blocks_per_cpu_second;
}

// Threads that live together and end, as a burst of sub-scripts does: each writes blocks of 1 to
// 8 MiB, hands the first ones to the main thread and frees the others itself, the last first; the
// main thread frees what it got once every thread has ended (as the main state drops the strings
// that sub-scripts sent it), and the heap is trimmed, as the program does then. With a heap for
// each thread every free met the free top of that thread's heap, which no trim reaches: 1.6 GB
// stayed after 128 sub-scripts.
TEST(KeepFreedHeap, WhatThreadsThatEndedUsedGoesBackAtATrim) {
#ifdef OSTRAFEL_TEST_SANITIZER_HEAP
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
#endif
  using testing::resident_bytes;
  ASSERT_TRUE(keep_freed_heap());
  constexpr int kThreads = 24;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t sizes[] = {1 * kMiB, 8 * kMiB, 3 * kMiB, 2 * kMiB, 5 * kMiB, 4 * kMiB};
  constexpr std::size_t kHanded = 3;  // 12 of the 23 MiB
  const std::size_t before = resident_bytes();
  std::vector<std::vector<void*>> handed(kThreads);
  std::size_t peak = 0;
  {
    std::latch all_running(kThreads), all_written(kThreads), all_written_read(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        all_running.arrive_and_wait();  // so that no thread takes over another's heap
        std::vector<void*> blocks;
        blocks.reserve(std::size(sizes));  // before the blocks, so that it holds no heap in place
        for (std::size_t size : sizes) {
          void* block = std::malloc(size);
          if (!block) continue;
          std::memset(block, t + 1, size);
          blocks.push_back(block);
        }
        all_written.arrive_and_wait();
        if (t == 0) peak = resident_bytes();
        all_written_read.arrive_and_wait();
        while (blocks.size() > kHanded) {
          std::free(blocks.back());
          blocks.pop_back();
        }
        handed[t] = std::move(blocks);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (auto& blocks : handed)
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  // The threads' blocks were resident at once: the bound below tells something.
  ASSERT_GT(peak, before + 400 * kMiB);
  trim_heap();
  EXPECT_LE(resident_bytes(), before + 100 * kMiB)
      << "resident " << (before >> 20) << " MiB before, " << (peak >> 20) << " MiB at the peak";
}

}  // namespace
}  // namespace ostrafel
