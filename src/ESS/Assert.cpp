#include "ESS/Assert.h"

#include <mutex>

#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/ExceptionInfo.h"

namespace ESS {

void FailAssertionExpr(const char* expression, const char* function, const char* file, int line)
{
    FailAssertion(ToWString(expression ? expression : ""), CppLocation(file, function, line), true);
}

void FailAssertion(const std::wstring& message, const CppLocation& where, bool processHooks)
{
    Assertion a(message, where);
    // Kept until the process is gone, so other threads that fail or raise now wait;
    // released only when a hook's HookRethrow leaves this function.
    std::unique_lock<std::recursive_mutex> lock(EssMutex());
    CaptureStackTrace(a);
    if (processHooks) ProcessHook(&a);
    Platform::AbnormalExit(a.FullText(), message, 0);
}

std::wstring ExceptionInfoText(const Utils::ExceptionInfo& info)
{
    // Type names and stack traces widen byte by byte, as Utils::Widen does.
    auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    std::wstring r;
    if (!info.context.empty()) r += info.context + L"; ";
    if (!info.typeName.empty() || !info.info.empty()) {
        r += L"Exception type ";
        r += info.typeName.empty() ? L"[no type information]"
                                   : L"'" + widen(Platform::CleanTypeName(info.typeName.c_str())) + L"'";
        r += L" info ";
        r += info.info.empty() ? L"[no info]" : L"'" + info.info + L"'";
    }
    if (!info.stackTrace.empty()) r += L"\n * stack trace * \n" + widen(info.stackTrace);
    return r;
}

void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location)
{
    std::wstring m = L"Halt on unexpected exception";
    if (!location.empty()) m += L" at location " + location;
    m += L"\n" + ExceptionInfoText(info) + L"\n";
    FailAssertion(m, ESS_HERE, true);
}

} // namespace ESS
