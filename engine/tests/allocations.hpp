// Test support: counts the allocations each thread makes through operator
// new, which this file's source replaces for the whole test program. Work
// that builds something shows as allocations beyond the same work done again.
//
// Thread-safety: each thread has its own count.
#pragma once

#include <cstddef>

namespace zanrik::testing {

// How many times this thread has called operator new (any non-aligned form) so far.
std::size_t allocations_on_this_thread();

}  // namespace zanrik::testing
