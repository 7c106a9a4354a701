/*
 * Reads a file in chunks until read returns 0, appending to a cleared string and leaving the cause
 * of a failure in errno.
 */
#include "Platform/Base/ReadWhole.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Linux {

bool TryReadWhole(const std::string& path, std::string& out, bool* openFailed)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (openFailed) *openFailed = fd < 0;
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the read error is saved across it for the caller.
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace Linux
