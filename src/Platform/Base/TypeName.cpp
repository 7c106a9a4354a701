/*
 * Makes typeid names and mangled symbols readable through the C++ ABI demangler; CleanTypeName
 * puts Demangle's result through a few text removals.
 */
#include "Platform/Base/TypeName.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <QRegularExpression>
#include <QString>

namespace Platform {

std::string Demangle(const char* mangled)
{
    if (!mangled) return {};
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the deleter has to be free, not delete.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string CleanTypeName(const char* rawTypeName)
{
    if (!rawTypeName) return {};
    // Compared while still mangled: the demangled form would be the long basic_string template
    // spelling.
    if (std::strcmp(rawTypeName, typeid(std::string).name()) == 0) return "std::string";
    if (std::strcmp(rawTypeName, typeid(std::wstring).name()) == 0) return "std::wstring";

    QString name = QString::fromUtf8(Demangle(rawTypeName).c_str());

    static const QRegularExpression keyword(QStringLiteral("\\b(class|enum|struct)\\b."));
    static const QRegularExpression ptr64(QStringLiteral(" __ptr64$"));
    name.remove(keyword);
    name.remove(ptr64);
    // Blanks go last because the ptr64 pattern above matches on its leading blank.
    name.remove(QLatin1Char(' '));
    return name.toStdString();
}

} // namespace Platform
