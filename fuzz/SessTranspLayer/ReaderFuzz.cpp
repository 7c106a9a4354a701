// Feeds arbitrary bytes, cut into chunks by the input itself, to the session packet
// reader. Every returned packet must carry data that matches its CRC; the buffered
// bytes never exceed what arrived, and live heap stays within a small multiple of the
// input however large the sizes the headers announce.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../HeapTracker.h"
#include "SessTranspLayer/StlPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace SessTranspLayer;
    if (size < 2) return 0;
    // The first byte picks the chunk size.
    const size_t chunk = 1 + data[0] * 37 % 4096;
    FuzzHeap::Start();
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
    FuzzHeap::Stop();
    FuzzHeap::CheckPeak(size, 8, 64 * 1024);
    return 0;
}
