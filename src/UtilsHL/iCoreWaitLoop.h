#pragma once
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "Platform/Waitable.h"
#include "Utils/IBasicInterface.h"
#include "UtilsHL/CrossThreadRefHost.h"
#include "iCore/MsgObject.h"

namespace UtilsHL {

// Joins operating-system waits to a message thread: each waitable is waited on by a
// worker thread ("AsyncWaitable"), and its callback runs on the loop's message thread.
// A message object of the calling thread's message thread (fatal "p" elsewhere), owned
// and destroyed by its creator on that thread. Destruction drops callbacks still under
// way, then breaks and joins every worker.
class iCoreWaitLoop : public iCore::MsgObject
{
public:
    // Slice of the wait for waitables that cannot be broken.
    static constexpr int PollIntervalMs = 300;

    iCoreWaitLoop();
    ~iCoreWaitLoop() override;

    // The loop's post operation: fn (not empty: fatal "fn") runs later on the loop's
    // thread. Any thread. Dropped silently once that thread has stopped.
    void Post(const boost::function<void()>& fn);

    // Starts one wait; onSignalled (not empty) runs once on the loop's thread when
    // waitable is signalled, unless the loop is destroyed first. Loop's thread only.
    // Fatal: a null waitable ("m_waitable").
    void Wait(std::unique_ptr<Platform::IBreakingWaitable>&& waitable, const boost::function<void()>& onSignalled);

private:
    std::unique_ptr<Utils::CtRefImpl::CrossThreadRefHostEx<1>> m_host;
    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_waits;  // in start order
};

} // namespace UtilsHL
