/*
 * Drives MsgTimerEx, and the RunDelayed calls of message objects, on a real message thread in real
 * time. The fixture makes and deletes the timer on m_thread, while the test bodies run on gtest's
 * thread and reach it through Exec. A typical test starts a period, waits for an atomic counter,
 * sleeps past further intervals so that a surplus tick would show, and calls Flush before it reads
 * the results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ESS/Exception.h"
#include "iCore/MsgTimerEx.h"
#include "TestSupport.h"
#include "TimerTestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

class MsgTimerExTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Threadsafe style runs the test binary anew for a death test; a plain fork with m_thread
        // already running could leave locks held in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Exec(m_thread, [&] { m_timer = new MsgTimerEx(m_thread); });
    }
    void TearDown() override
    {
        Exec(m_thread, [&] { delete m_timer; });
        EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
    }

    // Objects alive on the thread now.
    int Live() { return m_thread.CreatedObjects() - m_thread.DestroyedObjects(); }
    void Flush()
    {
        Exec(m_thread, [] {});
        Exec(m_thread, [] {});  // purges posted by the ticks just run
    }

    Swallow m_hook;  // outlives the thread that refers to it
    MsgThread m_thread{"TimerEx"};
    MsgTimerEx* m_timer = nullptr;
    std::atomic<int> m_calls{0};
};

TEST_F(MsgTimerExTest, OneShotCallsOnceOnItsThread)
{
    Platform::ThreadId ranOn = 0;
    Exec(m_thread, [&] {
        m_timer->Start([&] { ++m_calls; ranOn = Platform::CurrentThreadId(); }, 20, false);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_calls == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // ranOn is written after m_calls rises, so the wait above can end before that write; this
    // round on the thread puts the read below after it.
    Flush();
    EXPECT_EQ(m_calls, 1);
    EXPECT_EQ(ranOn, m_thread.getID());
    Exec(m_thread, [&] { m_timer->Stop(); });  // nothing left to stop
    EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
}

TEST_F(MsgTimerExTest, LateTicksAfterStopOrRestartNeverCallTheFunction)
{
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "stop");
        std::atomic<int> oldCalls{0}, newCalls{0};
        Exec(m_thread, [&] {
            m_timer->Start([&] { ++oldCalls; }, 2, true);
            // Holding the thread inside this message for about 15 periods of 2 ms keeps their
            // ticks from running before the restart or stop below.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // ticks queue up
            if (restart) m_timer->Start([&] { ++newCalls; }, 100000, false);
            else m_timer->Stop();
        });
        Flush();
        EXPECT_EQ(oldCalls, 0);
        // The new period lasts 100 s, so a call counted here could only be an old tick taken for a
        // new one.
        EXPECT_EQ(newCalls, 0);
        // The replaced period was purged and its timer stopped.
        EXPECT_EQ(TimerThread::ActiveTimers(), restart ? 1u : 0u);
        Exec(m_thread, [&] { m_timer->Stop(); });
        Flush();
    }
}

TEST_F(MsgTimerExTest, StartFromInsideTheCallbackEndsTheOldPeriod)
{
    std::atomic<int> second{0};
    Exec(m_thread, [&] {
        m_timer->Start(
            [&] {
                ++m_calls;
                m_timer->Start([&] { ++second; }, 30, false);
            },
            2, true);
    });
    ASSERT_TRUE(WaitUntil([&] { return second == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Flush();
    EXPECT_EQ(m_calls, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(MsgTimerExTest, OneShotDiesEvenWhenItsCallbackThrows)
{
    Swallow& hook = m_hook;
    Exec(m_thread, [&] { m_thread.Processor().AddErrorHook(&hook); });
    // Taken before Start, so it includes what the fixture made but not the object of the period.
    const int before = Live();
    Exec(m_thread, [&] {
        m_timer->Start(
            [&] {
                ++m_calls;
                throw std::runtime_error("callback failed");
            },
            5, false);
    });
    // Waits for the hook, not for m_calls, which rises before the throw.
    ASSERT_TRUE(WaitUntil([&] { return hook.calls == 1; }));
    Flush();
    EXPECT_EQ(m_calls, 1);
    EXPECT_EQ(Live(), before);  // the period's object was purged
}

TEST_F(MsgTimerExTest, BadIntervalThrowsAndLeavesThePreviousPeriodStopped)
{
    Exec(m_thread, [&] {
        m_timer->Start([&] { ++m_calls; }, 100000, true);
        try {
            // The -1 converts to the unsigned 4294967295 of the message.
            m_timer->Start([&] { ++m_calls; }, -1, false);
            ADD_FAILURE() << "no exception";
        } catch (const ESS::Exception& e) {
            EXPECT_EQ(e.Message(), L"Bad iCore::MsgTimer interval: 4294967295");
        }
    });
    Flush();
    // Zero shows that the failed Start also ended the 100 s repeating period: the caller is left
    // with no period, not the old one.
    EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
}

TEST_F(MsgTimerExTest, UseFromAnotherThreadIsFatal)
{
    // This runs on gtest's thread, and in a child process, so the fixture's own timer stays
    // untouched.
    EXPECT_EXIT(m_timer->Start([] {}, 10, false), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("getMsgThread\\(\\).InCurrentThreadContext\\(\\)"));
    // Goes through Exec so that the thread check passes and the empty function is what fails.
    EXPECT_EXIT(Exec(m_thread, [&] { m_timer->Start(boost::function<void()>(), 10, false); }),
                testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("fn", "MsgTimerEx.cpp", "Start"));
}

// The per-object delayed calls of every message object ride on the same timers.
class RunDelayedTest : public MsgTimerExTest
{
};

TEST_F(RunDelayedTest, OneShotRunsOnceAndIsGoneAlsoWhenItThrows)
{
    Swallow& hook = m_hook;
    Receiver* r = nullptr;
    Exec(m_thread, [&] {
        m_thread.Processor().AddErrorHook(&hook);
        r = new Receiver(m_thread);
        r->RunDelayed([&] { ++m_calls; }, 5);
        r->RunDelayed(
            [&] {
                ++m_calls;
                throw std::runtime_error("delayed failed");
            },
            5);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_calls == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Flush();
    EXPECT_EQ(m_calls, 2);
    EXPECT_EQ(hook.calls, 1);
    Exec(m_thread, [&] { delete r; });
}

TEST_F(RunDelayedTest, RepeatingRunsUntilTheObjectDies)
{
    Receiver* r = nullptr;
    Exec(m_thread, [&] {
        r = new Receiver(m_thread);
        r->RunDelayed([&] { ++m_calls; }, 2, true);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_calls >= 3; }));
    Exec(m_thread, [&] { delete r; });
    // Read without a Flush: the timer must be gone as soon as the object's deletion has returned.
    EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
    const int after = m_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Flush();
    EXPECT_EQ(m_calls, after);
}

TEST_F(RunDelayedTest, TooLongDelayThrowsAndAddsNothing)
{
    Exec(m_thread, [&] {
        Receiver r(m_thread);
        try {
            // One above the longest accepted interval, 1296000000 ms or 15 days.
            r.RunDelayed([] {}, 1296000001);
            ADD_FAILURE() << "no exception";
        } catch (const ESS::Exception& e) {
            EXPECT_EQ(e.Message(), L"Bad iCore::MsgTimer interval: 1296000001");
        }
        // Checked while r is still alive, so its destructor cannot be what removed a timer.
        EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
    });
}

} // namespace
