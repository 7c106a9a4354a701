#pragma once
#include <string>
#include "ESS/CppLocation.h"

namespace ESS {

// Fatal on every build: runs the hooks, writes "Aborted! " to stderr and ends the
// process with Platform::FatalExitCode. Any thread.
[[noreturn]] void FailAssertionExpr(const char* expression, const char* function,
                                    const char* file, int line);
[[noreturn]] void FailAssertion(const std::wstring& message, const CppLocation& where,
                                bool processHooks = true);

} // namespace ESS

#define ESS_ASSERT(expr) \
    ((expr) ? (void)0 : ::ESS::FailAssertionExpr(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))

// Fatal with a message composed at run time (std::wstring).
#define ESS_HALT(msg) ::ESS::FailAssertion((msg), ESS_HERE)

#define ESS_UNIMPLEMENTED ESS_HALT(L"Unimplemented")

namespace Utils { struct ExceptionInfo; }

namespace ESS {

// "Halt on unexpected exception[ at location <location>]\n<info>\n": the fate of an
// exception that escaped a guarded body.
[[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location);

} // namespace ESS
