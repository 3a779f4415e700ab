// The heap as the program sets it at start: what a thread frees it finds again without faulting
// fresh pages in, and what threads that have ended used goes back to the system.
#include <gtest/gtest.h>
#include <sys/resource.h>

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
