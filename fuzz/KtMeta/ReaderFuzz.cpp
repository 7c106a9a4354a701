// Feeds arbitrary bytes to the positional msgpack reader for several message shapes.
// Every input must be read or refused by an exception; live heap during one read
// must stay within a small multiple of the input size.
#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include "KtMeta/KtMetaMsgpackSerializer.h"
#include "Fixtures.h"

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

template<class T>
void ReadAs(const Utils::ByteArray& input)
{
    T obj;
    try {
        KtMeta::KtMetaMsgpackSerializer::Deserialize(obj, input);
        // Whatever was accepted must be writable again.
        Utils::ByteArray out;
        KtMeta::KtMetaMsgpackSerializer::Serialize(obj, out);
    } catch (const ESS::Exception&) {
    } catch (const msgpack::type_error&) {
    } catch (const msgpack::parse_error&) {
    } catch (const KtMeta::SmartEnum::ConvertionException&) {
    }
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
    using namespace KtMetaTest;
    if (size == 0 || size > 0xffffffffu) return 0;
    // The first byte picks the message shape; the rest is the payload.
    const uint8_t shape = data[0];
    Utils::ByteArray input(data + 1, unsigned(size - 1));

    // Descriptions are built once, outside the measured read.
    static bool warmed = [] {
        AllTypes a; Example e; One<std::vector<std::string>> v; One<std::wstring> w; One<Utils::ByteArray> b;
        return true;
    }();
    (void)warmed;

    g_live = 0;
    g_peak = 0;
    g_tracking = true;
    switch (shape % 5) {
    case 0: ReadAs<AllTypes>(input); break;
    case 1: ReadAs<Example>(input); break;
    case 2: ReadAs<One<std::vector<std::string>>>(input); break;
    case 3: ReadAs<One<std::wstring>>(input); break;
    default: ReadAs<One<Utils::ByteArray>>(input); break;
    }
    g_tracking = false;

    // Objects, strings and vector items: at most 64 bytes of heap per input byte,
    // plus a fixed allowance for exception objects and their texts.
    const int64_t bound = 64 * int64_t(size) + 256 * 1024;
    if (g_peak.load() > bound) {
        std::fprintf(stderr, "peak heap %lld bytes for %zu input bytes\n", (long long)g_peak.load(), size);
        std::abort();
    }
    return 0;
}
