#pragma once

namespace CrashReporterTestUtils {

// The debug-mode entries "WinHeapTest" (allocates 1000 blocks of 512 KiB, frees every
// second one, then the rest, pausing for a line on standard input after each step) and
// "WinExceptionsTest" (casts between classes with several bases and the recognition of
// a thrown object), and "CrasherEntry" (Crasher.h). They register themselves with Utils::AppEntry; a program that wants
// them calls this once so that the linker keeps them.
void LinkDebugEntries();

} // namespace CrashReporterTestUtils
