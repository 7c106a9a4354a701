#include "Platform/Base/ProgramPath.h"

#include <fstream>
#include <iterator>
#include <unistd.h>
#include <climits>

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
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return {};
    std::string first;
    std::getline(in, first, '\0');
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
