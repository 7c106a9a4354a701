#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "Utils/Core/TimerTicks.h"

namespace {

// A tick source under the test's control.
class FakeTimer : public Utils::TimerBase
{
public:
    unsigned now = 0;
    unsigned step = 0;  // added on every read, so polling makes progress
    unsigned Now() override { unsigned t = now; now += step; return t; }
};

std::atomic<unsigned> g_fakeTicks{0};
unsigned FakeTicks() { return g_fakeTicks.load(); }

} // namespace

TEST(TimerTicks, ElapsedAcrossTheWrap)
{
    FakeTimer t;
    t.now = 0xFFFFFFFFu - 5;  // 2^32 - 6
    EXPECT_EQ(0xFFFFFFFAu, t.Start());
    t.now = 5;
    EXPECT_EQ(11u, t.Elapsed());
    t.now = 0xFFFFFFFFu - 6;  // the largest span
    EXPECT_EQ(0xFFFFFFFFu, t.Elapsed());

    t.Reset();
    t.now = 1234;
    EXPECT_EQ(1234u, t.Elapsed());
}

TEST(TimerTicks, BasePollingWait)
{
    FakeTimer t;
    t.now = 0xFFFFFFF0u;  // the wait spans the wrap
    t.step = 1;
    t.Wait(40);
    EXPECT_GE(t.now - 0xFFFFFFF0u, 40u);
    EXPECT_EQ(t.now, t.Elapsed() + 1);  // reset afterwards: elapsed counts from 0

    t.now = 100;
    t.Wait(0);  // at least one tick
    EXPECT_GE(t.now, 101u);
}

TEST(TimerTicks, SystemTicks)
{
    Utils::TimerTicks t;
    // No more than the time around it: however long a loaded machine holds this thread.
    const auto before = std::chrono::steady_clock::now();
    t.Start();
    const unsigned elapsed = t.Elapsed();
    const auto around = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_LE(elapsed, unsigned(around.count()) + 1);
    t.Wait(100);
    EXPECT_GE(t.Elapsed(), 100u);
}

TEST(TimerTicks, InjectedTickSource)
{
    Utils::SetTickSourceForTest(&FakeTicks);
    g_fakeTicks = 0xFFFFFFFEu;
    Utils::TimerTicks t;
    t.Start();
    g_fakeTicks = 3;
    EXPECT_EQ(5u, t.Elapsed());
    EXPECT_EQ(3u, Utils::GetTickCount());
    Utils::SetTickSourceForTest(nullptr);
    EXPECT_NE(3u, Utils::GetTickCount());
}
