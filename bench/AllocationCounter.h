#pragma once
// Counts the program's heap allocations by replacing the global operator new/delete (backed by
// malloc/free). Include it in exactly one file of a benchmark program.
#include <atomic>
#include <cstdlib>
#include <new>

namespace zq::bench {
inline std::atomic<long> gAllocations{0};
inline long allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace zq::bench

// The replaced pair always matches (malloc/free), which GCC cannot see through once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    zq::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
