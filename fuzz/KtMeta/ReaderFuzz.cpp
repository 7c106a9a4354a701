// Feeds arbitrary bytes to the positional msgpack reader for several message shapes.
// Every input must be read or refused by an exception; live heap during one read
// must stay within a small multiple of the input size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../HeapTracker.h"
#include "KtMeta/KtMetaMsgpackSerializer.h"
#include "Fixtures.h"

namespace {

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
    }
}

} // namespace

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

    FuzzHeap::Start();
    switch (shape % 5) {
    case 0: ReadAs<AllTypes>(input); break;
    case 1: ReadAs<Example>(input); break;
    case 2: ReadAs<One<std::vector<std::string>>>(input); break;
    case 3: ReadAs<One<std::wstring>>(input); break;
    default: ReadAs<One<Utils::ByteArray>>(input); break;
    }
    FuzzHeap::Stop();

    // Objects, strings and vector items: at most 64 bytes of heap per input byte,
    // plus a fixed allowance for exception objects and their texts.
    FuzzHeap::CheckPeak(size, 64, 256 * 1024);
    return 0;
}
