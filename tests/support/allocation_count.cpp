/*
 * Replaces the program's global operator new and delete so that each allocation made on a thread
 * bumps a thread-local counter, which allocations_on_this_thread reads. Memory comes from malloc
 * and goes back through free.
 */
#include "support/allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace {
// Thread-local, so allocations made on other threads leave this thread's count unchanged.
thread_local std::size_t g_allocations = 0;

void* counted(std::size_t size) {
  ++g_allocations;
  // A zero size asks malloc for one byte so new still returns a usable pointer; a failed malloc
  // becomes std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace ostrafel::testing {
std::size_t allocations_on_this_thread() { return g_allocations; }
}  // namespace ostrafel::testing

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// Counted like the throwing form, but a failed malloc returns null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is not needed, since free finds the block itself.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
