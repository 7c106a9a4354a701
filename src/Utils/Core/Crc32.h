#pragma once
#include <array>
#include <cstdint>

namespace Utils {

// The standard reflected CRC-32 (polynomial 0x04C11DB7, least significant bit first);
// long runs are computed by zlib.
// Stateless; any thread.
class Crc32
{
public:
    // Runs the CRC over length bytes starting from crc; length <= 0 leaves crc as it
    // is. With finalInvert the result is complemented. Update(p, n, 0xFFFFFFFF, true)
    // is the standard CRC-32 ("123456789" gives 0xCBF43926).
    static unsigned Update(const void* data, int length, unsigned crc, bool finalInvert);

    // The 256-entry byte table (entry 1 is 0x77073096).
    using Table = std::array<std::uint32_t, 256>;
    static constexpr Table BuildTable()
    {
        Table t{};
        for (unsigned i = 0; i < 256; ++i) {
            // Dividing the reflected byte, MSB first, then reflecting the remainder is
            // the same as dividing the byte LSB first by the reflected polynomial.
            std::uint32_t r = i;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
            t[i] = r;
        }
        return t;
    }
};

} // namespace Utils
