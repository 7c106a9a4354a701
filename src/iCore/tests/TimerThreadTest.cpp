#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport.h"
#include "TimerTestSupport.h"
#include "TestSupport/Fatal.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

// One message thread with one owner of bare timers, on an injected clock.
class FakeClockTimers : public testing::Test
{
protected:
    static constexpr unsigned Start = 0x10000000u;

    void SetUp() override { Make(Start, 2); }

    void Make(unsigned start, int timers)
    {
        m_clock = std::make_unique<FakeClock>(start);
        m_thread = std::make_unique<MsgThread>("FakeTimers");
        Exec(*m_thread, [&] { m_owner = new TimedOwner(*m_thread, timers); });
    }

    void TearDown() override
    {
        if (m_thread) Exec(*m_thread, [&] { delete m_owner; });
        m_thread.reset();
        EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
        m_clock.reset();
    }

    void StartTimer(int i, unsigned ms, bool repeat)
    {
        Exec(*m_thread, [&] { m_owner->Timer(i).Start(ms, repeat); });
    }

    // The ticks that reached the owner by now: the last Advance ran the timer pass, so
    // they wait on the owner's thread at most.
    std::vector<int> Fired()
    {
        Exec(*m_thread, [] {});
        return m_owner->Fired();
    }

    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<MsgThread> m_thread;
    TimedOwner* m_owner = nullptr;
};

TEST_F(FakeClockTimers, WrapOfTheTickCountIsNoJump)
{
    TearDown();
    Make(0xFFFFFF00u, 2);
    StartTimer(0, 500, false);
    StartTimer(1, 100000, false);
    m_clock->Advance(499);  // the count wraps to 0xF3
    EXPECT_TRUE(Fired().empty());
    m_clock->Advance(1);
    EXPECT_EQ(Fired(), std::vector<int>{0});  // on time, and the long timer is not forced
    EXPECT_EQ(TimerThread::ActiveTimers(), 1u);
}

TEST_F(FakeClockTimers, ClockGoingBackFiresEveryTimerAndRestartsPeriods)
{
    StartTimer(0, 100000, false);
    StartTimer(1, 50000, true);
    m_clock->Advance(-6000);
    std::vector<int> fired = Fired();
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<int>{0, 1}));

    // The repeating one starts a full period at the jump.
    m_clock->Advance(49999);
    EXPECT_EQ(Fired().size(), 2u);
    m_clock->Advance(1);
    EXPECT_EQ(Fired().size(), 3u);
}

TEST_F(FakeClockTimers, EqualDeadlinesFireLastStartedFirst)
{
    Exec(*m_thread, [&] {
        m_owner->Timer(0).Start(100, false);
        m_owner->Timer(1).Start(100, false);
    });
    m_clock->Advance(100);
    EXPECT_EQ(Fired(), (std::vector<int>{1, 0}));
}

TEST_F(FakeClockTimers, LateRepeatingTimerCountsNextPeriodFromTheLateTick)
{
    StartTimer(0, 100, true);
    m_clock->Advance(115);
    ASSERT_EQ(Fired().size(), 1u);
    m_clock->Advance(99);  // 214: the old grid would be due at 200
    EXPECT_EQ(Fired().size(), 1u);
    m_clock->Advance(1);
    EXPECT_EQ(Fired().size(), 2u);
}

TEST_F(FakeClockTimers, RestartPushesTheDeadlineAndKeepsOneEntry)
{
    StartTimer(0, 100, false);
    m_clock->Advance(60);
    StartTimer(0, 100, false);
    EXPECT_EQ(TimerThread::ActiveTimers(), 1u);
    m_clock->Advance(60);  // 120: the first period would have ended
    EXPECT_TRUE(Fired().empty());
    m_clock->Advance(40);
    EXPECT_EQ(Fired(), std::vector<int>{0});
}

TEST_F(FakeClockTimers, IntervalLimits)
{
    struct Case
    {
        unsigned ms;
        bool accepted;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{1296000000u, true}, Case{1296000001u, false},
                          Case{4294967295u, false}}) {
        SCOPED_TRACE(c.ms);
        Exec(*m_thread, [&] {
            try {
                m_owner->Timer(0).Start(c.ms, false);
                EXPECT_TRUE(c.accepted);
                EXPECT_TRUE(m_owner->Timer(0).IsActive());
                m_owner->Timer(0).Stop();
            } catch (const ESS::Exception& e) {
                EXPECT_FALSE(c.accepted);
                EXPECT_EQ(e.Message(), L"Bad iCore::MsgTimer interval: " + std::to_wstring(c.ms));
                EXPECT_FALSE(m_owner->Timer(0).IsActive());
            }
        });
    }
}

// A hook that keeps the process alive on a watchdog report and records it.
struct WatchdogCatcher : ESS::ExceptionHook
{
    void Hook(const ESS::BaseException* pE) override
    {
        const std::wstring& m = pE->Message();
        if (m.rfind(L"Watchdog for thread!! ", 0) != 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(m);
        throw TimerThread::SuppressWatchdogException();
    }
    std::vector<std::wstring> Reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    std::mutex mutex;
    std::vector<std::wstring> reports;
};

TEST_F(FakeClockTimers, WatchdogReportsAStuckArmedUserOnceWithItsMessageText)
{
    WatchdogCatcher catcher;
    std::unique_ptr<MsgBase> msg;
    Exec(*m_thread, [&] { msg.reset(MakeMsgParam(m_owner, &TimedOwner::OnValue, 7, false)); });

    TimerThreadUser armed(2000), unarmed(0);
    armed.MsgBegin(msg.get());  // stays inside one message
    unarmed.MsgBegin(msg.get());
    for (int s = 0; s < 10; ++s) m_clock->Advance(1000);
    // The pass that found it late reported it, on this thread or on the timer thread.
    ASSERT_TRUE(WaitUntil([&] { return !catcher.Reports().empty(); }));
    m_clock->Advance(5000);
    const std::vector<std::wstring> reports = catcher.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], L"Watchdog for thread!! " + Utils::Utf8ToUnicode(msg->ToString()));
    armed.MsgEnd();
    unarmed.MsgEnd();
    Exec(*m_thread, [&] { msg.reset(); });
}

TEST(TimerThread, OneShotFiresOnTimeWithTheRealClock)
{
    MsgThread thread("RealTimer");
    TimedOwner* owner = nullptr;
    Exec(thread, [&] { owner = new TimedOwner(thread, 1); });
    const auto begin = std::chrono::steady_clock::now();
    Exec(thread, [&] { owner->Timer(0).Start(50, false); });
    ASSERT_TRUE(WaitUntil([&] { return owner->FiredCount() == 1; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Never early. How late depends on the machine's load, so only a tick that never
    // comes fails (the deadline of WaitUntil); the fake-clock tests check the timing.
    EXPECT_GE(ms, 50);
    Exec(thread, [&] { delete owner; });
}

TEST(TimerThread, TickQueuedBeforeStopStillReachesTheBareTimersOwner)
{
    FakeClock clock(1000);
    MsgThread thread("BareStop");
    TimedOwner* owner = nullptr;
    Exec(thread, [&] {
        owner = new TimedOwner(thread, 1);
        owner->Timer(0).Start(2, true);
        clock.Advance(2);  // the tick is queued behind this message
        owner->Timer(0).Stop();
    });
    Exec(thread, [] {});
    EXPECT_GE(owner->FiredCount(), 1u);
    EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
    Exec(thread, [&] { delete owner; });
}

TEST(TimerThread, TimersOfAnEndingThreadAreDropped)
{
    MsgThread keeper("Keeper");  // keeps the timer thread up
    {
        MsgThread thread("Ending", Platform::Thread::InheritPriority, true, true);
        TimedOwner* owner = nullptr;
        Exec(thread, [&] {
            owner = new TimedOwner(thread, 2);
            owner->Timer(0).Start(100000, false);
            owner->Timer(1).Start(100000, true);
        });
        EXPECT_EQ(TimerThread::ActiveTimers(), 2u);
        thread.Wait(0, true);
        EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
        delete owner;  // the thread has ended and its checks are off
    }
}

// Never due; its name stands for an owner's class.
struct LeftTimer : IMsgTimer
{
    bool active = false;
    void Deactivate() override { active = false; }
    void Activate(unsigned, unsigned, bool) override { active = true; }
    unsigned GetWaitTime(unsigned) const override { return 100000; }
    bool Fire(unsigned, bool) override { return false; }
    bool Restart(unsigned) override { return false; }
    void NotifyMsgObjectDestroyed(MsgObjectBase*) override {}
    bool NotifyThreadFinished(MsgThread*) override { return false; }
    std::string Name() const override { return "Sample::LeftOwner"; }
};

TEST(TimerThreadDeath, TimerLeftAtExitIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LeftTimer left;
            {
                TimerThreadUser user(0);
                user.Manager().StartTimer(&left, 100000, false);
            }
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("^Timer list not empty on exit:\nSample::LeftOwner$"));
}

TEST(TimerThreadDeath, TimerTargetingADestroyedObjectIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An object whose listed timer still points at it, and which is destroyed anyway.
    struct Careless : MsgObject
    {
        explicit Careless(MsgThread& t) : MsgObject(t)
        {
            timer->InitOwner(this);
            timer->BindEvent(this, &Careless::OnTick);
        }
        void OnTick(MsgTimer*) {}
        MsgTimer* timer = new MsgTimer;  // leaked on purpose: it outlives its owner
    };
    EXPECT_EXIT(
        {
            MsgThread thread("Careless");
            Exec(thread, [&] {
                Careless* c = new Careless(thread);
                c->timer->Start(100000, false);
                delete c;
            });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("!blockEvent"));
}

} // namespace
