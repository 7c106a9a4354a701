#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "Utils/Core/IBasicInterface.h"

namespace iCore {

class IMsgTimer;  // a timer as the timer thread sees it (timer unit)
class MsgBase;
class MsgObjectBase;
class MsgThread;

// Starts and stops timers of message objects. Called on the timer owner's thread;
// intervals in milliseconds. The timer stays owned by its owner.
class ITimerManager : public Utils::IBasicInterface
{
public:
    virtual void StartTimer(IMsgTimer* timer, unsigned intervalMs, bool repeat) = 0;
    virtual void StopTimer(IMsgTimer* timer) = 0;
};

// A message thread's record at the process-wide timer thread: what the watchdog reads
// (busy counter, current message) and its time-out (ms; 0 or less: never reported).
// An armed user (time-out above 0) also keeps the text of its current message, made on
// its own thread while the message is alive, because the watchdog cannot safely look at
// another thread's message.
// Constructing one registers it (the first user brings the timer thread up); destroying
// it unregisters (the last user takes the timer thread down). The loop side (MsgBegin,
// MsgEnd, Idle) runs on the message thread only; the readers run on the timer thread.
class TimerThreadUser
{
public:
    explicit TimerThreadUser(int timeoutMs);
    ~TimerThreadUser();
    TimerThreadUser(const TimerThreadUser&) = delete;
    TimerThreadUser& operator=(const TimerThreadUser&) = delete;

    ITimerManager& Manager() const { return *m_pTimerThread; }

    // The counter is odd exactly while a message runs and 0 while the thread waits.
    void MsgBegin(MsgBase* msg)
    {
        m_busyMsg.store(msg, std::memory_order_relaxed);
        if (m_armed) SetBusyText(msg);
        m_busyCounter.fetch_add(1, std::memory_order_release);
    }
    void MsgEnd()
    {
        m_busyMsg.store(nullptr, std::memory_order_relaxed);
        if (m_armed) SetBusyText(nullptr);
        m_busyCounter.fetch_add(1, std::memory_order_release);
    }
    void Idle()
    {
        m_busyMsg.store(nullptr, std::memory_order_relaxed);
        if (m_armed) SetBusyText(nullptr);
        m_busyCounter.store(0, std::memory_order_release);
    }

    unsigned BusyCounter() const { return m_busyCounter.load(std::memory_order_acquire); }
    MsgBase* BusyMsg() const { return m_busyMsg.load(std::memory_order_acquire); }
    int TimeoutMs() const { return m_timeoutMs; }
    // The current message's text of an armed user; empty between messages. Any thread.
    std::string BusyText() const;

    // Watchdog bookkeeping, owned by the timer thread (under its lock).
    unsigned m_lastCounter = 0;
    unsigned m_lastChangeTick = 0;
    int m_timeoutMs;

private:
    void SetBusyText(MsgBase* msg);

    std::atomic<unsigned> m_busyCounter{0};
    std::atomic<MsgBase*> m_busyMsg{nullptr};
    const bool m_armed;
    mutable std::mutex m_textMutex;
    std::string m_busyText;
    ITimerManager* m_pTimerThread;
};

// What message threads ask of the timer thread (TimerThread.cpp).
namespace TimerHooks {

// Registers a user, bringing the timer thread up for the first one; never null.
ITimerManager* AttachUser(TimerThreadUser* user);
void DetachUser(TimerThreadUser* user);
// A message object of some thread is being destroyed (on that thread).
void NotifyMsgObjectDestroyed(MsgObjectBase* object);
// Drops every active timer whose owner is bound to thread; the number dropped.
int RemoveThreadTimers(MsgThread* thread);

} // namespace TimerHooks

} // namespace iCore
