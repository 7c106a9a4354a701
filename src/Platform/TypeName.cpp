/*
 * Turns a raw type name into a short readable one by demangling it and stripping keywords and
 * blanks.
 */
#include "Platform/TypeName.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <QRegularExpression>
#include <QString>

namespace Platform {

std::string CleanTypeName(const char* rawTypeName)
{
    if (!rawTypeName) return {};
    if (std::strcmp(rawTypeName, typeid(std::string).name()) == 0) return "std::string";
    if (std::strcmp(rawTypeName, typeid(std::wstring).name()) == 0) return "std::wstring";

    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(rawTypeName, nullptr, nullptr, &status), std::free);
    // A name that cannot be demangled goes on as it came in.
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : rawTypeName);

    static const QRegularExpression keyword(QStringLiteral("\\b(class|enum|struct)\\b."));
    static const QRegularExpression ptr64(QStringLiteral(" __ptr64$"));
    // Keywords go before the blanks: the pattern needs the word boundary and takes the one
    // character after it, so struct Foo gives Foo.
    name.remove(keyword);
    name.remove(ptr64);
    name.remove(QLatin1Char(' '));
    return name.toStdString();
}

} // namespace Platform
