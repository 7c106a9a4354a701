#pragma once
#include <string>

namespace KtMeta {

// Wide strings travel as UTF-16 units. Both directions are lossless for any unit
// sequence: a valid surrogate pair becomes one character and back, a lone surrogate
// is kept as a wide character of the same value and written back as that one unit.
// A character above U+10FFFF cannot be written and becomes U+FFFD.
std::u16string ToUtf16Units(const std::wstring& text);
std::wstring FromUtf16Units(const std::u16string& units);

} // namespace KtMeta
