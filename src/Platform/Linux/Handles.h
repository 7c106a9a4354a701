#pragma once
#include <memory>
#include <string>
#include <sys/types.h>

#include "Platform/Waitable.h"

namespace Linux {

// Owner of one file descriptor (-1 when empty); closes it on destruction. Move-only;
// not shared between threads.
class FdHandle
{
public:
    FdHandle() = default;
    explicit FdHandle(int fd) : m_fd(fd) {}
    FdHandle(FdHandle&& other) noexcept : m_fd(other.Release()) {}
    FdHandle& operator=(FdHandle&& other) noexcept;
    FdHandle(const FdHandle&) = delete;
    FdHandle& operator=(const FdHandle&) = delete;
    ~FdHandle();

    bool Valid() const { return m_fd >= 0; }
    // The descriptor; fatal "Valid() && \"Invalid fd\"" when empty.
    int Get() const;
    // Closes when valid: true when close succeeded. Empty afterwards either way.
    bool Close();
    // Gives up ownership without closing.
    int Release() { int fd = m_fd; m_fd = -1; return fd; }

private:
    int m_fd = -1;
};

// close() that never throws; a failure is returned as false and written to the debug
// log file as "close() in '<ownerName>' failed for fd <fd>: <reason>".
bool CloseFdLogged(int fd, const std::wstring& ownerName);

// Manual-reset event over an eventfd: once set it stays set. Throws ESS::Exception
// "Can't create event" / "Can't set event".
class Event
{
public:
    Event();
    void Set();
    bool IsSet() const;     // non-blocking
    int Fd() const { return m_fd.Get(); }  // readable while set

private:
    FdHandle m_fd;
};

// A wait on one descriptor that becomes readable when its object is signalled (here a
// pidfd: readable once the process has ended), breakable from another thread.
class Waitable : public Platform::IBreakingWaitable
{
public:
    // A failing event creation closes the taken descriptor and throws.
    explicit Waitable(FdHandle&& waited);
    bool Wait(int timeoutMs) override;
    void Break() override { m_break.Set(); }
    bool CanBreak() const override { return true; }

private:
    FdHandle m_waited;
    Event m_break;
};

// A process held by a process descriptor (pidfd): while this lives its pid cannot come
// to stand for another process unnoticed. Open only a process that cannot have been
// reaped yet (this process, a child not waited for, a grandchild whose parent has not
// ended). Any thread.
class ProcessHandle
{
public:
    // Null when the process does not exist or no descriptor can be had.
    static std::shared_ptr<const ProcessHandle> Open(pid_t pid);
    ProcessHandle(pid_t pid, FdHandle&& pidfd) : m_pid(pid), m_fd(std::move(pidfd)) {}

    pid_t Pid() const { return m_pid; }
    // False once the process has ended (also while it is a zombie, and after its pid
    // went to another process).
    bool Runs() const;

private:
    pid_t m_pid;
    FdHandle m_fd;
};

struct OpenProcessResult
{
    std::unique_ptr<Platform::IBreakingWaitable> waitable;  // null on failure
    std::wstring error;                                     // empty on success
};

// A waitable that ends when process pid ends. An absent or inaccessible process gives a
// null waitable and the reason; nothing is thrown.
OpenProcessResult OpenProcessWaitable(pid_t pid);

} // namespace Linux
