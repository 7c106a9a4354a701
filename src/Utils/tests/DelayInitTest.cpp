/*
 * Exercises a host that collects start-up functions with a priority and runs them in one pass.
 * Registration has to come before that pass, and the pass may happen once. Local hosts keep most
 * cases apart, while the process-wide host is used just inside a child.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"

TEST(DelayInit, RunsByPriorityOnceAndDropsEntries)
{
    Utils::DelayInitHost host;
    std::vector<int> order;
    // Registered as 0, -20, -10 but expected as -20, -10, 0, so the order can come only from the
    // priorities.
    host.Register([&] { order.push_back(0); }, 0);
    host.Register([&] { order.push_back(-20); }, -20);
    host.Register([&] { order.push_back(-10); }, -10);
    host.DoInit();
    EXPECT_EQ((std::vector<int>{-20, -10, 0}), order);
    EXPECT_TRUE(host.InitDone());
    EXPECT_EQ(0u, host.EntryCount());
    host.Register([&] { order.push_back(99); }, 0);  // too late: never runs
    EXPECT_EQ(1u, host.EntryCount());
    EXPECT_EQ(3u, order.size());
}

TEST(DelayInit, ThrowingInitialiserLeavesHostUndone)
{
    Utils::DelayInitHost host;
    int later = 0;
    host.Register([] { throw std::runtime_error("init"); }, 0);
    host.Register([&] { ++later; }, 5);
    // Priority 0 runs before 5, so the exception stops the pass before the counter is touched, and
    // both entries stay registered.
    EXPECT_THROW(host.DoInit(), std::runtime_error);
    EXPECT_FALSE(host.InitDone());
    EXPECT_EQ(0, later);
    EXPECT_EQ(2u, host.EntryCount());
}

TEST(DelayInitDeathTest, MisuseIsFatal)
{
    // The first pass succeeds even with no entries; the second one is fatal.
    EXPECT_EXIT({ Utils::DelayInitHost h; h.DoInit(); h.DoInit(); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^!m_initDone$"));
    EXPECT_EXIT(Utils::DelayInitHost().Register(boost::function<void()>(), 0),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("^f$"));
}

TEST(DelayInitDeathTest, ProcessStartUpCreatesThreadNamesFirst)
{
    // In a fresh child: the registry does not exist until the start-up runs the
    // initialisers, then holds the calling thread as "main".
    EXPECT_EXIT({
        bool existed = Utils::ThreadNames::Exists();
        Utils::DelayInitHost::Instance().DoInit();
        bool ok = !existed && Utils::ThreadNames::Exists() &&
                  Utils::ThreadNames::Instance().GetName(Platform::CurrentThreadId()) == "main" &&
                  Utils::ThreadNames::Instance().Count() == 1;
        std::_Exit(ok ? 0 : 1);
    }, testing::ExitedWithCode(0), "");
}
