#include "Utils/Core/ThreadTracking.h"

#include <atomic>

namespace Utils {

namespace {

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
