#pragma once
#include <string>

namespace Platform {

// Full path of the running program (the target of /proc/self/exe); empty when it
// cannot be read. Any thread.
std::wstring GetModulePath();

// The program path as the process's own command line gives it (the first element of
// /proc/self/cmdline), made absolute against the current folder; empty when it
// cannot be read. Any thread.
std::wstring CommandLineProgramPath();

} // namespace Platform
