#pragma once
#include <string>
#include <string_view>

namespace Platform {

// UTF-8 <-> wide text, the one conversion below ESS; Utils' text functions call it.
// Invalid UTF-8 becomes U+FFFD. Pure functions, any thread.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// The direct conversions behind the two above, for text that needs no repair: false
// (out unspecified) for invalid UTF-8 or a leading byte-order mark, and for wide text
// with a leading byte-order mark, surrogates or values above U+10FFFF. Callers then take Qt's codec, whose repair
// rules the stored texts follow. Appends to out.
bool TryUtf8ToWide(std::string_view text, std::wstring& out);
bool TryWideToUtf8(std::wstring_view text, std::string& out);

} // namespace Platform
