/*
 * Writes numbers and bytes as text and reads hexadecimal text back. Both number writers collect
 * digits from the lowest up in a local array, pad with zeros there and then copy them out
 * backwards. The array sizes bound the padding, and no state is kept between calls.
 */
#include "Utils/Core/IntToString.h"

#include <cstdint>

#include "ESS/Assert.h"

namespace Utils {

namespace {

const char g_hexDigits[] = "0123456789abcdef";

// Writes the hex text into buff; false when it cannot be written.
bool IntToHexString(unsigned value, char* buff, unsigned buffSize, bool add0xPrefix, int minAddBytes)
{
    // More than 4 bytes would overrun digits, which has room for 8 hex digits.
    if (minAddBytes > 4) return false;
    char digits[8];
    int n = 0;
    do {
        digits[n++] = g_hexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    const int minDigits = minAddBytes > 0 ? minAddBytes * 2 : 0;
    while (n < minDigits) digits[n++] = '0';

    // The count includes the terminating zero: 0xabc with the prefix and minAddBytes 2 becomes
    // 0x0abc and needs 7.
    const unsigned need = (add0xPrefix ? 2 : 0) + n + 1;
    if (need > buffSize) return false;
    char* p = buff;
    if (add0xPrefix) { *p++ = '0'; *p++ = 'x'; }
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string IntToString(int value, int minDigits)
{
    // The magnitude in 64 bits, so that INT_MIN has one too.
    std::uint64_t mag = value < 0 ? std::uint64_t(-std::int64_t(value)) : std::uint64_t(value);
    // The array also caps the padding at 24 digits. The sign is not counted: -5 with minDigits 3
    // gives -005.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    while (n < minDigits && n < int(sizeof(digits))) digits[n++] = '0';

    std::string r;
    r.reserve(n + 1);
    if (value < 0) r += '-';
    while (n > 0) r += digits[--n];
    return r;
}

std::string IntToHexString(unsigned value, bool add0xPrefix, int minAddBytes)
{
    char buff[16];
    // The call that fills buff sits inside the assertion, so ESS_ASSERT has to evaluate its
    // argument in every build.
    ESS_ASSERT(IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes));
    return buff;
}

bool HexStringToInt(const std::string& text, int* out, bool require0x)
{
    ESS_ASSERT(out != 0);
    if (text.empty()) return false;
    size_t pos = 0;
    if (require0x) {
        if (text.size() < 3 || text[0] != '0' || text[1] != 'x') return false;
        pos = 2;
    }
    unsigned value = 0;
    *out = 0;
    int count = 0;
    for (; pos < text.size() && text[pos] != '\0'; ++pos) {
        const int d = HexDigit(text[pos]);
        // The ninth digit is refused before the shift, so no bits are lost. Eight digits reach the
        // sign bit: ffffffff reads as -1.
        if (d < 0 || ++count > 8) return false;
        value = (value << 4) | unsigned(d);
        *out = int(value);
    }
    return true;
}

void DumpToHexString(const void* pData, unsigned size, std::string& out,
                     unsigned maxBytes, const std::string& cutMarker)
{
    ESS_ASSERT(pData != 0);
    out.clear();
    if (size == 0) return;
    const bool cut = maxBytes != 0 && maxBytes < size;
    const unsigned shown = cut ? maxBytes : size;
    const auto* p = static_cast<const unsigned char*>(pData);

    // Two digits per byte and a blank between bytes, so 3 bytes need 8 characters. The early
    // return for size 0 keeps the subtraction from wrapping.
    out.resize(std::size_t(shown) * 3 - 1);
    char* o = out.data();
    for (unsigned i = 0; i < shown; ++i) {
        if (i != 0) *o++ = ' ';
        *o++ = g_hexDigits[p[i] >> 4];
        *o++ = g_hexDigits[p[i] & 0xF];
    }
    if (cut) {
        out += ' ';
        out += cutMarker;
    }
}

std::string ToHexDump(const void* data, unsigned size, unsigned maxBytes)
{
    std::string r;
    DumpToHexString(data, size, r, maxBytes, "(...)");
    return r;
}

} // namespace Utils
