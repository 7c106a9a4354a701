#pragma once
#include <atomic>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Base/ThreadId.h"

namespace Utils {

// Copyable handle on the thread that owns some object: tells whether the caller is on
// that thread, posts work to it, or runs work there synchronously. The context only
// calls the run-in-thread function it was given (fn, delayMs), which must run fn once
// on the target thread, at once for delayMs < 1, else after delayMs milliseconds.
// Const operations may be called from any thread. Work posted through a context that
// has since been destroyed is skipped without trace (each copy has its own alive flag).
// Fatal: empty functions ("fn", "runInThreadFn"), IsCurrent without an id ("m_id"),
// a synchronous call not done within its time-out ("event->Wait(timeout)"), and two
// threads waiting synchronously on each other ("Deadlock detected; A -> B").
class ThreadContext
{
public:
    using RunInThreadFn = boost::function<void(const boost::function<void()>&, int)>;
    static constexpr unsigned Infinite = 0xFFFFFFFFu;

    // With no id and currentThread false the id is learnt by a synchronous call to the
    // target thread (blocking until that thread runs it).
    ThreadContext(const RunInThreadFn& runInThreadFn, bool currentThread,
                  boost::optional<Platform::ThreadId> id = boost::none);
    ThreadContext(const ThreadContext& other);
    ThreadContext& operator=(const ThreadContext& other);
    ~ThreadContext();

    bool IsCurrent() const;
    void RunAsync(const boost::function<void()>& fn, int delayMs = 0) const;
    // Runs fn directly when called on the target thread, else RunSyncImpl.
    void RunSync(const boost::function<void()>& fn, unsigned timeoutMs) const;
    // Always posts fn and waits up to timeoutMs (Infinite: no limit) for it to finish.
    void RunSyncImpl(const boost::function<void()>& fn, unsigned timeoutMs) const;

private:
    boost::shared_ptr<std::atomic<bool>> m_alive;
    RunInThreadFn m_runInThreadFn;
    boost::optional<Platform::ThreadId> m_id;
};

} // namespace Utils
