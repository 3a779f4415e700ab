#include "util/pixel_bytes.hpp"

#include <malloc.h>
#include <sys/mman.h>

namespace ostrafel {

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_block(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

void trim_heap() noexcept { ::malloc_trim(0); }

namespace {
constexpr std::size_t kHeapMmapThreshold = std::size_t{32} << 20;
constexpr std::size_t kHeapTrimThreshold = std::size_t{256} << 20;
constexpr std::size_t kHeapTopPad = std::size_t{64} << 20;
}  // namespace

bool keep_freed_heap() noexcept {
  // Any one of the last three also stops glibc's own rule, which would otherwise move the two
  // thresholds.
  return ::mallopt(M_ARENA_MAX, 1) == 1 &&
         ::mallopt(M_MMAP_THRESHOLD, int{kHeapMmapThreshold}) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, int{kHeapTrimThreshold}) == 1 &&
         ::mallopt(M_TOP_PAD, int{kHeapTopPad}) == 1;
}

}  // namespace ostrafel
