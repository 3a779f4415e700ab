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

}  // namespace ostrafel
