/*
 * Converts between narrow, UTF-16 and wide text by way of QString, which holds UTF-16. A character
 * above U+FFFF is one wchar_t on Linux but two char16_t units, so lengths can differ between the
 * two forms.
 */
#include "Utils/StringUtils.h"

#include <QString>

namespace Utils {

std::wstring LocaleStringToUnicode(const std::string& text)
{
    if (text.empty()) return {};
    // The length is passed explicitly, so an embedded zero character does not end the text.
    return QString::fromLocal8Bit(text.data(), int(text.size())).toStdWString();
}

std::string UnicodeToLocaleString(const std::wstring& text)
{
    if (text.empty()) return {};
    QByteArray b = QString::fromStdWString(text).toLocal8Bit();
    return std::string(b.constData(), size_t(b.size()));
}

std::wstring Utf8ToUnicode(const std::string& text)
{
    return QString::fromStdString(text).toStdWString();
}

std::string UnicodeToUtf8(const std::wstring& text)
{
    return QString::fromStdWString(text).toStdString();
}

std::u16string ToUtf16(const std::wstring& text)
{
    return QString::fromStdWString(text).toStdU16String();
}

std::wstring FromUtf16(const std::u16string& text)
{
    return QString::fromStdU16String(text).toStdWString();
}

} // namespace Utils
