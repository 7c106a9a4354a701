/*
 * Converts text between wide strings, UTF-8, UTF-16 and raw bytes, and offers small helpers for
 * case, trimming, padding, splitting and number substitution. Conversions go through the strict
 * platform functions or through QString, with a Qt codec as the fallback for text that the strict
 * ones reject. The functions share no state of their own, but the wide case functions depend on
 * the process-wide LC_CTYPE, so InitProcessLocale has to run before they meet non-ASCII letters.
 */
#include "Utils/Core/StringUtils.h"

#include <clocale>
#include <cwctype>

#include <QString>
#include <QTextCodec>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include "ESS/Assert.h"
#include "Platform/Base/WideText.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/ManagedList.h"

namespace Utils {

namespace {

// The local code page is UTF-8 on this platform, whatever LC_CTYPE says at the moment.
const char* const g_localeCodecName = "UTF-8";

QTextCodec* LocaleCodec()
{
    QTextCodec* pC = QTextCodec::codecForName(g_localeCodecName);
    ESS_ASSERT(pC != 0);
    return pC;
}

} // namespace

void InitProcessLocale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

std::wstring LocaleStringToUnicode(const std::string& text)
{
    if (text.empty()) return {};
    // Valid UTF-8 converts directly; the codec repairs the rest by its own rules.
    std::wstring out;
    if (Platform::TryUtf8ToWide(text, out)) return out;
    // Reached only by malformed input, so the result may differ from the original bytes and need
    // not convert back to them.
    return LocaleCodec()->toUnicode(text.data(), int(text.size())).toStdWString();
}

std::string UnicodeToLocaleString(const std::wstring& text)
{
    if (text.empty()) return {};
    std::string out;
    if (Platform::TryWideToUtf8(text, out)) return out;
    QByteArray res = LocaleCodec()->fromUnicode(QString::fromStdWString(text));
    // The input was not empty, so an empty result would mean that the codec dropped the text.
    ESS_ASSERT(res.size() != 0);
    return std::string(res.constData(), size_t(res.size()));
}

std::wstring Utf8ToUnicode(const std::string& text) { return Platform::Utf8ToWide(text); }

std::string UnicodeToUtf8(const std::wstring& text) { return Platform::WideToUtf8(text); }

std::u16string ToUtf16(const std::wstring& text)
{
    // A character above U+FFFF becomes two units, so the result can be longer than the wide text
    // on Linux.
    return QString::fromStdWString(text).toStdU16String();
}

std::wstring FromUtf16(const std::u16string& text)
{
    return QString::fromStdU16String(text).toStdWString();
}

std::wstring Widen(const std::string& text)
{
    std::wstring r;
    r.reserve(text.size());
    for (char c : text) r.push_back(wchar_t(c));
    return r;
}

std::string ToNarrowString(const std::wstring& text)
{
    const std::u16string units = ToUtf16(text);
    std::string r;
    r.reserve(units.size());
    // The high byte is dropped: U+0041 gives 0x41, and U+0416 gives 0x16.
    for (char16_t u : units) r.push_back(char(u & 0xFF));
    return r;
}

bool StringUpCase(const std::string& in, std::string& out)
{
    // The output is written by index and never resized, so the caller sizes it first, as
    // UpCaseCopy does.
    ESS_ASSERT(in.size() == out.size());
    bool ok = true;
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) ok = false;
        // The range test uses plain ASCII codes and so ignores the locale; other bytes are copied
        // as they are, which keeps UTF-8 sequences intact.
        out[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : in[i];
    }
    return ok;
}

std::string UpCaseCopy(const std::string& text, bool* ok)
{
    std::string out(text.size(), '\0');
    const bool res = StringUpCase(text, out);
    if (ok) *ok = res;
    return out;
}

std::wstring ToLower(const std::wstring& text)
{
    std::wstring r(text);
    // Maps one character to one character, so the length never changes. Which non-ASCII letters
    // are known depends on LC_CTYPE.
    for (auto& c : r) c = wchar_t(std::towlower(wint_t(c)));
    return r;
}

std::wstring ToUpper(const std::wstring& text)
{
    std::wstring r(text);
    for (auto& c : r) c = wchar_t(std::towupper(wint_t(c)));
    return r;
}

bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    return boost::algorithm::iequals(text.substr(0, prefix.size()), prefix);
}

std::string Trim(const std::string& text)
{
    static const char* const ws = " \n\r\t";
    const size_t first = text.find_first_not_of(ws);
    // Empty or all-blank text stops here; substr with npos as its start would throw.
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(ws);
    // For "  ab " first is 2 and last is 3, so two characters are kept.
    return text.substr(first, last - first + 1);
}

std::string PadLeft(const std::string& text, int width, char fill)
{
    // The sign is tested first, because a negative width cast to size_t would become huge. Longer
    // text is never cut; "7" with width 3 and fill '0' gives "007".
    if (width <= 0 || text.size() >= size_t(width)) return text;
    return std::string(size_t(width) - text.size(), fill) + text;
}

std::string PadRight(const std::string& text, int width, char fill)
{
    if (width <= 0 || text.size() >= size_t(width)) return text;
    return text + std::string(size_t(width) - text.size(), fill);
}

void Split(const std::string& text, const std::string& separator, ManagedList<std::string>& out,
           bool skipEmpty)
{
    out.Clear();
    auto add = [&](const std::string& piece) {
        if (piece.empty() && skipEmpty) return;
        out.Add(new std::string(piece));
    };
    // An empty separator would be found at pos itself and pos would never advance, so the loop
    // below would not end.
    if (separator.empty()) {
        add(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        const size_t next = text.find(separator, pos);
        if (next == std::string::npos) {
            // The rest after the last separator is a piece too, even when empty: "a," split at ","
            // gives "a" and "", or just "a" with skipEmpty.
            add(text.substr(pos));
            return;
        }
        add(text.substr(pos, next - pos));
        pos = next + separator.size();
    }
}

std::wstring Translate(const char* context, const char* sourceText, const char* disambiguation,
                       int n)
{
    // No translator is ever installed: texts stay as written.
    return DefaultTranslate(Utf8ToUnicode(sourceText ? sourceText : ""), n, true);
}

std::wstring DefaultTranslate(const std::wstring& text, int n, bool replaceLocalised)
{
    // -1 stands for "no number", so the placeholders stay in the text.
    if (n == -1) return text;
    const std::wstring number = LexicalCast<std::wstring>(n);
    std::wstring r = boost::algorithm::replace_all_copy(text, L"%n", number);
    // "%Ln" does not contain "%n", so it needs a pass of its own. With n = 5, "%n of %Ln" becomes
    // "5 of 5", or "5 of %Ln" without the flag.
    if (replaceLocalised) boost::algorithm::replace_all(r, L"%Ln", number);
    return r;
}

} // namespace Utils
