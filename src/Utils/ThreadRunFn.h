#pragma once
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/IBasicInterface.h"
#include "Utils/Notification.h"

namespace Utils {

// Runs fn on a new thread named MakeThreadName(name or "ThreadRunFn") and returns once
// that thread has entered its body. exitFn (optional) runs on the new thread after fn,
// also when fn throws (the exception then halts the process). Destroying the handle
// waits without limit for fn to return; it must not be destroyed on that thread.
// Fatal: an empty fn ("fn"), a thread that cannot be started.
std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn,
                                             const std::string& name = std::string(),
                                             const boost::function<void()>& exitFn = boost::function<void()>());

// Thread tracking: when the process-wide switch is on at the moment a thread starts,
// that thread reports {true} at its start and {false} at its end to the listeners of
// the notification, on the thread itself. Reported are the threads started through
// Platform::Thread. The switch is off from process start.
struct ThreadTrackingInfo
{
    bool started;
};

using ThreadTrackingNotification = Notification<ThreadTrackingInfo>;

ThreadTrackingNotification& ThreadTracking();
void SetThreadTracking(bool on);

namespace details {
// Called by Platform::Thread as the first step on every new thread.
void AttachThreadTracking();
}

} // namespace Utils
