/*
 * Builds a process list by walking the numeric folders below a proc root. For each one the stat
 * text supplies parent, thread count and kernel name, and the exe link supplies a better name when
 * it can be read. An entry that fails to parse or whose stat cannot be read is skipped, so only a
 * failure to open the root itself throws.
 */
#include "Platform/Linux/ProcessList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Platform/Linux/SysFiles.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

namespace {

// Accepts a name only when the whole of it is a positive number that fits pid_t: "42" passes,
// while "self", "42x" and "0" do not. This is what separates process folders from the other
// entries.
bool ParsePid(const char* s, pid_t& pid)
{
    const char* end = s + std::strlen(s);
    if (s == end) return false;
    auto [p, ec] = std::from_chars(s, end, pid);
    return ec == std::errc() && p == end && pid > 0;
}

// "pid (comm) state ppid ... num_threads ...": comm may hold blanks and parentheses,
// so the fields start after the last ')'.
bool ParseStat(const std::string& stat, ProcessEntry& e, std::string& comm)
{
    // For "7 (a) b) S 1 ..." the first '(' and the last ')' give the name "a) b", and the fields
    // start at "S".
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    // f[0] state, f[1] ppid, ..., f[17] num_threads
    if (f.size() < 18) return false;
    // The whole token must be a number that fits int; trailing characters or overflow reject the
    // entry.
    auto num = [](const std::string& s, int& v) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size();
    };
    int ppid = 0;
    if (!num(f[1], ppid) || !num(f[17], e.threadCount)) return false;
    e.parentPid = ppid;
    return true;
}

} // namespace

ProcessList ListProcesses(const std::string& procRoot)
{
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) {
        // Saved at once, because building the message may change errno.
        int err = errno;
        ESS_THROW_MSG(ProcessListException,
                      L"Can't list processes in " + Utils::LocaleStringToUnicode(procRoot) + L": " +
                          Utils::LocaleStringToUnicode(std::strerror(err)));
    }
    ProcessList list;
    while (dirent* d = ::readdir(dir)) {
        ProcessEntry e;
        if (!ParsePid(d->d_name, e.pid)) continue;
        std::string base = procRoot + "/" + d->d_name;
        std::string stat, comm;
        if (!Linux::TryReadWhole(base + "/stat", stat)) continue;  // gone meanwhile
        stat = stat.substr(0, stat.find('\n'));
        if (!ParseStat(stat, e, comm)) continue;
        char link[4096];
        // readlink writes no terminating zero, so the returned count alone sets the length of the
        // text.
        ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
        std::string exe;
        if (n > 0) {
            exe.assign(link, static_cast<size_t>(n));
            // Linux appends this to the link of an executable that was removed while running:
            // "/usr/bin/foo (deleted)" becomes "foo".
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            // Without a slash rfind gives npos, and npos + 1 is 0, so the text stays whole.
            exe = exe.substr(exe.rfind('/') + 1);
        }
        e.exeFile = Utils::LocaleStringToUnicode(exe.empty() ? comm : exe);
        list.push_back(std::move(e));
    }
    ::closedir(dir);
    // readdir promises no order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return list;
}

} // namespace Linux
