/*
 * Turns error-mode bits into text; with no mode to query here, the overload without an argument
 * ends at "N/A".
 */
#include "CrashReporter/ErrorMode.h"

#include <cstdio>

namespace CrashReporter {

ErrorModeState QueryErrorMode() { return {}; }

std::string ErrorModeToString()
{
    const ErrorModeState s = QueryErrorMode();
    return s.available ? ErrorModeToString(s.mode) : "N/A";
}

// Bits without a table entry show only in the hex part. Names follow table order, not bit order:
// 0x6 gives "0x00000006 (SEM_NOALIGNMENTFAULTEXCEPT + SEM_NOGPFAULTERRORBOX)".
std::string ErrorModeToString(unsigned mode)
{
    static const struct { unsigned flag; const char* name; } flags[] = {
        {0x1, "FAILCRITICALERRORS"},
        {0x4, "SEM_NOALIGNMENTFAULTEXCEPT"},
        {0x2, "SEM_NOGPFAULTERRORBOX"},
        {0x8000, "SEM_NOOPENFILEERRORBOX"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", mode);
    std::string names;
    for (const auto& f : flags) {
        if (!(mode & f.flag)) continue;
        if (!names.empty()) names += " + ";
        names += f.name;
    }
    return names.empty() ? std::string(hex) : std::string(hex) + " (" + names + ")";
}

void PinErrorMode() {}

} // namespace CrashReporter
