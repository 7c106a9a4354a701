#include "Platform/Base/ProgramPath.h"

#include <fstream>
#include <iterator>
#include <unistd.h>
#include <climits>

#include "Platform/Base/ReadWhole.h"
#include "Platform/Base/WideText.h"

namespace Platform {

std::wstring GetModulePath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    // A full buffer may be a cut path: treat it as unreadable rather than guess.
    if (n <= 0 || size_t(n) >= sizeof(buf)) return {};
    return Utf8ToWide(std::string(buf, size_t(n)));
}

std::wstring CommandLineProgramPath()
{
    std::string first;
    if (!Linux::TryReadWhole("/proc/self/cmdline", first)) return {};
    first = first.substr(0, first.find('\0'));
    if (first.empty()) return {};
    if (first.front() != '/')
    {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof(cwd))) return {};
        first = std::string(cwd) + "/" + first;
    }
    return Utf8ToWide(first);
}

} // namespace Platform
