/*
 * Each Start creates a separate Impl with its own timer, and a tick runs from Impl::OnTimer
 * through the stored callback into DoCallback, which calls the user's function only if that Impl
 * is still alive. Ending a period merely marks its Impl dead; a posted PurgeDead message erases it
 * later.
 */
#include "iCore/MsgTimerEx.h"

#include <boost/bind/bind.hpp>

#include "Utils/Core/FuncRAII.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThread.h"

namespace iCore {

MsgTimerEx::Impl::Impl(MsgThread& thread, const boost::function<void(Impl*)>& fn, int intervalMs, bool repeat)
    : MsgObject(thread, OwnedByCreator), m_fn(fn), m_repeat(repeat), m_alive(true)
{
    m_timer.InitOwner(this);
    m_timer.BindEvent(this, &Impl::OnTimer);
    ICORE_ASSERT_TEXT(m_fn, "m_fn");
    m_timer.Start(static_cast<unsigned>(intervalMs), repeat);
}

void MsgTimerEx::Impl::MarkAsDead()
{
    ICORE_ASSERT_TEXT(Alive(), "Alive()");
    m_alive = false;
}

void MsgTimerEx::Impl::OnTimer(MsgTimer*) { m_fn(this); }

// ---------------------------------------------------------------------------

MsgTimerEx::MsgTimerEx(MsgThread& thread) : MsgObject(thread, OwnedByCreator) {}

MsgTimerEx::~MsgTimerEx()
{
    m_timers.clear();  // each period's timer stops with it
}

void MsgTimerEx::AssertContext() const
{
    ICORE_ASSERT_TEXT(getMsgThread().InCurrentThreadContext(), "getMsgThread().InCurrentThreadContext()");
}

void MsgTimerEx::Start(const boost::function<void()>& fn, int intervalMs, bool repeat)
{
    AssertContext();
    ICORE_ASSERT_TEXT(fn, "fn");
    Stop();
    boost::function<void(Impl*)> callback = [this, fn](Impl* t) { DoCallback(t, fn); };
    // The ptr_vector holds pointers, so an Impl keeps its address when the vector grows and a
    // running callback's t stays valid while fn starts a new period.
    m_timers.push_back(new Impl(getMsgThread(), callback, intervalMs, repeat));
}

void MsgTimerEx::Stop()
{
    AssertContext();
    // Looking at the last entry is enough, since Start stops the previous period before adding
    // one. A second Stop returns here and so never trips the assertion in MarkAsDead.
    if (m_timers.empty() || !m_timers.back().Alive()) return;
    m_timers.back().MarkAsDead();
    PostPurgeDead();
}

void MsgTimerEx::DoCallback(Impl* t, const boost::function<void()>& fn)
{
    ICORE_ASSERT_TEXT(t != 0, "t != 0");
    if (!t->Alive()) {
        PostPurgeDead();  // a late tick of a stopped or replaced period
        return;
    }
    ICORE_ASSERT_TEXT(!m_timers.empty(), "!m_timers.empty()");
    ICORE_ASSERT_TEXT(&m_timers.back() == t, "&m_timers.back() == t");
    // fn may itself start or stop this timer, which already ends t's period.
    Utils::FuncRAII after([this, t] {
        // If fn called Start, t is already dead and the new period is left alone. fn must not
        // destroy this MsgTimerEx, because t is read again after it.
        if (t->Alive() && !t->Repeat()) {
            t->MarkAsDead();
            PostPurgeDead();
        }
    });
    fn();
}

// Erasing has to wait for a message of its own: Stop may be called from inside fn, and fn itself
// is stored in the Impl that would be deleted.
void MsgTimerEx::PostPurgeDead() { PutMsgToThread(MakeMsgSimple(this, &MsgTimerEx::PurgeDead), false); }

void MsgTimerEx::PurgeDead()
{
    for (auto i = m_timers.begin(); i != m_timers.end();) {
        if (i->Alive()) ++i;
        else i = m_timers.erase(i);
    }
}

} // namespace iCore
