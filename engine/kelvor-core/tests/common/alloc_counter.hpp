#pragma once
// Heap allocations counted by a replaced global operator new. Link alloc_counter.cpp
// into an executable of its own: the replacement holds for every test in it.
#include <atomic>

namespace kelvor::test {
extern std::atomic<long> g_allocations;
}  // namespace kelvor::test
