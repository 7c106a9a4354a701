/*
 * Uses raw system calls and a stack buffer for both functions, so that they work while the heap or
 * stdio may be unusable.
 */
#include "CrashReporter/Linux/Debugger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace CrashReporter::Linux {

bool IsDebuggerAttached()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    size_t used = 0;
    for (;;) {
        // One byte stays free for the terminating NUL that strstr needs; a longer file is cut
        // there.
        const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
        if (used == sizeof buf - 1) break;
    }
    ::close(fd);
    buf[used] = '\0';
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p) return false;
    p += std::strlen("TracerPid:");
    while (*p == ' ' || *p == '\t') ++p;
    // The number has no leading zeros, so its first digit decides: "0" is no tracer, "4211" is
    // one.
    return *p >= '1' && *p <= '9';
}

void WriteStderr(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(2, text, left);
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently, because there is no other place to report a failed write.
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

} // namespace CrashReporter::Linux
