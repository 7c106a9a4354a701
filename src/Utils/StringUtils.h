#pragma once
#include <string>

namespace Utils {

// Text conversions. Wide text inside the system is std::wstring (UTF-32 on Linux);
// the "locale code page" is UTF-8 (the process sets LC_CTYPE to C.UTF-8). Any thread.
std::wstring LocaleStringToUnicode(const std::string& text);
std::string UnicodeToLocaleString(const std::wstring& text);
std::wstring Utf8ToUnicode(const std::string& text);
std::string UnicodeToUtf8(const std::wstring& text);

// Wire and file formats that count UTF-16 code units go through this pair only.
std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const std::u16string& text);

} // namespace Utils
