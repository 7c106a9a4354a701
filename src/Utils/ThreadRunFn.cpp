/*
 * Starts a thread that runs a given function and hands back an owner whose destruction joins it.
 * The constructor waits for an event that the new thread fires just before calling the function,
 * so by the time the caller has the handle the function may be running or already done.
 */
#include "Utils/ThreadRunFn.h"

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/ThreadSyncEvent.h"

namespace Utils {

namespace {

class Runner : public IVirtualDestroy, public Platform::Thread
{
public:
    Runner(const boost::function<void()>& fn, const std::string& name, const boost::function<void()>& exitFn)
        : Platform::Thread(name.empty() ? std::string("ThreadRunFn") : name), m_fn(fn), m_exitFn(exitFn)
    {
        ESS_ASSERT(fn);
        // Has to exist before start, because run reads it on the new thread; true records this
        // thread as the one that waits.
        m_startEvent = boost::make_shared<ThreadSyncEvent>(true);
        start(InheritPriority);  // a failure to start is fatal there, so the wait ends
        m_startEvent->Wait(ThreadSyncEvent::Infinite);
    }

    ~Runner() override
    {
        Join();  // before the functions that the thread runs are destroyed
    }

private:
    void run() override
    {
        // Declared ahead of the call to m_fn, so the exit function runs when the scope is left, by
        // return or by exception.
        std::unique_ptr<FuncRAII> exitGuard;
        if (m_exitFn) exitGuard.reset(new FuncRAII(m_exitFn));
        ReadyEvent(m_startEvent);
        m_fn();
    }

    boost::function<void()> m_fn;
    boost::function<void()> m_exitFn;
    ThreadSyncEventPtr m_startEvent;
};

} // namespace

std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                             const boost::function<void()>& exitFn)
{
    return std::make_unique<Runner>(fn, name, exitFn);
}

} // namespace Utils
