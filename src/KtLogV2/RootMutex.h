#pragma once
#include <functional>
#include <mutex>

namespace KtLogV2 {

// The log root's recursive mutex. Besides locking it knows, per thread, whether the
// thread still holds any root mutex, so that work which must not run under the lock
// (destroying outputs whose threads log, reporting a failed log file) is deferred to
// the moment the thread lets go of the last one. Lockable: std::lock_guard works.
class RootMutex
{
public:
    RootMutex() = default;
    RootMutex(const RootMutex&) = delete;
    RootMutex& operator=(const RootMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    std::recursive_mutex m_mutex;
};

// Runs fn (and destroys it) once the calling thread holds no RootMutex; at once when it
// holds none now. The function must not throw. Any thread.
void RunAfterRootUnlock(std::function<void()> fn);

// Whether the calling thread holds a RootMutex.
bool RootMutexHeldByThisThread();

} // namespace KtLogV2
