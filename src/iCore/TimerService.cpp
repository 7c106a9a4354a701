// The message threads' side of the timer service while no timer thread is built in:
// users are counted, nothing is ever scheduled, and every request to start a timer or
// to delay a call ends the process with a clear text instead of being lost.
#include <algorithm>
#include <mutex>
#include <vector>

#include "ESS/Assert.h"
#include "iCore/DelayRunner.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThreadFn.h"

namespace iCore {

namespace {

const wchar_t* const NoTimerThreadText = L"iCore timers are not available in this build";

class NoTimerManager : public ITimerManager
{
public:
    void StartTimer(IMsgTimer*, unsigned, bool) override { ESS_HALT(NoTimerThreadText); }
    void StopTimer(IMsgTimer*) override {}
};

std::mutex g_mutex;
std::vector<TimerThreadUser*> g_users;
NoTimerManager g_manager;

} // namespace

TimerThreadUser::TimerThreadUser(int timeoutMs) : m_timeoutMs(timeoutMs), m_pTimerThread(TimerHooks::AttachUser(this)) {}

TimerThreadUser::~TimerThreadUser() { TimerHooks::DetachUser(this); }

namespace TimerHooks {

ITimerManager* AttachUser(TimerThreadUser* user)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ICORE_ASSERT_TEXT(user != 0, "pUser != 0");
    ICORE_ASSERT_TEXT(std::find(g_users.begin(), g_users.end(), user) == g_users.end(), "i == g_users.end()");
    g_users.push_back(user);
    return &g_manager;
}

void DetachUser(TimerThreadUser* user)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto i = std::find(g_users.begin(), g_users.end(), user);
    ICORE_ASSERT_TEXT(i != g_users.end(), "i != g_users.end()");
    g_users.erase(i);
}

void NotifyMsgObjectDestroyed(MsgObjectBase*) {}

int RemoveThreadTimers(MsgThread*) { return 0; }

} // namespace TimerHooks

class MsgObject::DelayRunner::Item
{
};

MsgObject::DelayRunner::DelayRunner(MsgObject& owner) : m_owner(owner) {}

MsgObject::DelayRunner::~DelayRunner() = default;

void MsgObject::DelayRunner::Add(const boost::function<void()>& fn, int delayMs, bool)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    ICORE_ASSERT_TEXT(delayMs > 0, "delayMs > 0");
    ESS_HALT(NoTimerThreadText);
}

void MsgObject::DelayRunner::RunItem(IMsgTimer*)
{
    ICORE_ASSERT_TEXT(false, "i != m_list.end()");
}

void MsgThreadFnDelayed(MsgThread&, const boost::function<void()>& fn, int delayMs)
{
    ICORE_ASSERT_TEXT(fn && delayMs > 0, "fn && delayMs > 0");
    ESS_HALT(NoTimerThreadText);
}

} // namespace iCore
