#pragma once
#include <string>
#include "ESS/CppLocation.h"

namespace Utils { struct ExceptionInfo; }

namespace ESS {

// A failed assertion is fatal in every build. Takes the ESS mutex for good, runs the
// hooks (unless processHooks is false), then Platform::AbnormalExit with the full text:
// "\n\nAborted! <local time>\n<text>\n" on stderr and exit code Platform::FatalExitCode.
// Any thread. Only a hook's ESS::HookRethrow leaves it.
[[noreturn]] void FailAssertionExpr(const char* expression, const char* function,
                                    const char* file, int line);
[[noreturn]] void FailAssertion(const std::wstring& message, const CppLocation& where,
                                bool processHooks = true);

// "Halt on unexpected exception[ at location <location>]\n<info>\n": the fate of an
// exception that escaped a guarded body.
[[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location);
// The text of Utils::ExceptionInfo::ToString, made here so that the halt needs nothing
// above ESS.
std::wstring ExceptionInfoText(const Utils::ExceptionInfo& info);

} // namespace ESS

#define ESS_ASSERT(expr) \
    ((expr) ? (void)0 : ::ESS::FailAssertionExpr(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))

// Fatal with a message composed at run time (std::wstring).
#define ESS_HALT(msg) ::ESS::FailAssertion((msg), ESS_HERE)

#define ESS_UNIMPLEMENTED ESS_HALT(L"Unimplemented")
