/*
 * Measures how much heap a stretch of code holds, through replaced allocation operators built on
 * malloc and free. Blocks from new pass through Track, which adds to an atomic live total and
 * raises the peak; delete calls Untrack before the free, while the block's size can still be read.
 * A caller runs Start, the work, Stop and then CheckPeak.
 */
#include "HeapTracker.h"

#include <malloc.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Track(void* p)
{
    if (!p) throw std::bad_alloc();
    if (g_tracking.load(std::memory_order_relaxed)) {
        int64_t now = g_live += int64_t(malloc_usable_size(p));
        int64_t peak = g_peak.load();
        // A failed exchange reloads peak, so the loop ends once this value is stored or another
        // thread has stored one at least as high.
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
    }
    return p;
}

void Untrack(void* p)
{
    if (p && g_tracking.load(std::memory_order_relaxed)) g_live -= int64_t(malloc_usable_size(p));
}

} // namespace

namespace FuzzHeap {

void Start()
{
    g_live = 0;
    g_peak = 0;
    g_tracking = true;
}

void Stop() { g_tracking = false; }

int64_t Peak() { return g_peak.load(); }

void CheckPeak(size_t inputSize, int64_t perInputByte, int64_t allowance)
{
    // With 64 per byte and an allowance of 262144, a 100-byte input may reach 268544.
    if (Peak() > perInputByte * int64_t(inputSize) + allowance) {
        std::fprintf(stderr, "peak heap %lld bytes for %zu input bytes\n", (long long)Peak(), inputSize);
        std::abort();
    }
}

} // namespace FuzzHeap

// malloc(0) may return null, which Track would take for exhausted memory.
void* operator new(size_t n) { return Track(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return Track(std::malloc(n ? n : 1)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    void* p = std::malloc(n ? n : 1);
    // Track throws on null, and an exception leaving this noexcept function would end the program.
    return p ? Track(p) : nullptr;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Untrack(p); std::free(p); }
void operator delete(void* p) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p) noexcept { Untrack(p); std::free(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); std::free(p); }
