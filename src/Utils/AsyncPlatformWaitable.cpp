/*
 * Runs a blocking wait on a worker thread and posts a callback when it ends. A breakable waitable
 * is waited on without limit and woken by Break; any other is waited on in slices, with a stop
 * flag read in between. The destructor sets its flags, joins the worker and only then releases
 * what the worker uses.
 */
#include "Utils/AsyncPlatformWaitable.h"

#include <atomic>

#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"
#include "Utils/ThreadRunFn.h"

namespace Utils {

namespace {

class Impl : public IVirtualDestroy, boost::noncopyable
{
public:
    Impl(std::unique_ptr<Platform::IBreakingWaitable>&& waitable, const AsyncWaitableSetup& setup)
        : m_waitable(std::move(waitable)),
          m_callback(setup.callback),
          m_keepWaitOnDestroy(setup.keepWaitOnDestroy),
          m_pollIntervalMs(setup.pollIntervalMs),
          m_threadName(setup.threadName)
    {
        ESS_ASSERT(m_waitable);
        m_canBreak = m_waitable->CanBreak();
        // A slice of 0 would spin, an endless one would never see the stop flag.
        if (!m_canBreak) ESS_ASSERT(m_pollIntervalMs > 0);
        // Started last, because Run reads the other members at once from the new thread.
        m_thread = ThreadRunFn([this] { Run(); }, m_threadName.empty() ? std::string("AsyncWaitable") : m_threadName);
        ESS_ASSERT(m_thread);
    }

    ~Impl() override
    {
        // Set before the wait is broken, so that the worker woken by Break already sees it and
        // posts nothing.
        m_destroying.exchange(1);
        if (!m_keepWaitOnDestroy) {
            if (m_canBreak) m_waitable->Break();
            else m_stop.exchange(1);
        }
        // The join must come before the two resets below: until it returns, Run may still be using
        // the callback and the waitable.
        m_thread.reset();  // joins the worker
        m_callback = CtRefImpl::CrossThreadRef();
        m_waitable.reset();
    }

private:
    void Run()
    {
        if (m_canBreak) {
            m_waitable->Wait(Platform::WaitInfinite);
        } else {
            // With a slice of 300 ms, a stop request is noticed after about 300 ms at most.
            while (!m_stop.load()) {
                if (m_waitable->Wait(m_pollIntervalMs)) break;
            }
        }
        // Reached after a signal, a break or a stop alike; with m_keepWaitOnDestroy, even a real
        // signal posts nothing once destruction has begun.
        if (m_destroying.load()) return;
        m_callback.Post();
    }

    std::unique_ptr<Platform::IBreakingWaitable> m_waitable;
    CtRefImpl::CrossThreadRef m_callback;
    const bool m_keepWaitOnDestroy;
    const int m_pollIntervalMs;
    const std::string m_threadName;
    bool m_canBreak = false;
    std::unique_ptr<IVirtualDestroy> m_thread;
    std::atomic<unsigned char> m_stop{0};
    std::atomic<unsigned char> m_destroying{0};
};

} // namespace

std::unique_ptr<IVirtualDestroy> CreateAsyncPlatformWaitable(std::unique_ptr<Platform::IBreakingWaitable>&& waitable,
                                                             const AsyncWaitableSetup& setup)
{
    return std::make_unique<Impl>(std::move(waitable), setup);
}

} // namespace Utils
