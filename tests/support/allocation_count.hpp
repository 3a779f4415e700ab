// Counts the C++ heap allocations (operator new) made on the calling thread, for tests that a
// path allocates nothing. Linking allocation_count.cpp into a test program replaces the global
// operator new of that program.
#pragma once
#include <cstddef>

namespace ostrafel::testing {

std::size_t allocations_on_this_thread();

}  // namespace ostrafel::testing
