// PixelBytes: the byte buffer of decoded images and their mip chains. A block of a mebibyte or
// more is a mapping of its own, so it goes back to the system when it is freed, on whatever thread
// frees it. Through malloc it would not: below the mmap threshold that keep_freed_heap sets,
// blocks this large come from the heap of the thread that makes them (each worker that decodes
// images holds one) and stay there once freed, until a trim. Smaller blocks, which a frame may
// make, come from operator new. Under AddressSanitizer every block comes from its
// allocator, which checks the bounds of each.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace ostrafel {

inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

// The mapping of a block of `bytes`, or std::bad_alloc; given back with unmap_block.
void* map_block(std::size_t bytes);
void unmap_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (maps(n)) return static_cast<T*>(map_block(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (maps(n))
      unmap_block(p, n * sizeof(T));
    else
      ::operator delete(p);
  }
  friend bool operator==(const PixelAllocator&, const PixelAllocator&) = default;

 private:
  static bool maps(std::size_t n) { return kMapsBlocks && n * sizeof(T) >= kOwnMappingBytes; }
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kMapsBlocks = false;
#else
  static constexpr bool kMapsBlocks = true;
#endif
};

using PixelBytes = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// Gives the free pages of every thread's heap back to the system: for memory others allocate
// through malloc, lavapipe's device memory among it, and for what threads that have ended left in
// their heaps (the strings a burst of sub-scripts sent). It walks the heaps under their locks and
// starts threads that take them over, so it runs on a worker, never on the frame path.
void trim_heap() noexcept;

// Keeps what a frame frees for the next, each thread in a heap of its own as glibc has it (eight
// a core), so that threads that allocate hard (busy sub-scripts) hold up neither the renderer's nor
// the workers' (a heap for every thread, one lock, stopped frames beside queued loads).
// lavapipe's queue thread frees megabytes a frame, tens of them for thousands of draws, and
// glibc's own settings (a threshold of 128 KiB to start with) give a heap's free top back at the
// next free and, where a thread's memory spans more than one heap (64 MiB each), the whole
// further heap: the next frame faults all of it in again. So, fixed from the start: blocks under
// 32 MiB come from the heaps (the ceiling glibc's own rule raises its mmap threshold to), the main
// heap's free top is given back past 256 MiB, and 64 MiB of padding keeps a thread's heaps in
// place. With that padding no free gives a thread heap's top back; what large loads, releases and
// sub-scripts leave behind goes back by trim_heap. Called once at start, before other threads
// run; false where the allocator is not glibc's (a sanitizer's).
bool keep_freed_heap() noexcept;

// The same bytes, whichever allocator holds them.
inline bool operator==(const PixelBytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace ostrafel
