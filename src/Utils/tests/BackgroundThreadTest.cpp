/*
 * Drives worker threads from the test's own thread and checks order, naming, time-outs, shutdown
 * and fatal misuse. Functions queued with Exec run one after another on one thread, so a later
 * ExecSync serves as a barrier: once it returns true, the earlier items have finished and their
 * results can be read without a lock. ThreadRunFn is checked for the same naming and for joining
 * when its handle is reset. Death tests expect a child process that ends with exit code 3 and a
 * given message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Thread.h"
#include "Utils/BackgroundThread.h"
#include "Utils/Core/ThreadNames.h"
#include "Utils/ThreadRunFn.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
const unsigned Infinite = 0xFFFFFFFFu;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

TEST(BackgroundThread, RunsInOrderOnOneThread)
{
    Utils::ThreadNames::Instance();  // as the start-up does: this thread is "main"
    auto bt = Utils::CreateBackgroundThread("AudioWinThread");
    std::vector<std::string> log;
    std::vector<Platform::ThreadId> ids;
    // Each function takes s by value, because the loop moves on before the worker gets to it. log
    // and ids are shared by reference and belong to the worker until the ExecSync below returns.
    for (const char* s : {"A", "B", "C"})
        bt->Exec([&log, &ids, s] {
            log.push_back(s);
            ids.push_back(Platform::CurrentThreadId());
        });
    std::string name;
    EXPECT_TRUE(bt->ExecSync([&name] { name = Platform::CurrentThreadName(); }, Infinite));
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), log);
    ASSERT_EQ(3u, ids.size());
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_NE(Platform::CurrentThreadId(), ids[0]);
    // The part before the slash is the name given at creation, the part after it the name this
    // thread has in the registry.
    EXPECT_EQ("AudioWinThread/main", name);
}

TEST(BackgroundThread, SyncCalls)
{
    auto bt = Utils::CreateBackgroundThread("Bt");
    // On the worker itself ExecSync runs at once instead of blocking itself.
    std::vector<int> order;
    EXPECT_TRUE(bt->ExecSync([&] {
        order.push_back(1);
        // With a time-out of 0 a call queued behind the running item could not succeed, so true
        // here shows that the function ran inline, between 1 and 3.
        EXPECT_TRUE(bt->ExecSync([&] { order.push_back(2); }, 0));
        order.push_back(3);
    }, Infinite));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);

    // Time-out: false, and the work still runs later.
    std::atomic<bool> release{false}, lateRan{false};
    bt->Exec([&] { while (!release) SleepMs(1); });
    // The blocker above occupies the worker, so 10 ms pass without a start. The item stays queued
    // and still refers to lateRan, which therefore has to live until the ExecSync barrier below
    // has returned.
    EXPECT_FALSE(bt->ExecSync([&] { lateRan = true; }, 10));
    EXPECT_FALSE(lateRan);
    release = true;
    EXPECT_TRUE(bt->ExecSync([] {}, Infinite));
    EXPECT_TRUE(lateRan);
}

TEST(BackgroundThread, DestructionRunsWhatWasQueued)
{
    std::atomic<int> ran{0};
    {
        auto bt = Utils::CreateBackgroundThread("Bt");
        // The sleep keeps the worker busy, so the ten increments are still waiting when the scope
        // ends and bt is destroyed. ran lives outside the scope because the destructor still runs
        // them.
        bt->Exec([] { SleepMs(20); });
        for (int i = 0; i < 10; ++i) bt->Exec([&ran] { ++ran; });
    }
    EXPECT_EQ(10, ran.load());
}

TEST(BackgroundThreadDeathTest, Misuse)
{
    EXPECT_EXIT({
        auto bt = Utils::CreateBackgroundThread("SelfKill");
        std::unique_ptr<Utils::IWorkerThread>* holder = &bt;
        bt->Exec([holder] { holder->reset(); });
        for (;;) SleepMs(1000);  // the worker ends the process, however long it takes
    }, testing::ExitedWithCode(3),
       ::TestSupport::FatalText("Background thread \"SelfKill\" destroyed on its own worker thread: it would join itself"));
    // The failed expression is the single letter f, so the pattern is anchored to keep it from
    // matching inside other text.
    EXPECT_EXIT(Utils::CreateBackgroundThread("Bt")->Exec(boost::function<void()>()),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("^f$"));
    // An exception escaping a queued function halts; a synchronous caller is woken first.
    EXPECT_EXIT({
        auto bt = Utils::CreateBackgroundThread("Thrower");
        bt->ExecSync([] { throw std::runtime_error("queued boom"); }, Infinite);
        for (;;) SleepMs(1000);  // the worker ends the process, however long it takes
    }, testing::ExitedWithCode(3),
        ::TestSupport::FatalText("Halt on unexpected exception at location Platform::Thread\n"
                                         "Exception type 'std::runtime_error' info 'queued boom'"));
}

TEST(ThreadRunFn, StartsNamedAndJoins)
{
    Utils::ThreadNames::Instance();
    const size_t before = Utils::ThreadNames::Instance().Count();
    std::atomic<bool> fnDone{false};
    std::mutex m;
    std::vector<std::string> events;
    Platform::ThreadId fnThread = 0, exitThread = 0;
    std::promise<void> checked;  // fn runs on only once the test has looked at the registry
    std::shared_future<void> gate = checked.get_future().share();
    auto h = Utils::ThreadRunFn(
        [&] {
            gate.wait();
            // Gives h.reset() something to wait for: if it returned without joining, fnDone would
            // still be false.
            SleepMs(30);
            std::lock_guard<std::mutex> l(m);
            fnThread = Platform::CurrentThreadId();
            events.push_back("fn " + Platform::CurrentThreadName());
            fnDone = true;
        },
        "",
        [&] {
            std::lock_guard<std::mutex> l(m);
            exitThread = Platform::CurrentThreadId();
            events.push_back("exit");
        });
    // Returned only after the thread registered itself and entered its body.
    EXPECT_EQ(before + 1, Utils::ThreadNames::Instance().Count());
    checked.set_value();
    h.reset();  // waits for fn
    EXPECT_TRUE(fnDone);
    // An empty name falls back to "ThreadRunFn", and the exit function runs after fn on the same
    // thread. The join makes it fine to read events without the mutex.
    EXPECT_EQ((std::vector<std::string>{"fn ThreadRunFn/main", "exit"}), events);
    EXPECT_EQ(fnThread, exitThread);
    EXPECT_EQ(before, Utils::ThreadNames::Instance().Count());
}

TEST(ThreadRunFnDeathTest, EmptyFunctionIsFatal)
{
    EXPECT_EXIT(Utils::ThreadRunFn(boost::function<void()>(), "x"), testing::ExitedWithCode(3),
            ::TestSupport::FatalText("^fn$"));
}

TEST(ThreadTracking, ReportsStartAndEndWhenSwitchedOn)
{
    std::mutex m;
    std::vector<bool> seen;
    auto handle = Utils::ThreadTracking().CreateHandle([&](Utils::ThreadTrackingInfo i) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(i.started);
    });
    Utils::ThreadRunFn([] {}, "Quiet").reset();
    EXPECT_TRUE(seen.empty());

    Utils::SetThreadTracking(true);
    Utils::ThreadRunFn([] {}, "Tracked").reset();
    // Switched off only after reset() has joined the thread, so that its end report still arrives.
    Utils::SetThreadTracking(false);
    EXPECT_EQ((std::vector<bool>{true, false}), seen);
}
