/*
 * Blocks one thread on a condition variable until another sets a flag that is stored and tested
 * under one mutex. The flag stays set, so the two calls may come in either order.
 */
#include "Utils/Core/ThreadSyncEvent.h"

#include <chrono>

#include "ESS/Assert.h"
#include "Platform/Base/ThreadId.h"

namespace Utils {

ThreadSyncEvent::ThreadSyncEvent(bool waiterIsCurrentThread)
{
    if (waiterIsCurrentThread) m_waitThreadID = Platform::CurrentThreadId();
}

ThreadSyncEvent::~ThreadSyncEvent()
{
    ESS_ASSERT(m_readyDone.load());
}

void ThreadSyncEvent::Ready()
{
    if (m_waitThreadID)
        ESS_ASSERT(Platform::CurrentThreadId() != m_waitThreadID.get());
    // Notify under the lock: the waiter cannot return and drop the event before this
    // call has stopped touching it.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the notify and inside the lock: a waiter that has just found the flag false is
    // already sleeping by now, so it cannot miss the wake-up.
    m_readyDone.store(true);
    m_cond.notify_one();
}

bool ThreadSyncEvent::Wait(unsigned timeoutMs)
{
    if (m_waitThreadID)
        ESS_ASSERT(Platform::CurrentThreadId() == m_waitThreadID.get());
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [this] { return m_readyDone.load(); };
    if (timeoutMs == Infinite) {
        m_cond.wait(lock, ready);
        return true;
    }
    // Gives the flag as last tested, so a Ready that lands right at the timeout still counts as
    // true.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

void ReadyEvent(const ThreadSyncEventPtr& event)
{
    ThreadSyncEventPtr keep(event);
    ESS_ASSERT(keep.get() != 0);
    keep->Ready();
}

} // namespace Utils
