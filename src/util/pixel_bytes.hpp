// PixelBytes: the byte buffer of decoded images and their mip chains. A block of a mebibyte or
// more is a mapping of its own, so it goes back to the system when it is freed, on whatever thread
// frees it. Through malloc it would not: glibc raises its mmap threshold each time a mapped block
// is freed, after which blocks this large come from its arenas and stay there once freed (the
// worker threads that decode images and build mip chains each hold one). Smaller blocks, which a
// frame may make, come from operator new. Under AddressSanitizer every block comes from its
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

// Gives the free pages of every malloc arena back to the system (malloc_trim): for memory others
// allocate through malloc, lavapipe's device memory among it. It walks every arena under its lock,
// so it runs on a worker, never on the frame path.
void trim_heap() noexcept;

// The same bytes, whichever allocator holds them.
inline bool operator==(const PixelBytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace ostrafel
