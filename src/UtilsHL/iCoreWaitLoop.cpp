#include "UtilsHL/iCoreWaitLoop.h"

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "iCore/MsgThread.h"

namespace Utils::CtRefImpl {

CrossThreadRefHostEx<1>::CrossThreadRefHostEx(UtilsHL::iCoreWaitLoop& loop)
    : CrossThreadRefHostBase([&loop](const boost::function<void()>& fn) { loop.Post(fn); })
{
}

} // namespace Utils::CtRefImpl

namespace UtilsHL {

iCoreWaitLoop::iCoreWaitLoop()
    : iCore::MsgObject(iCore::MsgObject::OwnedByCreator),
      m_host(std::make_unique<Utils::CtRefImpl::CrossThreadRefHostEx<1>>(*this))
{
}

iCoreWaitLoop::~iCoreWaitLoop()
{
    // The host first: a worker that finishes now finds it destroyed and posts nothing.
    m_host->DoDestroy();
    m_host.reset();
    m_waits.clear();
}

void iCoreWaitLoop::Post(const boost::function<void()>& fn)
{
    ESS_ASSERT(fn);
    // A wait that ends after the thread stopped (for example after an earlier break
    // stopped it) has nowhere to run: drop it rather than fail on the worker.
    if (!getMsgThread().IsRunning()) return;
    std::unique_ptr<iCore::MsgBase> msg(iCore::MakeFunctorMsg(this, fn));
    try {
        PutMsgToThread(msg.get(), false);
        msg.release();
    } catch (const ESS::Exception&) {
        // stopped between the check and the post; the message is still ours
    }
}

void iCoreWaitLoop::Wait(std::unique_ptr<Platform::IBreakingWaitable>&& waitable,
                         const boost::function<void()>& onSignalled)
{
    ESS_ASSERT(onSignalled);
    Utils::AsyncWaitableSetup setup;
    setup.callback = m_host->MakeRef(onSignalled);
    setup.keepWaitOnDestroy = false;
    setup.pollIntervalMs = PollIntervalMs;
    m_waits.push_back(Utils::CreateAsyncPlatformWaitable(std::move(waitable), setup));
}

} // namespace UtilsHL
