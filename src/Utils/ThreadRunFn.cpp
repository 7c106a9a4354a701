#include "Utils/ThreadRunFn.h"

#include <atomic>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/FuncRAII.h"
#include "Utils/ThreadSyncEvent.h"

namespace Utils {

namespace {

class Runner : public IVirtualDestroy, public Platform::Thread
{
public:
    Runner(const boost::function<void()>& fn, const std::string& name, const boost::function<void()>& exitFn)
        : Platform::Thread(name.empty() ? std::string("ThreadRunFn") : name), m_fn(fn), m_exitFn(exitFn)
    {
        ESS_ASSERT(fn);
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
        std::unique_ptr<FuncRAII> exitGuard;
        if (m_exitFn) exitGuard.reset(new FuncRAII(m_exitFn));
        ReadyEvent(m_startEvent);
        m_fn();
    }

    boost::function<void()> m_fn;
    boost::function<void()> m_exitFn;
    ThreadSyncEventPtr m_startEvent;
};

std::atomic<bool> g_trackingSwitch{false};

// Lives from a thread's attach to its exit; reports both when the switch was on.
struct TrackingTls
{
    bool on;

    TrackingTls() : on(g_trackingSwitch.load())
    {
        if (on) ThreadTracking().Notify(ThreadTrackingInfo{true});
    }

    ~TrackingTls()
    {
        if (on) ThreadTracking().Notify(ThreadTrackingInfo{false});
    }
};

} // namespace

std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                             const boost::function<void()>& exitFn)
{
    return std::make_unique<Runner>(fn, name, exitFn);
}

ThreadTrackingNotification& ThreadTracking()
{
    static ThreadTrackingNotification g_notification;
    return g_notification;
}

void SetThreadTracking(bool on) { g_trackingSwitch.store(on); }

namespace details {

void AttachThreadTracking()
{
    thread_local TrackingTls t_tracking;
    (void)t_tracking;
}

} // namespace details

} // namespace Utils
