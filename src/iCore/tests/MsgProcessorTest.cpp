/*
 * Runs hand-built messages through a MsgProcessor on a live message thread and checks what the
 * caller, the error hooks and the profiler each see. Hook and Profiler only record, Thrower
 * supplies handlers that fail or succeed. Re-entry ends the process, so that test runs its steps
 * in a child process and matches the exit code and output.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestSupport.h"
#include "TestSupport/Fatal.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

struct Hook : IMsgProcessorErrorHook, Utils::SafeRefServer
{
    explicit Hook(bool handles) : handles(handles) {}
    void OnMsgError(const std::exception& e, MsgBase* msg, bool& handled) override
    {
        ++calls;
        what = e.what();
        sawMsg = msg != nullptr;
        handled = handles;
    }
    bool handles;
    int calls = 0;
    std::string what;
    bool sawMsg = false;
};

struct Profiler : IMsgProcessorProfiler, Utils::SafeRefServer
{
    void OnMsgBegin(const boost::shared_ptr<MsgBase>&) override { ++begins; }
    void OnMsgEnd(const boost::shared_ptr<MsgBase>&) override { ++ends; }
    int begins = 0, ends = 0;
};

struct Thrower : MsgObject
{
    using MsgObject::MsgObject;
    void Std(int) { throw std::runtime_error("bad"); }
    // An int is not derived from std::exception, so this takes the path that passes the hooks by.
    void Other(int) { throw 42; }
    void Fine(int v) { last = v; }
    int last = 0;
};

TEST(MsgProcessorTest, HooksProfilerAndExceptions)
{
    MsgThread t("Proc");
    Exec(t, [&] {
        Thrower obj(t);
        {
            MsgProcessor p;
            // Without a hook the exception reaches the caller. The processor must still forget the
            // message, or the next call on p would count as re-entry.
            EXPECT_THROW(p.DoProcessMsg(MakeMsgParam(&obj, &Thrower::Std, 0, false)), std::runtime_error);
            EXPECT_EQ(p.RunningMsg(), nullptr);
            p.DoProcessMsg(MakeMsgParam(&obj, &Thrower::Fine, 3, false));
            EXPECT_EQ(obj.last, 3);
        }
        {
            // The declining hook comes second: its false must not cancel the first one's true, and
            // it is called although the error is already handled.
            Hook first(true), second(false);
            Profiler prof;
            MsgProcessor p;
            p.AddErrorHook(&first);
            p.AddErrorHook(&second);
            p.SetProfiler(&prof);
            p.DoProcessMsg(MakeMsgParam(&obj, &Thrower::Std, 0, false));  // handled: returns
            EXPECT_EQ(first.calls, 1);
            EXPECT_EQ(second.calls, 1);
            EXPECT_EQ(first.what, "bad");
            EXPECT_TRUE(second.sawMsg);
            EXPECT_THROW(p.DoProcessMsg(MakeMsgParam(&obj, &Thrower::Other, 0, false)), int);
            EXPECT_EQ(first.calls, 1);  // not a std::exception: no hook
            // Two messages ran, one handled and one whose int escaped; the end is reported for
            // both.
            EXPECT_EQ(prof.begins, 2);
            EXPECT_EQ(prof.ends, 2);
            EXPECT_EQ(p.RunningMsg(), nullptr);
            p.SetProfiler(nullptr);
        }
    });
}

TEST(MsgProcessorTest, ReentryIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MsgThread t("Reenter");
            Exec(t, [&] {
                Receiver r(t);
                MsgProcessor p;
                // The inner call is made from a handler that p itself is running, so p is still
                // busy.
                p.DoProcessMsg(MakeFunctorMsg(&r, [&] { p.DoProcessMsg(MakeMsgParam(&r, &Receiver::On, 1, false)); }));
            });
        },
        testing::ExitedWithCode(3), "(^|\n)Aborted! [^\n]*\nException ESS::Assertion in thread Reenter/");
}

} // namespace
