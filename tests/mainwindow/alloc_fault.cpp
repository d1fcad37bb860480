// Replaces the global allocation functions of this test program; all of them
// go to malloc and free, as the library's own do.
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_fail_size{0};

void* allocate(std::size_t n)
{
    std::size_t armed = g_fail_size.load(std::memory_order_relaxed);
    if (armed != 0 && n == armed && g_fail_size.compare_exchange_strong(armed, 0))
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

}  // namespace

namespace brennic::testing {

void fail_next_allocation_of(std::size_t bytes)
{
    g_fail_size.store(bytes);
}

}  // namespace brennic::testing

void* operator new(std::size_t n)
{
    return allocate(n);
}

void* operator new[](std::size_t n)
{
    return allocate(n);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

// The nothrow forms too (std::stable_sort's buffer uses them): left to the
// runtime, their blocks would come back through the free above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
