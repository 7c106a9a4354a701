#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Base/ThreadId.h"

namespace Utils {

// One-shot event for one handshake: one thread waits (Wait, at most once), another
// makes it ready (Ready, once), in either order. A Ready before the Wait is kept, and
// Ready never blocks beyond a short lock. Shared through boost::shared_ptr by the
// waiter and the work that will make it ready; never reused.
// Fatal: Ready on the named waiter's thread, Wait on another thread than the named
// waiter, destruction before Ready ran ("m_readyDone").
class ThreadSyncEvent : boost::noncopyable
{
public:
    // waiterIsCurrentThread: the calling thread is recorded as the only thread that may
    // Wait (and that must not call Ready).
    explicit ThreadSyncEvent(bool waiterIsCurrentThread);
    ~ThreadSyncEvent();

    void Ready();
    // Milliseconds; Infinite waits without limit, 0 only looks. True when ready.
    bool Wait(unsigned timeoutMs);

    static constexpr unsigned Infinite = 0xFFFFFFFFu;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    boost::optional<Platform::ThreadId> m_waitThreadID;
    std::atomic<bool> m_readyDone{false};
};

using ThreadSyncEventPtr = boost::shared_ptr<ThreadSyncEvent>;

// The way work makes an event ready: keeps its own copy of the pointer for the call,
// so the event outlives Ready even when the woken waiter drops its holder at once.
void ReadyEvent(const ThreadSyncEventPtr& event);

} // namespace Utils
