#pragma once
#include <string>

namespace Utils {

// Number texts. Stateless; any thread. Misuse is a fatal assertion.

// Decimal text; "-" before a negative value; the digits are padded with leading
// "0" up to minDigits (after the sign for a negative value).
std::string IntToString(int value, int minDigits = 1);

// Lower-case hex digits without leading zeros (at least one digit), padded to at
// least 2 * minAddBytes digits; "0x" in front when add0xPrefix. minAddBytes above 4
// is fatal.
std::string IntToHexString(unsigned value, bool add0xPrefix = false, int minAddBytes = 0);

// Reads up to 8 hex digits (either case) into *out. With require0x the text must
// start with "0x" (lower-case x) and hold at least one digit after it; without it a
// prefix is refused. Returns false for an empty text, a bad character or a ninth
// digit (out then holds the digits read so far, or is untouched when nothing was read).
bool HexStringToInt(const std::string& text, int* out, bool require0x);

// Bytes as two lower-case hex digits each, separated by one blank. At most maxBytes
// bytes (0: all); a cut dump ends with a blank and cutMarker. pData must not be null.
void DumpToHexString(const void* pData, unsigned size, std::string& out,
                     unsigned maxBytes, const std::string& cutMarker);

// DumpToHexString with the cut marker "(...)".
std::string ToHexDump(const void* data, unsigned size, unsigned maxBytes = 0);

} // namespace Utils
