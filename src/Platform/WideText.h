#pragma once
#include <string>

namespace Platform {

// UTF-8 <-> wide text, the one conversion below ESS; Utils' text functions call it.
// Invalid UTF-8 becomes U+FFFD. Pure functions, any thread.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

} // namespace Platform
