#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "iCore/ThreadRunnerFunc.h"
#include "iCore/ThreadRunnerProxyObj.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport.h"
#include "TimerTestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

ThreadRunnerFuncProfile Profile(const std::string& name, int selfStop)
{
    ThreadRunnerFuncProfile p;
    p.m_selfStop = selfStop;
    p.m_threadName = name;
    p.m_priority = Platform::Thread::LowPriority;
    return p;
}

class ThreadRunnerTest : public TestSupport::ThreadsafeDeathTest
{
protected:
};

TEST_F(ThreadRunnerTest, ConstructorReturnsAfterTheRunFunctionOnTheNamedThread)
{
    std::atomic<bool> done{false};
    std::string name;
    bool onThread = false;
    const auto begin = Clock::now();
    {
        ThreadRunnerFunc runner(Profile("Worker", 0), [&](MsgThread& t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            name = t.Name();
            onThread = t.InCurrentThreadContext();
            done = true;
        });
        EXPECT_TRUE(done);
        EXPECT_GE(MsSince(begin), 300);
    }
    EXPECT_EQ(name.rfind("Worker/HostWorker/", 0), 0u) << name;  // named after the host, itself after us
    EXPECT_TRUE(onThread);
}

// The destruction stops the thread after the item it runs: of the items queued, at most
// one more starts once the destruction has begun (the stop reaches the thread a moment
// later). An item that starts after that mark holds the thread until the stop has been
// asked for, however late a loaded machine lets it come; any later item would be the
// queue run out (the holds end 10 s after the mark, so that such a destructor ends).
TEST_F(ThreadRunnerTest, WithoutSelfStopDestructionStopsTheThreadDespiteQueuedWork)
{
    std::atomic<int> ran{0};
    std::atomic<bool> destroying{false};
    int atDestruction = 0;  // items started when the destruction began
    std::chrono::steady_clock::time_point giveUp;  // set before the flag
    {
        ThreadRunnerFunc runner(Profile("Busy", 0), [&](MsgThread& t) {
            for (int i = 0; i < 100; ++i)
                MsgThreadFn(t, [&] {
                    ++ran;
                    // An item not counted in the mark below sees the flag set before it.
                    if (!destroying) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return;
                    }
                    while (!t.StopRequested() && std::chrono::steady_clock::now() < giveUp)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
        });
        giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        destroying = true;
        atDestruction = ran;
    }
    EXPECT_LE(ran, atDestruction + 1);
}

TEST_F(ThreadRunnerTest, WithSelfStopDestructionWaitsForTheComponentsToStopIt)
{
    std::atomic<bool> stoppedByComponent{false};
    const auto begin = Clock::now();
    {
        ThreadRunnerFunc runner(Profile("SelfStop", 1), [&](MsgThread& t) {
            MsgThread* thread = &t;
            MsgThreadFnDelayed(t, [&, thread] {
                stoppedByComponent = true;
                thread->Stop();
            }, 200);
        });
        EXPECT_TRUE(runner.JoinThread());
    }
    EXPECT_TRUE(stoppedByComponent);
    EXPECT_GE(MsSince(begin), 200);
}

TEST_F(ThreadRunnerTest, CreationTimeOutWithFlagReturnsEarly)
{
    bool timedOut = false;
    std::atomic<bool> done{false};
    ThreadRunnerFuncProfile p = Profile("SlowStart", 0);
    p.m_creationTimeoutMs = 100;
    std::atomic<bool> release{false};
    {
        // The run function ends only when the test lets it: the constructor returned
        // before it, however slowly a loaded machine ran either thread.
        ThreadRunnerFunc runner(
            p,
            [&](MsgThread&) {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                done = true;
            },
            &timedOut);
        EXPECT_TRUE(timedOut);
        EXPECT_FALSE(done);
        release = true;
    }
    EXPECT_TRUE(done);  // the host finished starting before it was joined
}

TEST_F(ThreadRunnerTest, Timeouts)
{
    EXPECT_EQ(ThreadRunnerFunc::Timeout(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(ThreadRunnerFunc::Timeout(250, 0xFFFFFFFFu), 250u);
    EXPECT_EXIT(ThreadRunnerFunc::Timeout(-1, 0xFFFFFFFFu), testing::ExitedWithCode(3), ::TestSupport::FatalText("value >= 0"));
}

TEST_F(ThreadRunnerTest, TimeOutsAndMisuseAreFatal)
{
    ThreadRunnerFuncProfile slow = Profile("SlowStart", 0);
    slow.m_creationTimeoutMs = 100;
    EXPECT_EXIT(ThreadRunnerFunc(slow, [](MsgThread&) { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("Creation timeout"));

    ThreadRunnerFuncProfile stuck = Profile("Stuck", 1);
    stuck.m_joinTimeoutMs = 500;
    EXPECT_EXIT(ThreadRunnerFunc(stuck, [](MsgThread&) {}), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("JoinThread\\(\\) && \"Run timeout\""));

    EXPECT_EXIT(ThreadRunnerFunc(Profile("Empty", 0), ThreadRunnerFunc::RunFn()), testing::ExitedWithCode(3), ::TestSupport::FatalText("m_runFn"));
    EXPECT_EXIT(
        {
            ThreadRunnerFunc runner(Profile("Twice", 0), [](MsgThread&) {});
            runner.JoinThread();
            runner.JoinThread();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("!m_threadJoined"));
}

// An object that must live on its own thread.
struct Bound : MsgObject
{
    Bound(MsgThread& t, int v, std::atomic<int>& destroyedOnThread)
        : MsgObject(t), value(v), thread(t), destroyed(destroyedOnThread)
    {
    }
    ~Bound() override
    {
        if (thread.InCurrentThreadContext()) ++destroyed;
    }
    int value;
    MsgThread& thread;
    std::atomic<int>& destroyed;
};

TEST_F(ThreadRunnerTest, HostMakesAndDeletesObjectsOnItsThread)
{
    std::atomic<int> destroyed{0};
    {
        ThreadRunnerHost host(Profile("ProxyHost", 0));
        auto obj = host.CreateObject<Bound>(42, destroyed);
        EXPECT_EQ(obj->Object().value, 42);
        EXPECT_FALSE(obj->Object().thread.InCurrentThreadContext());
    }
    EXPECT_EQ(destroyed, 1);
}

} // namespace
