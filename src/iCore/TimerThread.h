#pragma once
#include <cstddef>
#include <list>
#include <string>

#include <boost/function.hpp>

#include "ESS/ExceptionHook.h"
#include "Platform/Thread.h"
#include "iCore/MsgTimer.h"
#include "iCore/TimerHooks.h"

namespace iCore {

// The one thread of the process that drives every message-thread timer: it runs no user
// code, it posts a clone of a due timer's event to the owner's thread. It exists while a
// TimerThreadUser exists (every MsgThread is one): the first user brings it up, the last
// takes it down, and timers still listed then end the process ("Timer list not empty on
// exit:\n" and the owners' names). The same thread watches armed users (watchdog): a
// user that stays inside one message longer than its time-out is reported once, as a
// failed assertion "Watchdog for thread!! <message text>", outside the timer lock.
// A tick count that goes back by more than 5000 ms fires every listed timer at once.
// StartTimer and StopTimer: any thread (in practice the timer owner's), under the one
// global timer lock, which is always taken before a message queue's lock.
class TimerThread : public Platform::Thread, public ITimerManager
{
public:
    // Thrown by an assertion hook to turn a watchdog report into a no-op.
    class SuppressWatchdogException : public ESS::HookRethrow
    {
    };

    TimerThread();
    ~TimerThread() override;

    void StartTimer(IMsgTimer* timer, unsigned intervalMs, bool repeat) override;
    void StopTimer(IMsgTimer* timer) override;

    // A message object is being destroyed on its thread: fatal for a listed timer whose
    // event still targets it.
    static void NotifyMsgObjectDestroyed(MsgObjectBase* object);
    // Drops the listed timers whose owners live on thread; their number.
    static int RemoveThreadTimers(MsgThread* thread);
    // Number of listed (active) timers; 0 without a timer thread. Diagnostics.
    static size_t ActiveTimers();

    // Reports a user stuck in one message. Called without the timer lock.
    static void WatchdogForThread(TimerThreadUser* user, const std::string& text);

    // Runs one pass of the timer thread on the calling thread: fires what is due at the
    // current tick count and checks the watchdog, as the timer thread does when it wakes.
    // For tests on an injected clock, which then need not wait for the timer thread to
    // notice a change; a pass of the timer thread at the same count finds nothing more.
    static void RunPassForTest();

    static constexpr int TickJumpThresholdMs = 5000;
    static constexpr unsigned WatchdogPeriodMs = 1000;

private:
    struct WatchdogReport
    {
        TimerThreadUser* user;
        std::string text;
    };

    void run() override;
    // One look at the clock: fires the due timers, collects the watchdog reports; the
    // time until the next pass is due (ms). Lock held.
    unsigned Pass(std::list<WatchdogReport>& reports);
    void Insert(IMsgTimer* timer);  // due order; lock held
    void Remove(IMsgTimer* timer);  // lock held
    void RemoveTimers(size_t count);
    bool TickJumped(unsigned prev, unsigned now);
    unsigned WatchdogCheck(unsigned now, bool jumped, std::list<WatchdogReport>& reports);

    int m_tickJumpThresholdMs = TickJumpThresholdMs;
    boost::function<void(const std::string&)> m_tickJumpReport;
    std::list<IMsgTimer*> m_list;
    bool m_stop = false;
    unsigned m_prevTick;  // the count of the last pass; lock held
    unsigned m_lastWatchdogCheck;
};

} // namespace iCore
