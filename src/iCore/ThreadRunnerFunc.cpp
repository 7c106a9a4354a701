/*
 * The creating thread and a host thread work through three events. Init starts the host, whose run
 * builds the message thread as a local, runs m_runFn on it and signals creation. The host then
 * sleeps until JoinThread signals the finish event, stops or awaits the message thread and signals
 * the join.
 */
#include "iCore/ThreadRunnerFunc.h"

#include <boost/make_shared.hpp>

#include "Utils/Core/FuncRAII.h"
#include "iCore/MsgThreadFn.h"

namespace iCore {

void ThreadRunnerFunc::Init(bool* pTimedOut)
{
    ICORE_ASSERT_TEXT(m_runFn, "m_runFn");
    if (pTimedOut) *pTimedOut = false;
    const bool creatorWaits = !m_profile.m_anyThreadWaits;
    m_createdEvent = boost::make_shared<Utils::ThreadSyncEvent>(creatorWaits);
    m_joinedEvent = boost::make_shared<Utils::ThreadSyncEvent>(creatorWaits);
    // Made here rather than by the host, so that a join after a creation time-out always
    // finds it; only the host waits on it.
    m_finishEvent = boost::make_shared<Utils::ThreadSyncEvent>(false);

    start(static_cast<Platform::Thread::Priority>(m_profile.m_priority));

    const unsigned timeout = Timeout(m_profile.m_creationTimeoutMs, Utils::ThreadSyncEvent::Infinite);
    if (m_createdEvent->Wait(timeout)) return;
    // The constructor then returns normally with the host still at work, so the later join has to
    // end it.
    if (pTimedOut) *pTimedOut = true;
    else ICORE_ASSERT_TEXT(false, "Creation timeout");
}

ThreadRunnerFunc::~ThreadRunnerFunc()
{
    if (!m_threadJoined) ICORE_ASSERT_TEXT(JoinThread(), "JoinThread() && \"Run timeout\"");
    // The joined event is signalled before run has destroyed its MsgThread and returned. Waiting
    // for the host itself keeps the events and m_runFn alive for as long as it may use them.
    Join();
    m_createdEvent.reset();
    m_finishEvent.reset();
    m_joinedEvent.reset();
    m_runFn.clear();
}

unsigned ThreadRunnerFunc::Timeout(int value, unsigned def)
{
    ICORE_ASSERT_TEXT(value >= 0, "value >= 0");
    return value == 0 ? def : static_cast<unsigned>(value);
}

bool ThreadRunnerFunc::JoinThread()
{
    ICORE_ASSERT_TEXT(!m_threadJoined, "!m_threadJoined");
    Utils::ReadyEvent(m_finishEvent);
    const bool joined = m_joinedEvent->Wait(Timeout(m_profile.m_joinTimeoutMs, Utils::ThreadSyncEvent::Infinite));
    // Set after a time-out too, so the destructor does not join a second time and goes straight to
    // Join.
    m_threadJoined = true;
    return joined;
}

void ThreadRunnerFunc::run()
{
    MsgThread thread(m_profile.m_threadName, m_profile.m_priority, true, false, 0);
    MsgThreadFnBlocked(thread, [this, &thread] { m_runFn(thread); });
    Utils::ReadyEvent(m_createdEvent);

    m_finishEvent->Wait(Utils::ThreadSyncEvent::Infinite);
    // Declared after thread, so it runs before the MsgThread is destroyed, and also when Stop
    // throws.
    Utils::FuncRAII joined([this, &thread] {
        thread.Wait(0, false);
        Utils::ReadyEvent(m_joinedEvent);
    });
    if (thread.IsRunning() && m_profile.m_selfStop == 0) thread.Stop();
}

} // namespace iCore
