#include "Utils/Core/Crc32.h"

#include <zlib.h>

namespace Utils {

// zlib's CRC-32 is this one with the register complemented before and after a run
// (crc32(c) = ~run(~c)), so any starting value maps onto it.
unsigned Crc32::Update(const void* data, int length, unsigned crc, bool finalInvert)
{
    std::uint32_t c = crc;
    if (length > 0) c = ~std::uint32_t(crc32_z(~c, static_cast<const Bytef*>(data), z_size_t(length)));
    return finalInvert ? ~c : c;
}

} // namespace Utils
