#pragma once
#include <string>

namespace Utils {

template<class T> class ManagedList;

// Text conversions and utilities; pure functions, any thread. Wide text inside the
// system is std::wstring (UTF-32 on Linux); the "locale code page" is UTF-8.

// Sets LC_CTYPE to C.UTF-8 (so the wide C functions know non-ASCII letters). Call once
// at process start, before other threads exist.
void InitProcessLocale();

std::wstring LocaleStringToUnicode(const std::string& text);
std::string UnicodeToLocaleString(const std::wstring& text);
std::wstring Utf8ToUnicode(const std::string& text);
std::string UnicodeToUtf8(const std::wstring& text);

// Wire and file formats that count UTF-16 code units go through this pair only.
std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const std::u16string& text);

// One wide character per byte by plain value conversion of the (signed) char: only
// ASCII keeps its meaning.
std::wstring Widen(const std::string& text);
// One byte per UTF-16 unit: its low 8 bits (no code page).
std::string ToNarrowString(const std::wstring& text);

// ASCII upper case into out, which must have in's length; false when in holds a byte
// of 0x80 or above (the others are still converted).
bool StringUpCase(const std::string& in, std::string& out);
std::string UpCaseCopy(const std::string& text, bool* ok = nullptr);
std::wstring ToLower(const std::wstring& text);
std::wstring ToUpper(const std::wstring& text);
bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix);

// Strips " \n\r\t" at both ends only.
std::string Trim(const std::string& text);
std::string PadLeft(const std::string& text, int width, char fill);
std::string PadRight(const std::string& text, int width, char fill);

// Pieces of text between the occurrences of separator (an empty separator gives the
// whole text); out is emptied first and owns the pieces.
void Split(const std::string& text, const std::string& separator, ManagedList<std::string>& out,
           bool skipEmpty);

// The translation of a translatable text (no translator is installed: the source text
// with "%n" / "%Ln" replaced by n).
std::wstring Translate(const char* context, const char* sourceText, const char* disambiguation,
                       int n);
// n == -1: text unchanged; else "%n" (and "%Ln" with replaceLocalised) become n.
std::wstring DefaultTranslate(const std::wstring& text, int n, bool replaceLocalised);

} // namespace Utils
