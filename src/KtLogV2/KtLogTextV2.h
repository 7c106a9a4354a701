#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Small text helpers of the logging library.
namespace KtLogV2::Detail {

// Bytes as two lower-case hex digits each, separated by one blank ("0a ff 3c").
std::string HexDump(const std::string& bytes);

// "0x" and eight lower-case hex digits.
std::string MaskToHex(std::uint32_t mask);

// "0x" followed by one to eight hex digits of either case; nothing otherwise.
std::optional<std::uint32_t> ParseHexWithPrefix(const std::string& text);

// Decimal signed 16-bit number with an optional sign and no blanks; throws
// BadLexicalCast (an ESS::Exception) when the text is not such a number.
std::int16_t ParseInt16(const std::string& text);

} // namespace KtLogV2::Detail
