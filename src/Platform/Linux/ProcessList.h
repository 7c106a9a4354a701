#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "ESS/Exception.h"

namespace Linux {

struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parentPid = 0;
    int threadCount = 0;
    std::wstring exeFile;  // file name of the executable, or the kernel's 15-byte name when
                           // the executable link cannot be read (other users, kernel threads)
};

using ProcessList = std::vector<ProcessEntry>;

// The process list cannot be read at all.
class ProcessListException : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Every process of the machine, in ascending id order, from procRoot ("/proc"). A process
// that ends during the walk is left out. Throws ProcessListException when procRoot cannot
// be listed.
ProcessList ListProcesses(const std::string& procRoot = "/proc");

} // namespace Linux
