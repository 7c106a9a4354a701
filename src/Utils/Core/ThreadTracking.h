#pragma once

#include "Utils/Core/Notification.h"

namespace Utils {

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
