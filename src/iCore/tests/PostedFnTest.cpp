/*
 * Checks functions handed to a message thread as posted, blocking and delayed calls, from the
 * thread itself and from others. An empty Exec serves as a barrier: it returns after the messages
 * queued before it have run. Exceptions thrown on the target reach the Swallow hook, which counts
 * them and marks them handled, while an empty function or a delay below 1 ms ends the process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "TimerTestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"
#include "TestSupport/DeathTest.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

class PostedFnTest : public TestSupport::ThreadsafeDeathTest
{
protected:
    Swallow m_hook;  // outlives the thread that refers to it
    MsgThread m_thread{"Posted"};
};

TEST_F(PostedFnTest, BlockedCallOnItsOwnThreadRunsInline)
{
    bool ran = false;
    bool ranBeforeQueued = false;
    Exec(m_thread, [&] {
        MsgThreadFn(m_thread, [&] { ranBeforeQueued = !ran; });  // queued first, runs after
        // Posting and waiting here would block the thread on itself, so the function runs
        // directly, ahead of the one queued above.
        MsgThreadFnBlocked(m_thread, [&] { ran = true; });
        EXPECT_TRUE(ran);
    });
    // Lets the queued function run while the locals it refers to still exist.
    Exec(m_thread, [] {});
    EXPECT_FALSE(ranBeforeQueued);
}

TEST_F(PostedFnTest, BlockedCallWhoseFunctionThrowsStillReturns)
{
    Swallow& hook = m_hook;
    Exec(m_thread, [&] { m_thread.Processor().AddErrorHook(&hook); });
    MsgThreadFnBlocked(m_thread, [] { throw std::runtime_error("bad"); });
    // The caller is released while the exception is still on its way to the processor.
    Exec(m_thread, [] {});
    EXPECT_EQ(hook.calls, 1);
}

TEST_F(PostedFnTest, DelayedCallFromAPlainThreadRunsOnceOnTheTarget)
{
    std::atomic<int> calls{0};
    std::atomic<Platform::ThreadId> ranOn{0};
    // Called from threads that are no message threads at all.
    std::thread([&] {
        MsgThreadFnDelayed(m_thread, [&] { ++calls; ranOn = Platform::CurrentThreadId(); }, 1);
    }).join();
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Exec(m_thread, [] {});
    // The second round covers messages posted by those that ran before the first.
    Exec(m_thread, [] {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ranOn.load(), m_thread.getID());
    EXPECT_EQ(TimerThread::ActiveTimers(), 0u);
}

TEST_F(PostedFnTest, DelayedCallNeverRunsAfterItsThreadStoppedAndLeavesNoTimer)
{
    std::atomic<int> calls{0};
    {
        MsgThread target("DelayTarget");
        MsgThreadFnDelayed(target, [&] { ++calls; }, 100000);
        Exec(target, [] {});  // the runner and its timer exist now
        EXPECT_EQ(TimerThread::ActiveTimers(), 1u);
        // The 100 s delay is far from over when the thread ends, so its timer must be dropped, not
        // fired.
        target.Wait(0, true);
        EXPECT_EQ(TimerThread::ActiveTimers(), 0u);  // m_thread keeps the timer thread up
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(PostedFnTest, DelayedCallWithTooLongDelayFailsOnTheTarget)
{
    Swallow& hook = m_hook;
    Exec(m_thread, [&] { m_thread.Processor().AddErrorHook(&hook); });
    // The call itself returns normally: the limit of 1296000000 ms is applied when the timer
    // starts on the target, so the error goes to the hook, not to this caller.
    MsgThreadFnDelayed(m_thread, [] {}, 1296000001);
    Exec(m_thread, [] {});
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(m_thread.CreatedObjects() - m_thread.DestroyedObjects(), 1);  // only the tasker
}

TEST_F(PostedFnTest, FatalPaths)
{
    // The shortest delay used above is 1 ms; 0 and negative values are fatal rather than thrown.
    EXPECT_EXIT(MsgThreadFnDelayed(m_thread, [] {}, 0), testing::ExitedWithCode(3), ::TestSupport::FatalText("fn && delayMs > 0"));
    EXPECT_EXIT(MsgThreadFnDelayed(m_thread, [] {}, -5), testing::ExitedWithCode(3), ::TestSupport::FatalText("fn && delayMs > 0"));
    EXPECT_EXIT(MsgThreadFnBlocked(m_thread, boost::function<void()>()), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("fn", "MsgThreadFn.cpp", "MsgThreadFnBlocked"));
    EXPECT_EXIT(MsgThreadFn(m_thread, boost::function<void()>()), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("fn", "MsgThreadFn.cpp", "MsgThreadFn"));
    // The first Execute uses up the functor, so the second finds m_invoke null and fails the
    // check.
    EXPECT_EXIT(
        {
            MsgThread::VirtualInvokeTask task(new VIFunctor([] {}));
            task.Execute();
            task.Execute();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_invoke != 0"));
}

} // namespace
