/*
 * Converts between UTF-8 and wide strings by passing the text through a QString.
 */
#include "Platform/WideText.h"

#include <QString>

namespace Platform {

std::wstring Utf8ToWide(const std::string& text) { return QString::fromStdString(text).toStdWString(); }

std::string WideToUtf8(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

} // namespace Platform
