#include "Platform/Base/WideText.h"

#include <cstdint>
#include <cstring>

#include <QString>

namespace Platform {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the ASCII run that starts the text, eight bytes at a time.
size_t AsciiPrefix(const unsigned char* p, size_t n)
{
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, p + i, 8);
        if (eight & 0x8080808080808080ull) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

} // namespace

bool TryUtf8ToWide(std::string_view text, std::wstring& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // ASCII alone (nearly every log record) widens straight into a buffer of its size.
    size_t ascii = AsciiPrefix(p, text.size());
    if (ascii == text.size() && out.empty()) {
        out = std::wstring(p, end);
        return true;
    }
    // The codec drops a leading byte-order mark: leave that case to it.
    if (text.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return false;
    // Never more characters than bytes: written in place, cut to size at the end.
    const size_t start = out.size();
    out.resize(start + text.size());
    wchar_t* w = out.data() + start;
    while (p < end) {
        for (; ascii > 0; --ascii) *w++ = wchar_t(*p++);
        if (p == end) break;
        const unsigned char c = *p;
        char32_t cp = 0;
        size_t n = 0;
        char32_t min = 0;
        if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; n = 1; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; n = 2; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; n = 3; min = 0x10000; }
        else return false;
        if (size_t(end - p) <= n) return false;
        for (size_t i = 1; i <= n; ++i) {
            if (!IsContinuation(p[i])) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        *w++ = wchar_t(cp);
        p += n + 1;
        ascii = AsciiPrefix(p, size_t(end - p));
    }
    out.resize(size_t(w - out.data()));
    return true;
}

bool TryWideToUtf8(std::wstring_view text, std::string& out)
{
    // Qt's wide decoder drops a leading byte-order mark: leave that case to it.
    if (!text.empty() && text.front() == 0xFEFF) return false;
    out.reserve(out.size() + text.size());
    for (wchar_t w : text) {
        const auto cp = static_cast<char32_t>(w);
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

std::wstring Utf8ToWide(const std::string& text)
{
    std::wstring out;
    if (TryUtf8ToWide(text, out)) return out;
    return QString::fromStdString(text).toStdWString();
}

std::string WideToUtf8(const std::wstring& text)
{
    std::string out;
    if (TryWideToUtf8(text, out)) return out;
    return QString::fromStdWString(text).toStdString();
}

} // namespace Platform
