/*
 * Checks the listener list, the scope guards, FuncHost and the adapter from Qt signals to
 * functions. A Notification hands a value to its listeners in the order of creation, and a
 * listener stays registered while a copy of its handle exists. The list is read-only during a
 * broadcast, so changing it or notifying again from a listener is fatal. Such misuse ends the
 * process with code 3, which is why those cases are death tests that match the fatal text.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "Utils/Core/ExceptionMsg.h"
#include "Utils/Core/FuncHost.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/LockGuard.h"
#include "Utils/Core/Notification.h"
#include "Utils/Core/QtSignalToFunc.h"
#include "TestSupport/Fatal.h"

namespace {

using IntNotification = Utils::Notification<int>;

// Listeners append their letter and the value, so one vector shows both the order and the content
// of the broadcasts.
struct Recorder
{
    std::vector<std::string> calls;
    std::vector<unsigned> counts;
};

} // namespace

TEST(Notification, BroadcastOrderRemovalAndCounts)
{
    Recorder r;
    IntNotification n([&](unsigned c) { r.counts.push_back(c); });
    n.Notify(1);  // nobody listens: nothing happens, no count call
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.counts.empty());

    Utils::NotificationHandle h1 = n.CreateHandle([&](int v) { r.calls.push_back("a" + std::to_string(v)); });
    Utils::NotificationHandle h2 = n.CreateHandle([&](int v) { r.calls.push_back("b" + std::to_string(v)); });
    n.Notify(5);
    EXPECT_EQ((std::vector<std::string>{"a5", "b5"}), r.calls);

    Utils::NotificationHandle copy = h1;
    h1.reset();  // a copy still holds the listener
    n.Notify(6);
    copy.reset();
    n.Notify(7);
    EXPECT_EQ((std::vector<std::string>{"a5", "b5", "a6", "b6", "b7"}), r.calls);
    h2.reset();
    // Creating the two listeners gives 1 and 2, releasing the copy gives 1 and releasing h2 gives
    // 0. Resetting h1 reports nothing, as its copy kept the listener registered.
    EXPECT_EQ((std::vector<unsigned>{1, 2, 1, 0}), r.counts);
}

TEST(Notification, ValueTypeIsCopiedPerListener)
{
    Utils::Notification<std::string, Utils::details::NotificationStrategyThreadUnsafe> n;
    std::vector<std::string> seen;
    auto h1 = n.CreateHandle([&](std::string s) { s += "!"; seen.push_back(s); });
    auto h2 = n.CreateHandle([&](std::string s) { seen.push_back(s); });
    n.Notify("x");
    // The first listener changes its parameter, yet the second still receives the plain "x".
    EXPECT_EQ((std::vector<std::string>{"x!", "x"}), seen);
}

TEST(Notification, ThrowingListenerStopsBroadcastAndClearsReadOnlyMode)
{
    IntNotification n;
    int calls = 0;
    // The exception leaves Notify before the second listener is reached, so calls stays at 1.
    auto h1 = n.CreateHandle([&](int) { ++calls; throw Utils::ExceptionMsg("stop"); });
    auto h2 = n.CreateHandle([&](int) { ++calls; });
    EXPECT_THROW(n.Notify(1), Utils::ExceptionMsg);
    EXPECT_EQ(1, calls);
    h1.reset();  // would be fatal if read-only mode were still on
    n.Notify(2);
    EXPECT_EQ(2, calls);
}

TEST(NotificationDeathTest, MisuseDuringBroadcastIsFatal)
{
    // Adding a listener from inside a listener would change the list while the broadcast walks it.
    EXPECT_EXIT({
        IntNotification n;
        Utils::NotificationHandle inner;
        auto h = n.CreateHandle([&](int) { inner = n.CreateHandle([](int) {}); });
        n.Notify(1);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("!m_readOnlyMode"));

    // The handle is declared before the listener is made so that the lambda can refer to it.
    // Dropping it inside the broadcast would remove the running listener, which has a fatal text
    // of its own.
    EXPECT_EXIT({
        IntNotification n;
        Utils::NotificationHandle h;
        h = n.CreateHandle([&](int) { h.reset(); });
        n.Notify(1);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Read only mode"));

    // The test on v keeps the listener from recursing without end if the nested broadcast were let
    // through.
    EXPECT_EXIT({
        IntNotification n;
        auto h = n.CreateHandle([&](int v) { if (v == 1) n.Notify(2); });
        n.Notify(1);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("!m_readOnlyMode"));

    // An empty listener is refused when it is added; no broadcast is needed to find it.
    EXPECT_EXIT({
        IntNotification n;
        n.CreateHandle(IntNotification::Listener());
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("^fn$"));
}

TEST(ScopeGuards, FuncRAIIRunsOnceAndResetDisarms)
{
    int runs = 0;
    { Utils::FuncRAII g([&] { ++runs; }); }
    EXPECT_EQ(1, runs);
    {
        // Reset() drops the callable without running it, so the count stays at 1 after the scope
        // ends.
        Utils::FuncRAIIReset g([&] { ++runs; });
        g.Reset();
    }
    EXPECT_EQ(1, runs);
}

TEST(ScopeGuardsDeathTest, MisuseIsFatal)
{
    EXPECT_EXIT(Utils::FuncRAII g{boost::function<void()>()}, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_fn"));
    // The callable runs in the guard's destructor, where an escaping exception would end in
    // std::terminate. The guard reports the location, exception type and text instead.
    EXPECT_EXIT({ Utils::FuncRAII g([] { throw std::runtime_error("in guard"); }); },
                testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Halt on unexpected exception at location Utils::FuncRAII\n"
                "Exception type 'std::runtime_error' info 'in guard'"));

    // Has just lock() and unlock(), which is all that LockGuard needs from a mutex type. Locking
    // succeeds, so the failure comes from the guard's destructor.
    struct ThrowingUnlock
    {
        void lock() {}
        void unlock() { throw std::logic_error("unlock failed"); }
    };
    EXPECT_EXIT({ ThrowingUnlock m; Utils::LockGuard g(m); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Halt on unexpected exception at location Utils::LockGuard\n"
                "Exception type 'std::logic_error' info 'unlock failed'"));
}

TEST(ScopeGuards, LockGuardUnlocksAtScopeEnd)
{
    std::mutex m;
    {
        Utils::LockGuard g(m);
        EXPECT_FALSE(m.try_lock());
    }
    EXPECT_TRUE(m.try_lock());
    // The successful try_lock took the mutex, and destroying a locked std::mutex is undefined.
    m.unlock();
}

TEST(FuncHost, MadeFunctionsStopWhenHostDies)
{
    int calls = 0;
    // Declared outside the block so that the function outlives the host that made it.
    boost::function<bool(int)> f;
    {
        Utils::FuncHostT<std::mutex> host;
        f = host.DoMake<bool(int)>([&](int v) { ++calls; return v > 0; });
        EXPECT_TRUE(f(1));
        EXPECT_FALSE(f(-1));
    }
    // The same argument gave true while the host lived, so false must be the default bool and not
    // the callable's answer.
    EXPECT_FALSE(f(1));  // host gone: default result, callable not called
    EXPECT_EQ(2, calls);
}

TEST(QtSignalToFunc, QueuedCallAndMethodLookup)
{
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // Queued calls are delivered through the event loop, which needs an application object. Qt
    // keeps references to argc and argv, so they must outlive it.
    QCoreApplication app(argc, argv);

    QObject sender;
    int calls = 0;
    Utils::QtSignalToFunc s(sender, "objectNameChanged", [&] { ++calls; });
    sender.setObjectName("x");
    EXPECT_EQ(0, calls);  // queued, never inside the emitting call
    // Delivers the call that was posted when the name changed.
    QCoreApplication::processEvents();
    EXPECT_EQ(1, calls);

    EXPECT_EQ("deleteLater", Utils::QtSignalToFunc::FindMethod(sender, "deleteLater").name().toStdString());
    EXPECT_EXIT(Utils::QtSignalToFunc::FindMethod(sender, "noSuchMethod"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Method not found: noSuchMethod"));
    // QObject declares destroyed with a default argument, so its meta-object lists two methods of
    // that name, and a lookup by bare name cannot choose between them.
    EXPECT_EXIT(Utils::QtSignalToFunc::FindMethod(sender, "destroyed"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Duplicate method: destroyed"));
    EXPECT_EXIT(Utils::QtSignalToFunc(sender, "", [] {}), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("!signalMethod.empty\\(\\)"));
}

TEST(Notification, HandlesOutlivingTheNotificationAreDetached)
{
    // Declared before the notification, so it is destroyed later; in the other tests the handles
    // go first.
    Utils::NotificationHandle h;
    {
        IntNotification n;
        h = n.CreateHandle([](int) {});
        EXPECT_EQ(n.Count(), 1u);
    }
    h.reset();  // must not touch the destroyed notification
    SUCCEED();
}
