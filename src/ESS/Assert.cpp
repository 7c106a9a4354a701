#include "ESS/Assert.h"

#include <mutex>

#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "Platform/FatalExit.h"
#include "Utils/ExceptionInfo.h"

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

void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location)
{
    std::wstring m = L"Halt on unexpected exception";
    if (!location.empty()) m += L" at location " + location;
    m += L"\n" + info.ToString() + L"\n";
    FailAssertion(m, ESS_HERE, true);
}

} // namespace ESS
