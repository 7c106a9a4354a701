#include "UtilsHL/iCoreWaitLoop.h"

#include <fmt/format.h>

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

namespace {

const char* const c_eventNames[] = {"Keyboard", "Mutex", "Parent", "RequestExit"};
const int32_t c_eventValues[] = {0, 1, 2, 3};

} // namespace

const KtMeta::EnumRawInfo& WaitEventType::Table()
{
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(c_eventNames, c_eventValues);
    return info;
}

iCoreWaitLoop::iCoreWaitLoop() : iCoreWaitLoop(Settings()) {}

iCoreWaitLoop::iCoreWaitLoop(const Settings& settings)
    : iCore::MsgObject(iCore::MsgObject::OwnedByCreator),
      m_host(std::make_unique<Utils::CtRefImpl::CrossThreadRefHostEx<1>>(*this)),
      m_onBreak(settings.onBreak),
      m_log(settings.log),
      m_breakThread(settings.breakThread)
{
}

iCoreWaitLoop::~iCoreWaitLoop()
{
    // The host first: a worker that finishes now finds it destroyed and posts nothing.
    m_host->DoDestroy();
    m_host.reset();
    m_onBreak.clear();
    m_log.clear();
    m_waits.clear();
}

void iCoreWaitLoop::Log(const std::string& text) const
{
    if (m_log) m_log(text);
}

void iCoreWaitLoop::Wait(std::vector<WaitItem>& items)
{
    CheckContext();
    ESS_ASSERT(!items.empty());
    std::string names;
    for (const WaitItem& item : items) {
        if (!names.empty()) names += ",";
        names += item.type.ToString();
    }
    Log(fmt::format("Start waiting iCoreWaitLoop, breakThread '{}' callback '{}', Items: {}", m_breakThread,
                    m_onBreak ? "not empty" : "empty", names));
    for (WaitItem& item : items) {
        ESS_ASSERT(item.m_wait != 0);
        const WaitEventType type = item.type;
        Wait(std::move(item.m_wait), [this, type] { Break(type); });
    }
}

void iCoreWaitLoop::Break(const WaitEventType& type)
{
    CheckContext();
    Log(fmt::format("Break by '{}' event", type.ToString()));
    if (m_onBreak) m_onBreak(type);
    if (m_breakThread) getMsgThread().Stop();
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
