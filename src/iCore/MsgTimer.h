#pragma once
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Utils/Core/IBasicInterface.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTemplates.h"
#include "iCore/TimerHooks.h"

namespace iCore {

// A timer as the timer thread sees it. Every operation but the destructor is called
// under the timer thread's lock (by the timer thread or by the manager); ticks are
// unsigned 32-bit milliseconds of Utils::GetTickCount, compared modulo 2^32.
class IMsgTimer : public Utils::IBasicInterface
{
public:
    virtual void Deactivate() = 0;
    virtual void Activate(unsigned startTick, unsigned intervalMs, bool repeat) = 0;
    // Milliseconds until due; 0 when due.
    virtual unsigned GetWaitTime(unsigned now) const = 0;
    // Posts a tick when due (or forced); true when it did.
    virtual bool Fire(unsigned now, bool force) = 0;
    // Re-arms a repeating timer from now after a tick; false for a one-shot.
    virtual bool Restart(unsigned now) = 0;
    virtual void NotifyMsgObjectDestroyed(MsgObjectBase* object) = 0;
    // True (and deactivated) when the owner lives on thread.
    virtual bool NotifyThreadFinished(MsgThread* thread) = 0;
    virtual std::string Name() const = 0;
};

// The class name of a timer's owner, as diagnostics show it. Fatal "pOwner != 0".
std::string TimerOwnerInformation(MsgObjectBase* pOwner);

// Intervals a timer accepts, in ms (15 days at most).
constexpr unsigned MsgTimerMaxIntervalMs = 1296000000u;

// The bare timer of a message object, kept as a member of its owner. Every tick posts a
// clone of the event message to the owner's thread, so a tick queued before a stop or a
// restart still reaches the handler (MsgTimerEx drops those). Owner's thread only; the
// owner calls InitOwner (and BindEvent) in its constructor, before any other use.
// Start throws ESS::Exception "Bad iCore::MsgTimer interval: <value>" outside
// 1..MsgTimerMaxIntervalMs and leaves the timer as it was. Fatal: a null owner
// ("owner != 0"), a new event while active ("!m_active"), a tick without event or owner,
// a tick its owner refuses ("PutMsgInQueue failed for owner ..."), and destroying the
// owner's message-object part while the timer is still listed ("!blockEvent").
// The timer must be stopped before its owner's destruction begins, so that no tick in
// flight meets a half-destroyed owner: a member of the owner's most-derived class is, and
// a class derived from the timer stops it in its own destructor.
template<class Tag>
class MsgTimerT : public IMsgTimer
{
public:
    MsgTimerT() = default;
    ~MsgTimerT() override;
    MsgTimerT(const MsgTimerT&) = delete;
    MsgTimerT& operator=(const MsgTimerT&) = delete;

    template<class Owner>
    void InitOwner(Owner* owner)
    {
        ICORE_ASSERT_TEXT(owner != 0, "owner != 0");
        MsgObjectBase* base = owner;
        m_pOwner = base;
        m_pTimerManager = &base->GetTimerManager();
        m_name = TimerOwnerInformation(base);
    }

    // The event is a posted call of handler on owner with this timer as parameter; the
    // timer outlives every clone's use of it (keep-parameter flag set).
    template<class Owner, class Base, class P>
    void BindEvent(Owner* owner, void (Base::*handler)(P))
    {
        ICORE_ASSERT_TEXT(owner != 0, "owner != 0");
        m_pOwner = static_cast<MsgObjectBase*>(owner);
        SetEvent(MakeMsgParam(owner, handler, static_cast<P>(this), true));
    }

    // Takes ownership of event. Fatal "!m_active" while the timer runs.
    void SetEvent(MsgBase* event);

    void Start(unsigned intervalMs, bool repeat);
    void Stop();
    bool IsActive() const { return m_active.load(std::memory_order_acquire) != 0; }

    // IMsgTimer
    void Deactivate() override;
    void Activate(unsigned startTick, unsigned intervalMs, bool repeat) override;
    unsigned GetWaitTime(unsigned now) const override;
    bool Fire(unsigned now, bool force) override;
    bool Restart(unsigned now) override;
    void NotifyMsgObjectDestroyed(MsgObjectBase* object) override;
    bool NotifyThreadFinished(MsgThread* thread) override;
    std::string Name() const override { return m_name; }

protected:
    // The name diagnostics show, when it is not the owner's class.
    void SetName(const std::string& name) { m_name = name; }

private:
    void SendEvent();

    boost::shared_ptr<MsgBase> m_event;
    MsgObjectBase* m_pOwner = nullptr;
    ITimerManager* m_pTimerManager = nullptr;
    // Written under the timer lock; atomic because the owner may look at it unlocked.
    std::atomic<int> m_active{0};
    unsigned m_startTick = 0;
    unsigned m_interval = 0;
    bool m_repeat = false;
    std::string m_name;
};

using MsgTimer = MsgTimerT<int>;

extern template class MsgTimerT<int>;

} // namespace iCore
