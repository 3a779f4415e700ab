// The heap's thresholds as the program sets them at start: what a thread frees it finds again
// without faulting fresh pages in.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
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

}  // namespace
}  // namespace ostrafel
