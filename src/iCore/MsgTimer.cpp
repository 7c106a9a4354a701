/*
 * A timer here is passive: Start and Stop only pass the request to the timer manager, which calls
 * Activate, GetWaitTime, Fire, Restart and Deactivate back under its own lock. A tick travels from
 * Fire through SendEvent as a clone of the event message, put into the queue of the owner, so the
 * handler runs as one of the owner's messages. Fire leaves the timer inactive, and a repeating
 * timer becomes active again only through the Restart that follows.
 */
#include "iCore/MsgTimer.h"

#include <exception>
#include <memory>
#include <typeinfo>

#include "ESS/Exception.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/StringUtils.h"

namespace iCore {

std::string TimerOwnerInformation(MsgObjectBase* pOwner)
{
    ICORE_ASSERT_TEXT(pOwner != 0, "pOwner != 0");
    return Platform::CleanTypeName(typeid(*pOwner).name());
}

template<class Tag>
MsgTimerT<Tag>::~MsgTimerT()
{
    // StopTimer takes the timer lock, so once it returns the timer thread holds no pointer to this
    // timer. Without InitOwner there is no manager and nothing to stop.
    if (m_pTimerManager) m_pTimerManager->StopTimer(this);
}

template<class Tag>
void MsgTimerT<Tag>::SetEvent(MsgBase* event)
{
    ICORE_ASSERT_TEXT(!IsActive(), "!m_active");
    m_event.reset(event);
}

template<class Tag>
void MsgTimerT<Tag>::Start(unsigned intervalMs, bool repeat)
{
    if (intervalMs < 1 || intervalMs > MsgTimerMaxIntervalMs)
        ESS_THROW_MSG(ESS::Exception, L"Bad iCore::MsgTimer interval: " + std::to_wstring(intervalMs));
    ICORE_ASSERT_TEXT(m_pTimerManager != 0, "m_pTimerManager != 0");
    m_pTimerManager->StartTimer(this, intervalMs, repeat);
}

template<class Tag>
void MsgTimerT<Tag>::Stop()
{
    if (m_pTimerManager) m_pTimerManager->StopTimer(this);
}

template<class Tag>
void MsgTimerT<Tag>::Deactivate()
{
    m_active.store(0, std::memory_order_release);
}

template<class Tag>
void MsgTimerT<Tag>::Activate(unsigned startTick, unsigned intervalMs, bool repeat)
{
    m_startTick = startTick;
    m_interval = intervalMs;
    m_repeat = repeat;
    // Stored last and with release order, so an unlocked IsActive that reads 1 also sees the three
    // values above.
    m_active.store(1, std::memory_order_release);
}

template<class Tag>
unsigned MsgTimerT<Tag>::GetWaitTime(unsigned now) const
{
    ICORE_ASSERT_TEXT(IsActive(), "m_active");
    const unsigned elapsed = now - m_startTick;  // modulo 2^32: the wrap is harmless
    // A start tick rounded up (Utils::GetStartTickCount) may lie one tick ahead of now.
    if (elapsed == ~0u) return m_interval + 1;
    // A start tick of 0xFFFFFFF0 and a now of 0x10 give elapsed 32; with interval 100 the wait is
    // 68.
    return elapsed > m_interval ? 0 : m_interval - elapsed;
}

template<class Tag>
bool MsgTimerT<Tag>::Fire(unsigned now, bool force)
{
    if (!force && GetWaitTime(now) != 0) return false;
    // Deactivated before the post, because the owner's thread may handle the tick at once and a
    // one-shot timer must look stopped there, for instance to SetEvent.
    Deactivate();
    SendEvent();
    return true;
}

template<class Tag>
bool MsgTimerT<Tag>::Restart(unsigned now)
{
    if (!m_repeat) return false;
    m_startTick = now;
    m_active.store(1, std::memory_order_release);
    return true;
}

template<class Tag>
void MsgTimerT<Tag>::SendEvent()
{
    ICORE_ASSERT_TEXT(m_event.get() != 0, "m_event.get() != 0");
    ICORE_ASSERT_TEXT(m_pOwner, "m_pOwner");
    std::unique_ptr<MsgBase> clone(m_event->Clone());
    try {
        static_cast<IMsgObject*>(m_pOwner)->PutMsg(clone.get());
        // Until PutMsg has returned, the clone stays with the unique_ptr, so it has an owner if
        // the post throws.
        clone.release();
    } catch (const std::exception& e) {
        ESS_HALT(L"PutMsgInQueue failed for owner " + Utils::Utf8ToUnicode(m_name) + L"\n" +
                 Utils::Utf8ToUnicode(e.what()));
    }
}

template<class Tag>
void MsgTimerT<Tag>::NotifyMsgObjectDestroyed(MsgObjectBase* object)
{
    const bool blockEvent = m_event.get() != 0 && m_event->IsDestinationTo(object);
    ICORE_ASSERT_TEXT(!blockEvent, "!blockEvent");
}

template<class Tag>
bool MsgTimerT<Tag>::NotifyThreadFinished(MsgThread* thread)
{
    if (!m_pOwner) return false;
    const bool inThread = static_cast<IMsgObject*>(m_pOwner)->IsInThread(thread);
    if (inThread) Deactivate();
    return inThread;
}

// The member definitions exist only in this source file, so another Tag needs its own
// instantiation here to link.
template class MsgTimerT<int>;

} // namespace iCore
