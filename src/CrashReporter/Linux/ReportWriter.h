#pragma once

namespace CrashReporter::Linux {

// The work of the report writer process "CrashWriter", which a fault signal handler starts
// so that the report is made outside the failing process (whose heap and locks may be
// broken). Reads a CrashRecord and its facts blob from fd until end of input; then, for
// the crashed process (which waits, stopped in its handler): prints the fatal exit's
// "Aborted! <time>" lines with the fault's description to standard error, writes the
// dump (or a full core through gcore when asked) and the ".crash" report with the same
// sections as a report written in-process, and answers "OK" on fd once the report is
// complete. Returns the exit code: 0 done, 1 bad input, 2 no report written.
int RunReportWriter(int fd);

} // namespace CrashReporter::Linux
