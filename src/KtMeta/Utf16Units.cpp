/*
 * Converts wide text to UTF-16 units and back, relying on a wchar_t that can hold a whole code
 * point.
 */
#include "KtMeta/Utf16Units.h"

namespace KtMeta {

namespace {
bool IsHigh(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool IsLow(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }
}

std::u16string ToUtf16Units(const std::wstring& text)
{
    std::u16string r;
    r.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = uint32_t(wc);
        if (c <= 0xffff) {
            r.push_back(char16_t(c));
        } else if (c <= 0x10ffff) {
            // U+1F600 leaves 0xf600: the upper ten bits, 0x3d, give d83d and the lower ten, 0x200,
            // give de00.
            c -= 0x10000;
            r.push_back(char16_t(0xd800 + (c >> 10)));
            r.push_back(char16_t(0xdc00 + (c & 0x3ff)));
        } else {
            r.push_back(char16_t(0xfffd));
        }
    }
    return r;
}

std::wstring FromUtf16Units(const std::u16string& units)
{
    std::wstring r;
    r.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        // The bounds test comes first, so a high surrogate in last place is kept alone.
        if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
            r.push_back(wchar_t(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00)));
            ++i;
        } else {
            r.push_back(wchar_t(u));
        }
    }
    return r;
}

} // namespace KtMeta
