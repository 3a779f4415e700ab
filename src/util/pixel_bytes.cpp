#include "util/pixel_bytes.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

namespace ostrafel {

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_block(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

namespace {

constexpr std::size_t kHeapMmapThreshold = std::size_t{32} << 20;
constexpr std::size_t kHeapTrimThreshold = std::size_t{256} << 20;
constexpr std::size_t kHeapTopPad = std::size_t{64} << 20;
// A free of this much or more has glibc trim the free top of a thread's heap; less than the mmap
// threshold, so that it comes from the heap.
constexpr std::size_t kTrimmingBlock = std::size_t{128} << 10;

// glibc's own rule, eight heaps a core, fixed here so that a trim knows how many there can be.
int heap_count() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(8u * cores, 8u, 256u));
}

// A sanitizer's allocator keeps no heaps of glibc's to take over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeaps = false;
#else
constexpr bool kGlibcHeaps = true;
#endif

// Where the trimming threads show their blocks, so that the compiler keeps their malloc and free.
std::atomic<void*> g_trimming_block{nullptr};

void allocate_and_free(std::size_t bytes) {
  void* block = std::malloc(bytes);
  g_trimming_block.store(block, std::memory_order_relaxed);
  std::free(block);
}

// A thread's first allocation takes the heap of a thread that has ended, while one is free, else
// one of its own while there can be more, else the next of those in use. So threads twice as many
// as there can be heaps, alive together, each freeing a block once the trim settings are at
// nothing, trim every heap's free top: those ended threads left, which nothing else reaches
// (malloc_trim gives back only the main heap's top and the free chunks within the others), and
// those of running threads, where sub-scripts past the count of heaps put theirs. The settings
// are at nothing only while the threads, already started, free their blocks: a thread that frees
// meanwhile trims its own heap too, as the trim would anyway.
void trim_thread_heaps() noexcept {
  const int threads = 2 * heap_count();
  std::latch attached(threads + 1), go(1), trimmed(threads + 1);
  std::vector<std::thread> trimming;
  trimming.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    try {
      trimming.emplace_back([&] {
        allocate_and_free(1);        // takes its heap
        attached.arrive_and_wait();  // holding it, so that the next thread takes another
        go.wait();
        allocate_and_free(kTrimmingBlock);
        trimmed.count_down();
      });
    } catch (const std::exception&) {
      attached.count_down(threads - i);  // no more threads: the heaps they would take stay
      trimmed.count_down(threads - i);
      break;
    }
  }
  attached.arrive_and_wait();
  ::mallopt(M_TRIM_THRESHOLD, 0);
  ::mallopt(M_TOP_PAD, 0);
  go.count_down();
  trimmed.arrive_and_wait();
  ::mallopt(M_TRIM_THRESHOLD, int{kHeapTrimThreshold});
  ::mallopt(M_TOP_PAD, int{kHeapTopPad});
  for (auto& thread : trimming) thread.join();
}

}  // namespace

void trim_heap() noexcept {
  if constexpr (kGlibcHeaps) {
    // Two trims at once would put the settings back under each other.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    trim_thread_heaps();
  }
  ::malloc_trim(0);
}

bool keep_freed_heap() noexcept {
  // Any one of the last three also stops glibc's own rule, which would otherwise move the two
  // thresholds.
  return ::mallopt(M_ARENA_MAX, heap_count()) == 1 &&
         ::mallopt(M_MMAP_THRESHOLD, int{kHeapMmapThreshold}) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, int{kHeapTrimThreshold}) == 1 &&
         ::mallopt(M_TOP_PAD, int{kHeapTopPad}) == 1;
}

}  // namespace ostrafel
