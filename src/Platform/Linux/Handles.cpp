/*
 * Wraps eventfd, pidfd and poll in owning objects, so that a wait for the end of a process can be
 * broken off from another thread. A Waitable polls the descriptor it took over together with the
 * eventfd of its own Event, and whichever becomes readable first ends the wait. Descriptors sit in
 * an FdHandle, which closes them through CloseFdLogged, so a failed close reaches the debug log.
 */
#include "Platform/Linux/Handles.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

FdHandle& FdHandle::operator=(FdHandle&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (Valid()) CloseFdLogged(m_fd, L"FdHandle");
        m_fd = other.Release();
    }
    return *this;
}

FdHandle::~FdHandle()
{
    if (Valid()) CloseFdLogged(m_fd, L"FdHandle");
}

int FdHandle::Get() const
{
    ESS_ASSERT(Valid() && "Invalid fd");
    return m_fd;
}

bool FdHandle::Close()
{
    if (!Valid()) return false;
    // The handle is emptied before the close, so the destructor cannot close the same number
    // again, which by then may belong to a newly opened file.
    int fd = Release();
    return CloseFdLogged(fd, L"FdHandle");
}

bool CloseFdLogged(int fd, const std::wstring& ownerName)
{
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) == 0) return true;
    // Saved first, because building the message below may change errno.
    const int e = errno;
    Utils::DebugLogFile::Write(L"close() in '" + ownerName + L"' failed for fd " + std::to_wstring(fd) + L": " +
                                   Utils::LocaleStringToUnicode(std::strerror(e)),
                               true);
    return false;
}

// EFD_NONBLOCK makes a write to a full counter fail with EAGAIN, which Set accepts, instead of
// blocking the caller.
Event::Event() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_fd.Valid()) ESS_THROW_MSG(ESS::Exception, L"Can't create event");
}

void Event::Set()
{
    // The counter is never read back, so the event stays set (manual reset).
    uint64_t one = 1;
    ssize_t r;
    do r = ::write(m_fd.Get(), &one, sizeof one);
    while (r < 0 && errno == EINTR);
    // EAGAIN: the counter is at its maximum, which is still "set".
    if (r != sizeof one && !(r < 0 && errno == EAGAIN)) ESS_THROW_MSG(ESS::Exception, L"Can't set event");
}

bool Event::IsSet() const
{
    pollfd p{m_fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Waitable::Waitable(FdHandle&& waited) : m_waited(std::move(waited))
{
    ESS_ASSERT(m_waited.Valid());
}

// A negative timeout waits without limit, zero looks once, and false means that the time ran out.
// True does not tell the awaited object from Break; as the event is never reset, a Wait after
// Break returns at once.
bool Waitable::Wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    pollfd fds[2] = {{m_waited.Get(), POLLIN, 0}, {m_break.Fd(), POLLIN, 0}};
    int r;
    for (;;) {
        int slice = -1;
        if (!infinite) {
            // The rest is computed anew in each round, so interruptions cannot stretch the wait:
            // of 1000 ms, a signal after 300 leaves about 700 for the next poll.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            slice = left > 0 ? static_cast<int>(left) : 0;
        }
        r = ::poll(fds, 2, slice);
        // A signal delivered to this thread is not the end of the wait.
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (infinite) return true;
    return r != 0;
}

std::shared_ptr<const ProcessHandle> ProcessHandle::Open(pid_t pid)
{
    if (pid <= 0) return nullptr;
    FdHandle fd(::pidfd_open(pid, 0));  // close-on-exec by the kernel
    if (!fd.Valid()) return nullptr;
    return std::make_shared<const ProcessHandle>(pid, std::move(fd));
}

bool ProcessHandle::Runs() const
{
    pollfd p{m_fd.Get(), POLLIN, 0};
    int r;
    // Without the retry an interrupted poll would return -1 and pass for an ended process.
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;  // readable once the process has ended
}

OpenProcessResult OpenProcessWaitable(pid_t pid)
{
    OpenProcessResult result;
    if (pid <= 0) {
        result.error = L"Can't open process " + std::to_wstring(pid) + L": invalid process id";
        return result;
    }
    FdHandle fd(::pidfd_open(pid, 0));
    if (!fd.Valid()) {
        int e = errno;
        result.error = L"Can't open process " + std::to_wstring(pid) + L": " +
                       Utils::LocaleStringToUnicode(std::strerror(e));
        return result;
    }
    result.waitable = std::make_unique<Waitable>(std::move(fd));
    return result;
}

} // namespace Linux
