#include "Utils/Core/Crc32.h"

#include <cstring>

#include <zlib.h>

namespace Utils {

namespace {

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes, so eight
// bytes are folded per step with independent look-ups.
using Tables = std::array<Crc32::Table, 8>;

constexpr Tables BuildSlices()
{
    Tables t{};
    t[0] = Crc32::BuildTable();
    for (unsigned i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables g_tables = BuildSlices();
static_assert(g_tables[0][1] == 0x77073096u);

inline std::uint32_t LoadLe32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// From about a kilobyte zlib's braided CRC runs twice as fast as the tables; below
// it (every packet header, most control packets) its set-up costs more than it saves.
constexpr int CZlibFrom = 1024;

} // namespace

unsigned Crc32::Update(const void* data, int length, unsigned crc, bool finalInvert)
{
    std::uint32_t c = crc;
    if (length >= CZlibFrom) {
        // zlib complements the register before and after a run: crc32(c) = ~run(~c).
        c = ~std::uint32_t(crc32_z(~c, static_cast<const Bytef*>(data), z_size_t(length)));
    } else if (length > 0) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t n = std::size_t(length);
        const Table& t0 = g_tables[0];

        while (n >= 8) {
            const std::uint32_t lo = LoadLe32(p) ^ c;
            const std::uint32_t hi = LoadLe32(p + 4);
            c = g_tables[7][lo & 0xFF] ^ g_tables[6][(lo >> 8) & 0xFF] ^
                g_tables[5][(lo >> 16) & 0xFF] ^ g_tables[4][lo >> 24] ^
                g_tables[3][hi & 0xFF] ^ g_tables[2][(hi >> 8) & 0xFF] ^
                g_tables[1][(hi >> 16) & 0xFF] ^ t0[hi >> 24];
            p += 8;
            n -= 8;
        }
        while (n-- > 0) c = t0[(c ^ *p++) & 0xFF] ^ (c >> 8);
    }
    return finalInvert ? ~c : c;
}

} // namespace Utils
