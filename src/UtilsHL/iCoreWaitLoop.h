#pragma once
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "KtMeta/KtMetaEnum.h"
#include "Platform/Waitable.h"
#include "Utils/Core/IBasicInterface.h"
#include "UtilsHL/CrossThreadRefHost.h"
#include "iCore/MsgObject.h"

namespace UtilsHL {

// Why a wait loop broke. The engine uses Parent (the parent process ended) and
// RequestExit (its own exit, through Break).
class WaitEventType : public KtMeta::SmartEnumT<WaitEventType>
{
public:
    enum Value : int32_t { Keyboard = 0, Mutex = 1, Parent = 2, RequestExit = 3 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// One thing to wait for; the loop takes the waitable over.
struct WaitItem
{
    WaitEventType type;
    std::unique_ptr<Platform::IBreakingWaitable> m_wait;
};

// Joins operating-system waits to a message thread: each waitable is waited on by a
// worker thread ("AsyncWaitable"), and its end reaches the loop's message thread as a
// posted call. A message object of the calling thread's message thread (fatal "p"
// elsewhere), owned and destroyed by its creator on that thread. Destruction drops
// calls still under way, then breaks and joins every worker.
class iCoreWaitLoop : public iCore::MsgObject
{
public:
    // Slice of the wait for waitables that cannot be broken.
    static constexpr int PollIntervalMs = 300;

    struct Settings
    {
        // Receives the loop's lines ("Start waiting ...", "Break by '...' event"); may be empty.
        boost::function<void(const std::string&)> log;
        // Break stops the loop's message thread (its loop ends before the next message).
        bool breakThread = false;
        // Called by Break with the event type, before the thread is stopped; may be empty.
        boost::function<void(const WaitEventType&)> onBreak;
    };

    iCoreWaitLoop();
    explicit iCoreWaitLoop(const Settings& settings);
    ~iCoreWaitLoop() override;

    // Starts one wait per item; a signalled item leads to Break(item.type) on the loop's
    // thread. The waitables are moved out of the items. Loop's thread only. Fatal: an
    // empty vector ("!items.empty()"), an item without waitable ("item.m_wait != 0").
    void Wait(std::vector<WaitItem>& items);

    // Logs "Break by '<type>' event", calls the break callback, and with breakThread
    // stops the thread. The other waits stay armed. Loop's thread only.
    void Break(const WaitEventType& type);

    // The loop's post operation: fn (not empty: fatal "fn") runs later on the loop's
    // thread. Any thread. Dropped silently once that thread has stopped.
    void Post(const boost::function<void()>& fn);

    // Starts one wait with its own callback, run once on the loop's thread when waitable
    // is signalled, unless the loop is destroyed first. Loop's thread only. Fatal: a null
    // waitable ("m_waitable").
    void Wait(std::unique_ptr<Platform::IBreakingWaitable>&& waitable, const boost::function<void()>& onSignalled);

private:
    void Log(const std::string& text) const;

    std::unique_ptr<Utils::CtRefImpl::CrossThreadRefHostEx<1>> m_host;
    boost::function<void(const WaitEventType&)> m_onBreak;
    boost::function<void(const std::string&)> m_log;
    bool m_breakThread = false;
    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_waits;  // in start order
};

} // namespace UtilsHL
