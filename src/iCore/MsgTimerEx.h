#pragma once
#include <boost/function.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace iCore {

// The timer components use: calls a function on its thread after an interval, once or
// repeatedly. Unlike the bare MsgTimer it never calls the function for a tick of a
// period that was stopped or replaced, even when that tick was already queued: every
// Start makes a fresh inner timer and the replaced ones are ignored and purged later.
// Thread-bound: Start, Stop, the callback and the destructor run on the timer's thread
// (fatal "getMsgThread().InCurrentThreadContext()"). Start throws ESS::Exception
// "Bad iCore::MsgTimer interval: <value>" outside 1..1296000000 ms (a negative value
// counts as its unsigned one); the previous period is stopped then. An exception of the
// function goes to the thread's message processing; a one-shot period ends anyway.
class MsgTimerEx : public MsgObject
{
public:
    class Impl;

    explicit MsgTimerEx(MsgThread& thread);
    ~MsgTimerEx() override;

    // Fatal "fn" for an empty function.
    void Start(const boost::function<void()>& fn, int intervalMs, bool repeat);
    void Stop();

private:
    void AssertContext() const;
    void DoCallback(Impl* t, const boost::function<void()>& fn);
    void PostPurgeDead();
    void PurgeDead();

    boost::ptr_vector<Impl> m_timers;  // at most one alive, and then the last
};

// One period of a MsgTimerEx: a message object of the same thread with its own timer.
class MsgTimerEx::Impl : public MsgObject
{
public:
    Impl(MsgThread& thread, const boost::function<void(Impl*)>& fn, int intervalMs, bool repeat);

    bool Alive() const { return m_alive; }
    bool Repeat() const { return m_repeat; }
    void MarkAsDead();

private:
    void OnTimer(MsgTimer* timer);

    MsgTimer m_timer;
    boost::function<void(Impl*)> m_fn;
    bool m_repeat;
    bool m_alive;
};

} // namespace iCore
