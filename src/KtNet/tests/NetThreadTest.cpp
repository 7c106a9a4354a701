/*
 * Exercises the process-wide network thread, the blocking calls onto it, and callbacks that stop
 * working once their owner is reset or gone. ExecOnNetThreadSync and BlockedCreate hold the caller
 * until the work has run on the network thread, so the tests share plain locals with handlers by
 * reference and without a lock. Cases that shut the thread down or provoke a fatal error run
 * inside EXPECT_EXIT, so the child process ends while the test process keeps its own network
 * thread for the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KtNet/LockedAliveCallback.h"
#include "KtNet/NetThread.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

using namespace KtNet;

namespace {

class NetThreadDeath : public TestSupport::ThreadsafeDeathTest
{
};

TEST(NetThread, OneThreadUnderConcurrentFirstUseNamedAfterTheFirstCaller)
{
    // In a fresh process, so that this really is the first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 1 when two callers got different objects, 2 when
    // the posted handler had not run after 500 waits of 10 ms (about 5 s), 4 when the name lacks
    // its prefix, 0 on success.
    EXPECT_EXIT(
        {
            Utils::ThreadNames::Instance();
            std::atomic<bool> go{false};
            std::vector<NetThread*> seen(8, nullptr);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] {
                    while (!go) std::this_thread::yield();
                    // This reference ends with the lambda, so after the joins no worker still
                    // counts as a user when Shutdown is called.
                    auto ref = NetThread::Instance();
                    // Each worker writes its own element, and the joins make those writes visible
                    // to the comparison below.
                    seen[i] = &*ref;
                });
            go = true;
            for (auto& t : threads) t.join();
            for (auto* p : seen)
                if (p != seen[0]) std::_Exit(1);
            // A handler posted right after Instance returns runs.
            auto ref = NetThread::Instance();
            std::atomic<bool> ran{false};
            boost::asio::post(ref->GetIoService(), [&] { ran = true; });
            for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!ran) std::_Exit(2);
            if (ref->Name().rfind("NetThread/", 0) != 0) std::_Exit(4);
            ref = Utils::SafeRef<NetThread>();
            NetThread::Shutdown();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NetThread, SyncCallReturnsTheValueAndRunsOnTheNetworkThread)
{
    auto net = NetThread::Instance();
    const auto caller = Platform::CurrentThreadId();
    // A result of -1 would mean the function ran on the calling thread.
    const int v = ExecOnNetThreadSync<int>(net, [&] { return Platform::CurrentThreadId() != caller ? 42 : -1; });
    EXPECT_EQ(v, 42);
    bool onNet = false;
    ExecOnNetThreadSync(net, [&] { onNet = net->IsCurrent(); });
    EXPECT_TRUE(onNet);
    EXPECT_FALSE(net->IsCurrent());
}

struct Tracked
{
    Tracked(std::vector<std::string>& log, std::string name, const NetThread& net)
        : log(log), name(std::move(name))
    {
        onNet = net.IsCurrent();
        // The parameter of the same name has been moved from, so the member is read through this.
        log.push_back("create " + this->name);
    }
    ~Tracked() { log.push_back("delete " + name); }
    std::vector<std::string>& log;
    std::string name;
    bool onNet = false;
};

TEST(NetThread, BlockedCreateDeletesTheOldObjectBeforeMakingTheNext)
{
    auto net = NetThread::Instance();
    std::vector<std::string> log;  // touched on the network thread while we wait
    {
        // The inner scope ends the owner before the log is compared, which is what adds "delete
        // b". The log is declared outside because the destructor still writes to it.
        BlockedCreate<Tracked> owner;
        owner.Reset([&] { return new Tracked(log, "a", *net); });
        EXPECT_TRUE(owner->onNet);
        owner.Reset([&] { return new Tracked(log, "b", *net); });
        EXPECT_EQ(owner->name, "b");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"create a", "delete a", "create b", "delete b"}));
}

TEST_F(NetThreadDeath, ExceptionInAHandlerEndsTheProcessNamingItsType)
{
    // The throw does not travel back to the waiting caller: it ends the process with code 3 from
    // the network thread.
    EXPECT_EXIT(
        {
            auto net = NetThread::Instance();
            ExecOnNetThreadSync<int>(net, []() -> int { throw std::runtime_error("boom"); });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Type=std::runtime_error boom"));
}

TEST_F(NetThreadDeath, SyncCallFromTheNetworkThreadIsFatalNotADeadlock)
{
    EXPECT_EXIT(
        {
            auto net = NetThread::Instance();
            boost::asio::post(net->GetIoService(), [net] { ExecOnNetThreadSync(net, [] {}); });
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the network thread ends the process
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("Synchronous call onto the network thread made from the network thread itself "
                                         "\\(it would wait for itself\\)"));
}

TEST_F(NetThreadDeath, ShutdownWithAUserLeftIsFatalAndInstanceAfterShutdownToo)
{
    // The local reference is still held when Shutdown runs, and that is what makes the shutdown
    // fatal.
    EXPECT_EXIT(
        {
            auto net = NetThread::Instance();
            NetThread::Shutdown();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("~SafeRefServer 1 TYPE \\{KtNet::NetThread\\}"));
    // The references returned here are temporaries that die with their statement, so Shutdown
    // finds no user and the process gets as far as the last Instance call.
    EXPECT_EXIT(
        {
            NetThread::Instance();
            NetThread::Shutdown();
            NetThread::Instance();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("p && \"Get NetThread instance after destroy\""));
}

// Alive callbacks, owned by the network thread as the socket companions own them.
struct AliveOwner
{
    LockedAliveCallback alive;
};

// Wrapped handlers kept on the network thread, like asio keeps pending completions.
struct Handlers
{
    boost::function<void(int)> before, after;
    std::vector<int> calls;
};

TEST(AliveCallback, HandlersAreCutByResetAndByDestruction)
{
    auto net = NetThread::Instance();
    // Declared before the owner and so destroyed after it: the wrapped handlers outlive the object
    // that made them.
    BlockedCreate<Handlers> h;
    h.Reset([] { return new Handlers; });
    BlockedCreate<AliveOwner> owner;
    owner.Reset([] { return new AliveOwner; });
    Handlers& hs = *h;
    // Wrapped handlers may be called only on the network thread, so both the calls and the reset
    // are made there.
    ExecOnNetThreadSync(net, [&] {
        hs.before = owner->alive.MakeCallback<void(int)>([&](int v) { hs.calls.push_back(v); });
        hs.before(1);
        owner->alive.Reset();
        hs.after = owner->alive.MakeCallback<void(int)>([&](int v) { hs.calls.push_back(v); });
        hs.before(2);  // cut by the reset
        hs.after(3);
    });
    owner.Reset([] { return new AliveOwner; });  // the first owner dies on the network thread
    std::vector<int> calls;
    ExecOnNetThreadSync(net, [&] {
        hs.after(4);  // cut by the destruction; the proxies outlive their owner harmlessly
        calls = hs.calls;
    });
    // Call 1 passes, 2 is cut by the reset, 3 passes because its wrapper was made after the reset,
    // and 4 is cut with the owner.
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST_F(NetThreadDeath, WrappedHandlerOnAnotherThreadIsFatalEvenWhenDead)
{
    // The wrapper is already dead when it is called, yet the call is fatal instead of being
    // ignored: the thread check does not depend on the callback being alive.
    EXPECT_EXIT(
        {
            auto net = NetThread::Instance();
            BlockedCreate<AliveOwner> owner;
            owner.Reset([] { return new AliveOwner; });
            auto h = owner->alive.MakeCallback<void()>([] {});
            ExecOnNetThreadSync(net, [&] { owner->alive.Reset(); });
            h();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Current\\(\\)"));
}

} // namespace
