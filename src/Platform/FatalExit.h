#pragma once
#include <string>

namespace Platform {

// Every fatal path ends the process with this code: a failure is never reported as success.
inline constexpr int FatalExitCode = 3;

// The last step of every fatal path: exit listeners, "Aborted! " on stderr, exit.
[[noreturn]] void AbnormalExit(const std::wstring& text, const std::wstring& message, int value);

} // namespace Platform
