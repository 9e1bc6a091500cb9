#include "release_scan.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvor::test {
std::atomic<const char*> g_release_marker{nullptr};
std::atomic<long> g_release_found{0};
}  // namespace kelvor::test

namespace {

void inspect(void* p) noexcept {
    const char* marker = kelvor::test::g_release_marker.load(std::memory_order_relaxed);
    if (p == nullptr || marker == nullptr) return;
    const std::size_t n = malloc_usable_size(p);
    const std::size_t m = std::strlen(marker);
    if (n >= m && memmem(p, n, marker, m) != nullptr)
        kelvor::test::g_release_found.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
