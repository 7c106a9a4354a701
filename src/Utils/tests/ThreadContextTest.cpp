#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Utils/BackgroundThread.h"
#include "Utils/Core/ThreadContext.h"
#include "Utils/Core/ThreadContextChecker.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
using Utils::ThreadContext;

// A context on a background thread; delays are not needed by these tests.
ThreadContext ContextOf(Utils::IWorkerThread& worker)
{
    return ThreadContext([&worker](const boost::function<void()>& fn, int) { worker.Exec(fn); }, false);
}

// Posted work is kept until the test runs it on its own thread.
struct ManualTarget
{
    std::vector<boost::function<void()>> pending;
    ThreadContext::RunInThreadFn Fn()
    {
        return [this](const boost::function<void()>& fn, int) { pending.push_back(fn); };
    }
    void RunAll()
    {
        auto items = std::move(pending);
        for (auto& f : items) f();
    }
};

} // namespace

TEST(ThreadContext, LearnsTheTargetAndRunsSynchronously)
{
    auto worker = Utils::CreateBackgroundThread("Worker");
    ThreadContext ctx = ContextOf(*worker);
    EXPECT_FALSE(ctx.IsCurrent());

    std::thread::id ran;
    for (int i = 0; i < 3; ++i) {  // the deadlock record is gone after each call
        ctx.RunSync([&ran] { ran = std::this_thread::get_id(); }, ThreadContext::Infinite);
        EXPECT_NE(std::this_thread::get_id(), ran);
        ctx.RunSyncImpl([] {}, 5000);
    }

    // On the target itself RunSync calls at once, even with time-out 0.
    bool direct = false;
    worker->ExecSync([&] {
        EXPECT_TRUE(ctx.IsCurrent());
        bool inner = false;
        ctx.RunSync([&inner] { inner = true; }, 0);
        direct = inner;
    }, ThreadContext::Infinite);
    EXPECT_TRUE(direct);
}

TEST(ThreadContext, WorkOfADestroyedContextIsSkipped)
{
    ManualTarget target;
    int ran = 0;
    auto ctx = std::make_unique<ThreadContext>(target.Fn(), true);
    EXPECT_TRUE(ctx->IsCurrent());
    ctx->RunAsync([&ran] { ran += 1; }, 100);
    ThreadContext copy(*ctx);  // own alive flag
    copy.RunAsync([&ran] { ran += 10; }, 0);
    ThreadContext assigned(target.Fn(), true, Platform::ThreadId(1));
    assigned.RunAsync([&ran] { ran += 100; }, 0);
    assigned = copy;           // earlier work of the assigned object still runs
    EXPECT_TRUE(assigned.IsCurrent());
    ctx.reset();
    target.RunAll();
    EXPECT_EQ(110, ran);
}

TEST(ThreadContext, AliveFlagRacesWithTheTarget)
{
    // The target reads the flag while the owner destroys the context (atomic flag).
    auto worker = Utils::CreateBackgroundThread("Racer");
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        ThreadContext ctx = ContextOf(*worker);
        ctx.RunAsync([&ran] { ++ran; }, 0);
    }
    worker->ExecSync([] {}, ThreadContext::Infinite);
    EXPECT_LE(ran.load(), 200);
}

TEST(ThreadContextDeathTest, TwoThreadsWaitingOnEachOther)
{
    EXPECT_EXIT({
        Utils::ThreadNames::Instance();  // this thread is "main"
        auto worker = Utils::CreateBackgroundThread("Worker");
        ThreadContext onWorker = ContextOf(*worker);
        ThreadContext onMain([](const boost::function<void()>&, int) {}, true);
        onWorker.RunSync([&onMain] { onMain.RunSync([] {}, ThreadContext::Infinite); },
                         ThreadContext::Infinite);
    }, testing::ExitedWithCode(3),
       ::TestSupport::FatalText("Deadlock detected; Worker/main \\([0-9]+\\) -> main \\([0-9]+\\)"));
}

TEST(ThreadContextDeathTest, MisuseIsFatal)
{
    EXPECT_EXIT(ThreadContext(ThreadContext::RunInThreadFn(), true), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^runInThreadFn$"));
    EXPECT_EXIT({
        ThreadContext ctx([](const boost::function<void()>&, int) {}, true);
        ctx.RunAsync(boost::function<void()>(), 0);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("^fn$"));
    // A synchronous call that is not done in time ends the process.
    EXPECT_EXIT({
        auto worker = Utils::CreateBackgroundThread("Slow");
        ThreadContext ctx = ContextOf(*worker);
        ctx.RunSync([] { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }, 10);  // never done
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("event->Wait\\(timeout\\)"));
}

TEST(ThreadContextChecker, OwnerThreadOnly)
{
    Utils::ThreadContextChecker checker;
    EXPECT_TRUE(checker.Current());
    checker.Assert();
    bool other = true;
    std::thread([&] { other = checker.Current(); }).join();
    EXPECT_FALSE(other);

    auto empty = Utils::ThreadContextChecker::MakeEmpty();
    std::thread([&] { empty.Assert(); }).join();  // bound to nothing: checks nothing
}

TEST(ThreadContextCheckerDeathTest, ForeignThreadIsFatal)
{
    EXPECT_EXIT({
        Utils::ThreadContextChecker checker;
        std::thread([&] { checker.Assert(); }).join();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Current\\(\\)"));
    EXPECT_EXIT({
        auto* checker = new Utils::ThreadContextChecker(true);
        std::thread([checker] { delete checker; }).join();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Current\\(\\)"));
    EXPECT_EXIT(Utils::ThreadContextChecker::MakeEmpty().Current(), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("!m_empty"));
}
