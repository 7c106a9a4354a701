#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "TimerTestSupport.h"
#include "Utils/Core/ThreadContext.h"
#include "iCore/MsgThreadFn.h"

using namespace iCoreTest;

// A delayed call through the thread's context makes the same single hop as a direct
// delayed call: posted in the same order, their timers start in that order, and with
// equal deadlines the later started fires first. An extra hop started the context's
// timer after the direct one.
TEST(ContextDelayedRun, OneHopLikeADirectDelayedCall)
{
    FakeClock clock(0x20000000u);
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    {
        iCore::MsgThread thread("CtxHop");
        const Utils::ThreadContext context = thread.CreateContext();
        const size_t timersBefore = iCore::TimerThread::ActiveTimers();
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        iCore::MsgThreadFn(thread, [opened] { opened.wait(); });  // both posts queue up behind it
        context.RunAsync([&] { note("context"); }, 100);
        iCore::MsgThreadFnDelayed(thread, [&] { note("direct"); }, 100);
        gate.set_value();
        ASSERT_TRUE(WaitUntil([&] { return iCore::TimerThread::ActiveTimers() >= timersBefore + 2; }, 30000));
        clock.Advance(100);
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return order.size() == 2;
            },
            30000));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"direct", "context"}));
}
