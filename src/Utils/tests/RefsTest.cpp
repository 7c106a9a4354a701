/*
 * Checks two guards against references that outlive their object. SafeRef counts itself on a
 * SafeRefServer, whose destructor is fatal while references remain; WeakRef instead turns invalid
 * when the WeakRefHost that created it dies, and reading it is then fatal. The count may change
 * from several threads, whereas a WeakRefHost accepts Create on its own thread alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Utils/Core/SafeRef.h"
#include "Utils/Core/WeakRef.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
} // namespace

namespace RefsTest {

class Target : public Utils::SafeRefServer
{
public:
    int Value() const { return 5; }
};

// Referenced through SafeRef<Target> but reported under its own name, which shows that the report
// uses the run-time type.
class Derived : public Target {};

} // namespace RefsTest

using RefsTest::Target;

TEST(SafeRef, CountsReferencesFromAnyThread)
{
    Target t;
    {
        Utils::SafeRef<Target> a(&t);
        Utils::SafeRef<Target> b(a);
        Utils::SafeRef<const Target> c(&t);
        EXPECT_EQ(3, t.SafeRefCount());
        EXPECT_EQ(5, a->Value());
        EXPECT_EQ(5, (*c).Value());
        // Assigning an empty reference releases the old one, so the count falls from 3 to 2.
        b = Utils::SafeRef<Target>();
        EXPECT_EQ(2, t.SafeRefCount());

        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&t] {
                // Each reference lives for one pass, so 4000 increments and decrements must cancel
                // out. A lost update would leave a count other than 2.
                for (int k = 0; k < 1000; ++k) Utils::SafeRef<Target> r(&t);
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(2, t.SafeRefCount());
    }
    EXPECT_EQ(0, t.SafeRefCount());  // destruction then passes silently
}

TEST(SafeRefDeathTest, LeftoverReferencesAreReported)
{
    // Inside a base class destructor the object no longer has its derived type, so the name in the
    // report must have been taken earlier.
    EXPECT_EXIT({
        auto* t = new RefsTest::Derived();
        new Utils::SafeRef<Target>(t);
        new Utils::SafeRef<Target>(t);
        delete t;
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("~SafeRefServer 2 TYPE \\{RefsTest::Derived\\}"));

    // r accounts for a count of 1. The first extra decrement takes it to 0, and the second finds a
    // previous value of 0.
    EXPECT_EXIT({
        Target t;
        Utils::SafeRef<Target> r(&t);
        t.DecSafeRef(&r);
        t.DecSafeRef(&r);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("prevVal > 0"));

    EXPECT_EXIT({
        Utils::SafeRef<Target> empty;
        empty->Value();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pIntf"));
}

TEST(WeakRef, InvalidatedWhenTheHostDies)
{
    // Declared outside the host's block so that it can be examined after the host has died.
    Utils::WeakRef<std::string> kept;
    EXPECT_FALSE(kept.Valid());
    {
        Utils::WeakRefHost host;
        auto a = host.Create(std::string("level"));
        {
            auto b = a;
            auto c = a;
            Utils::WeakRef<std::string> released = host.Create(std::string("gone"));
        }  // the released body unbinds itself from the living host
        EXPECT_TRUE(a.Valid());
        EXPECT_EQ("level", a.Value());
        // Shares the body of a, so it becomes invalid together with it.
        kept = a;
    }
    EXPECT_FALSE(kept.Valid());
    // Releasing it now touches nothing (the host is gone).
}

TEST(WeakRefDeathTest, Misuse)
{
    EXPECT_EXIT({
        Utils::WeakRef<int> r;
        {
            Utils::WeakRefHost host;
            r = host.Create(1);
        }
        r.Value();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Valid\\(\\)"));
    // A reference that was never bound fails on its missing body, with a different text from one
    // whose host has died.
    EXPECT_EXIT(Utils::WeakRef<int>().Value(), testing::ExitedWithCode(3), ::TestSupport::FatalText("m_body != 0"));
    // The host belongs to the main thread here, so Create on the new thread is fatal.
    EXPECT_EXIT({
        Utils::WeakRefHost host;
        std::thread([&host] { host.Create(1); }).join();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Current\\(\\)"));
}
