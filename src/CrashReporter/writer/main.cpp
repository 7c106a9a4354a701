// CrashWriter: started by the crash reporter's fault signal handler with "--report" and
// the crash record on standard input (a socket back to the crashed process); writes the
// crash files from outside the failing process (CrashReporter/Linux/ReportWriter.h).
#include <clocale>
#include <cstring>
#include <iostream>

#include "CrashReporter/Linux/ReportWriter.h"

int main(int argc, char* argv[])
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc != 2 || std::strcmp(argv[1], "--report") != 0) {
        std::cerr << "usage: CrashWriter --report  (the crash record on standard input)" << std::endl;
        return 1;
    }
    return CrashReporter::Linux::RunReportWriter(0);
}
