/*
 * One process-wide thread serves the timers of the message threads and watches for messages that
 * run too long. The first registered user creates it and the last one to leave deletes it. Active
 * timers stand in a list ordered by remaining wait; each pass fires the due ones at the front,
 * puts the repeating ones back, checks the busy counters and works out how long to sleep. Starting
 * or stopping a timer changes the list under g_mutex and wakes the thread, while watchdog reports
 * are collected under the lock and handled after it is released.
 */
#include "iCore/TimerThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TimerTicks.h"
#include "iCore/IcoreAssert.h"

namespace iCore {

namespace {

// One lock for the instance, the users, every timer list change and every call of a
// timer's operations; taken before any message queue's lock, never after.
std::mutex g_mutex;
// Never destroyed: in a child forked while the timer thread waited, its destructor
// would wait for a waiter that does not exist there.
std::condition_variable& g_condition = *new std::condition_variable;
TimerThread* g_pInstance = nullptr;
int g_useCount = 0;
std::vector<TimerThreadUser*> g_users;

TimerThread& GetTimerThread(TimerThreadUser* pUser)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The new thread's run blocks on g_mutex, held here, so its first pass already finds this user
    // in the list.
    if (!g_pInstance) g_pInstance = new TimerThread;
    ++g_useCount;
    ICORE_ASSERT_TEXT(pUser != 0, "pUser != 0");
    auto i = std::find(g_users.begin(), g_users.end(), pUser);
    ICORE_ASSERT_TEXT(i == g_users.end(), "i == g_users.end()");
    // A TimerThreadUser registers while initialising its last member, so the fields the watchdog
    // reads are set before it is listed.
    g_users.push_back(pUser);
    return *g_pInstance;
}

void FreeTimerThread(TimerThreadUser* pUser)
{
    TimerThread* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ICORE_ASSERT_TEXT(g_useCount > 0, "g_useCount > 0");
        --g_useCount;
        auto i = std::find(g_users.begin(), g_users.end(), pUser);
        ICORE_ASSERT_TEXT(i != g_users.end(), "i != g_users.end()");
        g_users.erase(i);
        if (g_useCount > 0) return;
        ICORE_ASSERT_TEXT(g_pInstance != 0, "g_pInstance != 0");
        // With g_pInstance cleared under the lock, a user arriving during the shutdown gets a
        // fresh instance. The delete must come after unlocking, because both the destructor and
        // the ending run need g_mutex.
        std::swap(instance, g_pInstance);
    }
    delete instance;  // stops and joins the thread outside the lock
}

} // namespace

// ---------------------------------------------------------------------------

TimerThreadUser::TimerThreadUser(int timeoutMs)
    : m_timeoutMs(timeoutMs), m_armed(timeoutMs > 0), m_pTimerThread(&GetTimerThread(this))
{
}

TimerThreadUser::~TimerThreadUser() { FreeTimerThread(this); }

void TimerThreadUser::SetBusyText(MsgBase* msg)
{
    // The text is built before locking, and the swapped-out string is freed after unlocking, so a
    // reader in BusyText waits only for the swap.
    std::string text = msg ? msg->ToString() : std::string();
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_busyText.swap(text);
}

std::string TimerThreadUser::BusyText() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_busyText;
}

namespace TimerHooks {

ITimerManager* AttachUser(TimerThreadUser* user) { return &GetTimerThread(user); }

void DetachUser(TimerThreadUser* user) { FreeTimerThread(user); }

void NotifyMsgObjectDestroyed(MsgObjectBase* object) { TimerThread::NotifyMsgObjectDestroyed(object); }

int RemoveThreadTimers(MsgThread* thread) { return TimerThread::RemoveThreadTimers(thread); }

} // namespace TimerHooks

// ---------------------------------------------------------------------------

TimerThread::TimerThread()
    : Platform::Thread("iCore::TimerThread"),
      m_tickJumpReport([](const std::string&) {}),
      m_prevTick(Utils::GetTickCount()),
      m_lastWatchdogCheck(Utils::GetTickCount())
{
    start(Platform::Thread::HighPriority);
}

TimerThread::~TimerThread()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Set under the lock because run tests m_stop and goes to sleep without releasing it in
        // between; otherwise the notification could fall into that gap and be missed.
        m_stop = true;
    }
    g_condition.notify_all();
    Join();
}

void TimerThread::StartTimer(IMsgTimer* timer, unsigned intervalMs, bool repeat)
{
    ICORE_ASSERT_TEXT(timer != 0, "timer != 0");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Restarting a listed timer must not list it twice. Activate then has to precede Insert,
        // which asks for the wait time, and that is fatal for an inactive timer.
        Remove(timer);
        timer->Activate(Utils::GetStartTickCount(), intervalMs, repeat);
        Insert(timer);
    }
    // The new timer may be due sooner than the wait the thread is sleeping on, so it has to
    // compute the wait again.
    g_condition.notify_all();
}

// Timers are touched only under the lock, so after the return the caller may destroy this one. A
// timer that is not listed is left as it is.
void TimerThread::StopTimer(IMsgTimer* timer)
{
    ICORE_ASSERT_TEXT(timer != 0, "timer != 0");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Remove(timer);
    }
    g_condition.notify_all();
}

void TimerThread::NotifyMsgObjectDestroyed(MsgObjectBase* object)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_pInstance) return;
        for (IMsgTimer* t : g_pInstance->m_list) t->NotifyMsgObjectDestroyed(object);
    }
    g_condition.notify_all();
}

int TimerThread::RemoveThreadTimers(MsgThread* thread)
{
    int removed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_pInstance) return 0;
        auto& list = g_pInstance->m_list;
        for (auto i = list.begin(); i != list.end();) {
            if ((*i)->NotifyThreadFinished(thread)) {
                i = list.erase(i);
                ++removed;
            } else {
                ++i;
            }
        }
    }
    g_condition.notify_all();
    return removed;
}

size_t TimerThread::ActiveTimers()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pInstance ? g_pInstance->m_list.size() : 0;
}

// Needs g_mutex held and every listed timer active. Waits are compared at one common tick, which
// keeps the order right across the 32-bit wrap. A timer goes in front of those with an equal wait:
// 30 put into 10, 30, 50 lands before the old 30.
void TimerThread::Insert(IMsgTimer* timer)
{
    const unsigned now = Utils::GetTickCount();
    const unsigned w = timer->GetWaitTime(now);
    auto i = m_list.begin();
    while (i != m_list.end() && (*i)->GetWaitTime(now) < w) ++i;
    m_list.insert(i, timer);
}

void TimerThread::Remove(IMsgTimer* timer)
{
    auto i = std::find(m_list.begin(), m_list.end(), timer);
    if (i == m_list.end()) return;
    timer->Deactivate();
    m_list.erase(i);
}

void TimerThread::RemoveTimers(size_t count)
{
    std::list<IMsgTimer*> fired;
    for (size_t k = 0; k < count; ++k) {
        ICORE_ASSERT_TEXT(!m_list.empty(), "!m_list.empty()");
        // All fired timers leave the list before the first Insert, because Fire has deactivated
        // them and Insert would ask a listed one for its wait time.
        fired.splice(fired.end(), m_list, m_list.begin());
    }
    // The next period counts from here, not from the due time: a 100 ms timer fired 30 ms late is
    // due again in 100 ms, not 70.
    const unsigned t = Utils::GetStartTickCount();
    for (IMsgTimer* timer : fired)
        if (timer->Restart(t)) Insert(timer);
}

bool TimerThread::TickJumped(unsigned prev, unsigned now)
{
    auto report = m_tickJumpReport;
    // Signed, so normal progress is negative even across the wrap: prev 1000 and now 1016 give
    // -16, while prev 5000 and now 2000 give 3000, a jump if the threshold is below that. A
    // threshold of 0 or less turns detection off.
    const int back = static_cast<int>(prev - now);
    if (m_tickJumpThresholdMs <= 0 || back <= m_tickJumpThresholdMs) return false;
    // Called with g_mutex held, so the report function must not start or stop timers.
    if (report)
        report("TimerThread data changed; prev " + std::to_string(prev) + "; curr " + std::to_string(now));
    return true;
}

unsigned TimerThread::WatchdogCheck(unsigned now, bool jumped, std::list<WatchdogReport>& reports)
{
    const unsigned sinceLast = now - m_lastWatchdogCheck;
    // Passes caused by timers come more often than checks are wanted; they get the rest of the
    // period as the wait.
    if (!jumped && sinceLast < WatchdogPeriodMs) return WatchdogPeriodMs - sinceLast;

    for (size_t i = 0; i < g_users.size(); ++i) {
        TimerThreadUser* user = g_users[i];
        // Ticks from before the jump cannot be compared with now, so each user starts over with a
        // new baseline.
        if (jumped) {
            user->m_lastCounter = 0;
            user->m_lastChangeTick = now;
            continue;
        }
        if (user->m_timeoutMs <= 0) continue;
        const unsigned c = user->BusyCounter();
        // Only 0, a waiting thread, is exempt; an even counter that stays unchanged is timed too.
        if (c == 0) {
            user->m_lastCounter = 0;
        } else if (c != user->m_lastCounter) {
            user->m_lastCounter = c;
            user->m_lastChangeTick = now;
        } else if (static_cast<int>(now - user->m_lastChangeTick) > user->m_timeoutMs) {
            user->m_timeoutMs = -1;  // reported once only
            // The user's own thread made the text while the message was alive.
            reports.push_back({user, user->BusyText()});
        }
    }
    m_lastWatchdogCheck = now;
    return WatchdogPeriodMs;
}

// Runs without the lock, when the user may already have unregistered, so it relies on the copied
// text and leaves the pointer unused.
void TimerThread::WatchdogForThread(TimerThreadUser*, const std::string& text)
{
    const std::wstring message = L"Watchdog for thread!! " + Utils::Utf8ToUnicode(text);
    try {
        ESS::FailAssertion(message, ESS_HERE, true);
    } catch (const SuppressWatchdogException&) {
        return;  // a hook asked to carry on
    } catch (const ESS::HookRethrow&) {
        ESS::FailAssertion(message, ESS_HERE, false);
    }
}

unsigned TimerThread::Pass(std::list<WatchdogReport>& reports)
{
    const unsigned now = Utils::GetTickCount();
    const bool jumped = TickJumped(m_prevTick, now);
    m_prevTick = now;

    size_t count = 0;
    // The order lets the loop end at the first timer not yet due. After a tick jump force makes
    // every listed timer fire at once, since its start tick has lost its meaning.
    for (IMsgTimer* t : m_list) {
        if (!t->Fire(now, jumped)) break;
        ++count;
    }
    if (count > 0) RemoveTimers(count);

    const unsigned timerWait = m_list.empty() ? UINT_MAX : m_list.front()->GetWaitTime(now);
    const unsigned watchdogWait = WatchdogCheck(now, jumped, reports);
    return std::min(timerWait, watchdogWait);
}

void TimerThread::RunPassForTest()
{
    std::list<WatchdogReport> reports;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_pInstance) return;
        g_pInstance->Pass(reports);
    }
    for (const WatchdogReport& r : reports) WatchdogForThread(r.user, r.text);
}

void TimerThread::run()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    while (!m_stop) {
        std::list<WatchdogReport> reports;
        const unsigned wait = Pass(reports);
        if (!reports.empty()) {
            // Hooks run without the timer lock: they may log, post or start timers.
            lock.unlock();
            for (const WatchdogReport& r : reports) WatchdogForThread(r.user, r.text);
            lock.lock();
        } else {
            if (wait > 0 && !m_stop) g_condition.wait_for(lock, std::chrono::milliseconds(wait));
            // When the wait is 0 nothing has released the lock since the pass, so this gives other
            // threads a chance to take it.
            lock.unlock();
            lock.lock();
        }
    }

    // Once the last user is gone, every timer must have been stopped or dropped by
    // RemoveThreadTimers. Names are gathered under the lock, and the halt comes after it is
    // released.
    std::string names;
    for (IMsgTimer* t : m_list) names += t->Name() + "\n";
    const bool leftOver = !m_list.empty();
    lock.unlock();
    if (leftOver) ESS_HALT(L"Timer list not empty on exit:\n" + Utils::Utf8ToUnicode(names));
}

} // namespace iCore
