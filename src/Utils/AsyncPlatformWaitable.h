#pragma once
#include <memory>
#include <string>

#include "Platform/Waitable.h"
#include "Utils/Core/CrossThreadRef.h"
#include "Utils/Core/IBasicInterface.h"

namespace Utils {

struct AsyncWaitableSetup
{
    // Posted once when the waitable is signalled, so it runs on the reference's host
    // thread (or not at all once that host is destroyed).
    CtRefImpl::CrossThreadRef callback;
    // True: destroying the wait does not interrupt it; destruction then blocks until the
    // waitable is signalled.
    bool keepWaitOnDestroy = false;
    // Slice of the wait for waitables that cannot be broken (ms, > 0); between slices
    // the worker looks whether it must stop.
    int pollIntervalMs = 300;
    // Worker thread name; empty means "AsyncWaitable".
    std::string threadName;
};

// Waits on waitable in a worker thread and posts setup.callback when it is signalled.
// Destroying the returned handle (on any thread but the worker) breaks the wait (or
// asks the worker to stop at its next slice), joins the worker and runs no callback
// from then on. Fatal: a null waitable ("m_waitable"), an unbreakable waitable with a
// poll interval below 1 ms ("m_pollIntervalMs > 0").
std::unique_ptr<IVirtualDestroy> CreateAsyncPlatformWaitable(std::unique_ptr<Platform::IBreakingWaitable>&& waitable,
                                                             const AsyncWaitableSetup& setup);

} // namespace Utils
