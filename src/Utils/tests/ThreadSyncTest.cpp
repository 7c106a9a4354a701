/*
 * Checks the two ways threads hand things over: a one-time event and a blocking queue. The event
 * tests cover both orders of ready and wait, time-outs, the end of the event's life and the rules
 * on which thread may do what. The queue tests cover order, time-outs, waking of consumers and
 * release of items left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "Utils/Core/MutexedQueue.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
using Clock = std::chrono::steady_clock;
using Utils::ThreadSyncEvent;
using Utils::ThreadSyncEventPtr;

long ElapsedMs(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

} // namespace

TEST(ThreadSyncEvent, ReadyBeforeWaitIsKeptAndNeverBlocks)
{
    // With true the creating thread becomes the only one allowed to wait, and the ready call must
    // then come from another thread; hence the helper threads in these tests.
    auto ev = boost::make_shared<ThreadSyncEvent>(true);
    std::thread([ev] { Utils::ReadyEvent(ev); }).join();  // returns although nobody waits yet
    EXPECT_TRUE(ev->Wait(0));
}

TEST(ThreadSyncEvent, ReadyWakesAWaiter)
{
    auto ev = boost::make_shared<ThreadSyncEvent>(true);
    std::thread t([ev] {
        // The pause makes it likely, not certain, that the wait has begun; the test passes in
        // either order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Utils::ReadyEvent(ev);
    });
    EXPECT_TRUE(ev->Wait(ThreadSyncEvent::Infinite));
    t.join();
}

TEST(ThreadSyncEvent, TimeOutThenLateReady)
{
    auto ev = boost::make_shared<ThreadSyncEvent>(true);
    EXPECT_FALSE(ev->Wait(0));
    auto start = Clock::now();
    EXPECT_FALSE(ev->Wait(30));
    // Only the lower bound is checked, since a loaded machine may wake the thread much later.
    EXPECT_GE(ElapsedMs(start), 30);
    // The late Ready returns without blocking and the destructor is satisfied.
    std::thread([ev] { Utils::ReadyEvent(ev); }).join();
}

TEST(ThreadSyncEvent, WaiterDropsItsHolderAtOnce)
{
    // The readying side must not touch the event after the waiter could have freed it.
    for (int i = 0; i < 50; ++i) {
        // Repeated because the outcome depends on timing. The swap leaves the helper with a single
        // holder, and this thread drops its own before the join, so either side may be the one
        // that frees the event.
        auto ev = boost::make_shared<ThreadSyncEvent>(true);
        std::thread t([ev]() mutable {
            ThreadSyncEventPtr local;
            local.swap(ev);
            Utils::ReadyEvent(local);
        });
        EXPECT_TRUE(ev->Wait(ThreadSyncEvent::Infinite));
        ev.reset();
        t.join();
    }
}

TEST(ThreadSyncEvent, UnnamedWaiterMayBeAnyThread)
{
    auto ev = boost::make_shared<ThreadSyncEvent>(false);
    std::atomic<bool> got{false};
    std::thread waiter([ev, &got] { got = ev->Wait(ThreadSyncEvent::Infinite); });
    Utils::ReadyEvent(ev);  // the creator itself may make it ready
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(ThreadSyncEventDeathTest, MisuseIsFatal)
{
    // Destroying an event that was never made ready is fatal, which is why the time-out test still
    // sends its late ready.
    EXPECT_EXIT({ ThreadSyncEvent ev(true); }, testing::ExitedWithCode(3),
            ::TestSupport::FatalText("m_readyDone.load\\(\\)"));
    EXPECT_EXIT({
        auto ev = boost::make_shared<ThreadSyncEvent>(true);
        Utils::ReadyEvent(ev);
    }, testing::ExitedWithCode(3),
        ::TestSupport::FatalText("Platform::CurrentThreadId\\(\\) != m_waitThreadID.get\\(\\)"));
    // The named waiter is the creator, so a wait on another thread is fatal even with time-out 0.
    EXPECT_EXIT({
        auto ev = boost::make_shared<ThreadSyncEvent>(true);
        std::thread([ev] { ev->Wait(0); }).join();
    }, testing::ExitedWithCode(3),
        ::TestSupport::FatalText("Platform::CurrentThreadId\\(\\) == m_waitThreadID.get\\(\\)"));
}

TEST(MutexedQueue, OrderAndTimeOuts)
{
    Utils::MutexedQueue<std::string> q;
    // Time-out 0 only polls: an empty queue gives an empty optional at once.
    EXPECT_FALSE(q.Get(0));
    auto start = Clock::now();
    EXPECT_FALSE(q.Get(30));
    EXPECT_GE(ElapsedMs(start), 30);

    for (const char* s : {"A", "B", "C"}) q.Put(s);
    EXPECT_EQ("A", q.Get(0).value());
    EXPECT_EQ("B", q.Get(10).value());
    EXPECT_EQ("C", q.Get(Utils::MutexedQueue<std::string>::Infinite).value());
    EXPECT_FALSE(q.Get(0));
}

TEST(MutexedQueue, OnePutWakesExactlyOneConsumer)
{
    Utils::MutexedQueue<int> q;
    std::atomic<int> got{0};
    std::atomic<int> sum{0};
    auto consumer = [&] {
        auto v = q.Get(Utils::MutexedQueue<int>::Infinite);
        sum += v.value();
        ++got;
    };
    std::thread a(consumer), b(consumer);
    q.Put(5);
    while (got < 1) std::this_thread::yield();
    // Gives the second consumer time to return wrongly; it must still be blocked, as the single
    // item is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1, got.load());
    q.Put(7);
    a.join();
    b.join();
    EXPECT_EQ(2, got.load());
    // 5 + 7: each item was delivered once, whichever consumer took it.
    EXPECT_EQ(12, sum.load());
}

TEST(MutexedQueue, LeftoverItemsAreDestroyed)
{
    auto item = std::make_shared<int>(1);
    {
        Utils::MutexedQueue<std::shared_ptr<int>> q;
        q.Put(item);
        q.Put(item);
        // The local pointer and the two queued copies; once the queue is destroyed just the local
        // one may remain.
        EXPECT_EQ(3, item.use_count());
    }
    EXPECT_EQ(1, item.use_count());
}
