/*
 * Replaces the global operator new and delete with malloc and free, and counts requests between
 * start and stop. The state is thread_local, so it needs no lock and other threads' allocations
 * stay out of the result. Sanitizer builds leave the replacements out.
 */
#include "TestSupport/AllocCount.h"

#include <cstdlib>
#include <new>

#include "TestSupport/Sanitizer.h"

#if KT_ADDRESS_SANITIZER || KT_THREAD_SANITIZER
#define KT_COUNT_ALLOCS 0
#else
#define KT_COUNT_ALLOCS 1
#endif

namespace {
thread_local bool t_counting = false;
thread_local unsigned t_allocs = 0;
thread_local std::size_t t_bytes = 0;
} // namespace

#if KT_COUNT_ALLOCS
void* operator new(std::size_t n)
{
    if (t_counting) {
        ++t_allocs;
        t_bytes += n;
    }
    // malloc(0) may return null, which would look like a failure, so one byte is requested;
    // t_bytes still grows by 0.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace TestSupport {

bool AllocCountAvailable() { return KT_COUNT_ALLOCS != 0; }

void StartAllocCount()
{
    t_allocs = 0;
    t_bytes = 0;
    t_counting = true;
}

unsigned StopAllocCount()
{
    t_counting = false;
    return t_allocs;
}

std::size_t AllocatedBytes() { return t_bytes; }

} // namespace TestSupport
