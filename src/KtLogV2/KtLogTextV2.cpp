/*
 * Converts between bytes, masks, numbers and their text forms. The hex parser reports bad input as
 * an empty optional.
 */
#include "KtLogV2/KtLogTextV2.h"

#include <fmt/format.h>

#include "Utils/LexicalCastV2.h"

namespace KtLogV2::Detail {

std::string HexDump(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        // The cast keeps bytes from 0x80 up from being formatted as negative numbers: 0x0a 0xff
        // gives "0a ff".
        out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

std::string MaskToHex(std::uint32_t mask) { return fmt::format("0x{:08x}", mask); }

std::optional<std::uint32_t> ParseHexWithPrefix(const std::string& text)
{
    // Allows one to eight digits after "0x", so the shifts below cannot push a digit out of 32
    // bits.
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return std::nullopt;
    std::uint32_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return std::nullopt;
        value = (value << 4) | d;
    }
    return value;
}

std::int16_t ParseInt16(const std::string& text) { return LexicalCastImpl<short>(text); }

} // namespace KtLogV2::Detail
