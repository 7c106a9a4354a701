// Feeds arbitrary bytes, cut into chunks by the input itself, to the session packet
// reader. Every returned packet must carry data that matches its CRC; the buffered
// bytes never exceed what arrived, and live heap stays within a small multiple of the
// input however large the sizes the headers announce.
#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "SessTranspLayer/StlPacket.h"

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
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
    }
    return p;
}

void Untrack(void* p)
{
    if (p && g_tracking.load(std::memory_order_relaxed)) g_live -= int64_t(malloc_usable_size(p));
}

} // namespace

void* operator new(size_t n) { return Track(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return Track(std::malloc(n ? n : 1)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    void* p = std::malloc(n ? n : 1);
    return p ? Track(p) : nullptr;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Untrack(p); std::free(p); }
void operator delete(void* p) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p) noexcept { Untrack(p); std::free(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); std::free(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace SessTranspLayer;
    if (size < 2) return 0;
    // The first byte picks the chunk size.
    const size_t chunk = 1 + data[0] * 37 % 4096;
    g_live = 0;
    g_peak = 0;
    g_tracking = true;
    {
        StlPacketSerializer r;
        size_t fed = 0;
        for (size_t off = 1; off < size; off += chunk) {
            const size_t n = std::min(chunk, size - off);
            fed += n;
            auto p = r.ProcessData(Utils::ByteArray(data + off, unsigned(n)));
            for (;;) {
                if (p) {
                    if (p->m_dataSize != p->m_data.Size() || p->m_dataSize > CStlMaxDataSize ||
                        StlCrc32(p->m_dataSize ? p->m_data.Data() : nullptr, p->m_dataSize) != p->m_dataCrc)
                        std::abort();
                    Utils::ByteArray again = StlPacketSerializer::Serialize(*p);
                    if (again.Size() != CStlHeaderSize + p->m_dataSize) std::abort();
                }
                if (r.BufferedSize() > fed) std::abort();
                if (!p && !r.Progress()) break;
                p = r.Next();
            }
        }
    }
    g_tracking = false;
    const int64_t bound = 8 * int64_t(size) + 64 * 1024;
    if (g_peak.load() > bound) {
        std::fprintf(stderr, "peak heap %lld bytes for %zu input bytes\n", (long long)g_peak.load(), size);
        std::abort();
    }
    return 0;
}
