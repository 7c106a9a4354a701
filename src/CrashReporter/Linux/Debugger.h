#pragma once

namespace CrashReporter::Linux {

// True when a tracer (a debugger) is attached: "TracerPid" of /proc/self/status is not 0.
// Async-signal-safe: plain open and read, no allocation.
bool IsDebuggerAttached();

// Writes text to standard error with write(2). Async-signal-safe.
void WriteStderr(const char* text);

} // namespace CrashReporter::Linux
