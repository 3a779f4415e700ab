// How many bytes the allocator holds for live allocations, for tests that bound what a piece of
// code keeps, and how much memory the process holds. The sanitizers bring allocators of their own,
// which are asked instead of glibc's.
#pragma once
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRAFEL_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRAFEL_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef OSTRAFEL_TEST_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ostrafel::testing {

inline std::size_t heap_in_use() {
#ifdef OSTRAFEL_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  // Every arena's chunks in use, and the large allocations mapped by themselves.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The process's resident memory, every thread's: what the system gives it and it has not given
// back, whichever allocator asked for it.
inline std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace ostrafel::testing
