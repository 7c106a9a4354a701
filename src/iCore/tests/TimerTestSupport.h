#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "Utils/Core/TimerTicks.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/TimerThread.h"
#include "TestSupport/Wait.h"

namespace iCoreTest {

// The tick count as the tests set it. Install before the first message thread exists,
// remove after the last is gone, so the timer thread lives on one clock only.
class FakeClock
{
public:
    explicit FakeClock(unsigned start)
    {
        Now().store(start);
        Utils::SetTickSourceForTest(&Read);
    }
    ~FakeClock() { Utils::SetTickSourceForTest(nullptr); }

    // Moves the clock (negative: back) and runs the timer thread's pass at the new count,
    // so that every tick now due has been posted to its owner's thread on return.
    void Advance(int ms)
    {
        Now().fetch_add(static_cast<unsigned>(ms));
        iCore::TimerThread::RunPassForTest();
    }

private:
    static std::atomic<unsigned>& Now()
    {
        static std::atomic<unsigned> now{0};
        return now;
    }
    static unsigned Read() { return Now().load(); }
};

using ::TestSupport::WaitUntil;

// Bare timers on one object; every tick records the timer's index, in running order.
class TimedOwner : public iCore::MsgObject
{
public:
    TimedOwner(iCore::MsgThread& thread, int count) : iCore::MsgObject(thread)
    {
        for (int i = 0; i < count; ++i) {
            m_timers.push_back(std::make_unique<iCore::MsgTimer>());
            m_timers.back()->InitOwner(this);
            m_timers.back()->BindEvent(this, &TimedOwner::OnTick);
        }
    }

    iCore::MsgTimer& Timer(int i) { return *m_timers.at(i); }

    std::vector<int> Fired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }
    size_t FiredCount() { return Fired().size(); }
    void OnValue(int) {}

private:
    void OnTick(iCore::MsgTimer* t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_timers.size(); ++i)
            if (m_timers[i].get() == t) m_fired.push_back(static_cast<int>(i));
    }

    std::vector<std::unique_ptr<iCore::MsgTimer>> m_timers;
    std::mutex m_mutex;
    std::vector<int> m_fired;
};

} // namespace iCoreTest
