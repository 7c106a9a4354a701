#pragma once

// Installs the crash hook as "config.ini" asks (VdiCrashHookEnabled, FullCrashDump),
// with the reports in the mode's crash-report folder / version, unless one is installed
// already. Needs the application set-up; on the start-up thread. The build facts go
// into the reports.
void InstallCrashHook();
