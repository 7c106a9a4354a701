#pragma once
#include <string>

namespace CrashReporter {

// The process error mode keeps a system error dialog away from a crashing process.
// Linux shows no such dialog, so there is no mode to read and nothing to pin.

struct ErrorModeState
{
    bool available = false;
    unsigned mode = 0;
};

// {false, 0}: no error mode on Linux.
ErrorModeState QueryErrorMode();
// The text form of the current error mode: "N/A" when there is none (always here).
std::string ErrorModeToString();
// Formats a mode: "0x%08x", then " (" + the set flags' names joined by " + " + ")" when any.
std::string ErrorModeToString(unsigned mode);
// No-op: nothing to pin.
void PinErrorMode();

} // namespace CrashReporter
