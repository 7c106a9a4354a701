/*
 * Turns a caught exception into separate text fields and joins the non-empty ones into one
 * message.
 */
#include "Utils/ExceptionInfo.h"

#include <typeinfo>

#include "ESS/Exception.h"
#include "Platform/TypeName.h"
#include "Utils/StringUtils.h"

namespace Utils {

ExceptionInfo::ExceptionInfo(const std::exception& e)
{
    // std::exception is polymorphic, so typeid on the reference names the type of the object
    // behind it, not the base class.
    typeName = typeid(e).name();
    if (auto* b = dynamic_cast<const ESS::BaseException*>(&e)) info = b->FullText();
    else info = LocaleStringToUnicode(e.what());
}

std::wstring ExceptionInfo::ToString() const
{
    std::wstring r;
    if (!context.empty()) r += context + L"; ";
    // With only info "x" set, the result is: Exception type [no type information] info 'x'.
    if (!typeName.empty() || !info.empty()) {
        r += L"Exception type ";
        r += typeName.empty() ? L"[no type information]"
                              : L"'" + Widen(Platform::CleanTypeName(typeName.c_str())) + L"'";
        r += L" info ";
        r += info.empty() ? L"[no info]" : L"'" + info + L"'";
    }
    if (!stackTrace.empty()) r += L"\n * stack trace * \n" + Widen(stackTrace);
    return r;
}

} // namespace Utils
