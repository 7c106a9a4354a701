/*
 * Drives real message threads through posting, stopping, waiting and destruction, and checks the
 * order in which messages run and who deletes them. Exec runs a step on the message thread and
 * returns when it is done, so it keeps objects on their own thread and also serves as a barrier
 * behind earlier posts. Steps that end the process run in a child process, matched by exit code 3
 * and the fatal text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

class MsgThreadTest : public TestSupport::ThreadsafeDeathTest
{
};

TEST_F(MsgThreadTest, KeepsOrderPerProducerWithManyProducers)
{
    MsgThread t("Order");
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });

    // Values carry their origin: producer p posts p * 20000 + i, so 45000 is message 5000 of
    // producer 2. The thread's own posts are 80000 to 80999, above every producer's range.
    const int producers = 4, perProducer = 20000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([r, p] {
            for (int i = 0; i < perProducer; ++i) r->Post(p * perProducer + i);
        });
    // The thread's own posts keep their order too.
    Exec(t, [&] {
        for (int i = 0; i < 1000; ++i) r->Post(producers * perProducer + i);
    });
    // The barrier below covers only what is already queued, so the producers must have finished
    // first.
    for (auto& th : threads) th.join();

    Exec(t, [] {});  // everything posted before this has run
    const std::vector<int> got = r->Got();
    ASSERT_EQ(got.size(), size_t(producers * perProducer + 1000));
    // One slot per producer and one for the thread itself; -1 lets the very first value, 0, pass
    // the strict comparison.
    std::vector<int> last(producers + 1, -1);
    for (int v : got) {
        // 45000 / 20000 gives producer 2; the thread's own 80000 to 80999 give 4, the extra slot.
        const int p = v / perProducer < producers ? v / perProducer : producers;
        EXPECT_GT(v, last[p]);
        last[p] = v;
    }
    Exec(t, [&] { delete r; });
}

TEST_F(MsgThreadTest, ExternalMessageRunsAfterAtMostFourLocalOnes)
{
    MsgThread t("Batch");
    std::vector<std::string> order;  // thread only
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });

    // A chain of local messages that never empties the local queue by itself.
    std::function<void(int)> chain = [&](int i) {
        order.push_back("C" + std::to_string(i));
        if (i == 0) {
            // Posting from a second thread makes X an external message. The join puts it in the
            // queue before C0 posts C1, so its place in the order does not depend on timing.
            std::thread([&] { MsgThreadFn(t, [&] { order.push_back("X"); }); }).join();
        }
        // The messages hold chain by reference, so it must live until C8 has run; i is copied, as
        // each link needs its own number.
        if (i < 8) r->PutMsgToThread(MakeFunctorMsg(r, [&chain, i] { chain(i + 1); }), false);
    };
    Exec(t, [&] { r->PutMsgToThread(MakeFunctorMsg(r, [&chain] { chain(0); }), false); });
    // An empty call is an external message too and may be let in before the chain ends, for
    // instance between C7 and C8. The second one lets the rest run before order is read.
    Exec(t, [] {});
    Exec(t, [] {});

    // The blocked call that started the chain counts as the pass's first message.
    const std::vector<std::string> expected{"C0", "C1", "C2", "C3", "X", "C4", "C5", "C6", "C7", "C8"};
    Exec(t, [&] { EXPECT_EQ(order, expected); delete r; });
}

TEST_F(MsgThreadTest, StopFromHandlerDeletesQueuedMessagesUnexecuted)
{
    std::atomic<int> deleted{0};
    auto t = std::make_unique<MsgThread>("Stopper");
    Receiver* r = nullptr;
    // After the stop no further call could delete the receiver on its thread, so the thread owns
    // it and deletes it at its end.
    Exec(*t, [&] { r = new Receiver(*t, MsgObject::OwnedByThread); });
    MsgThreadFn(*t, [&] {
        // Posted from inside the running handler, so none of the five can start before Stop is
        // called.
        for (int i = 0; i < 5; ++i) r->PostProbe(ProbePtr(new Probe(deleted)));
        t->Stop();
    });
    t->Wait(0, false);
    EXPECT_FALSE(t->IsRunning());
    // The count is read after the thread object is gone, so it holds whether the ending thread or
    // the destructor empties the queue.
    t.reset();
    EXPECT_EQ(deleted.load(), 5);
}

TEST_F(MsgThreadTest, PostToStoppedThreadThrowsExactTextAndKeepsMessage)
{
    std::atomic<int> deleted{0};
    // Checks are off because the receiver outlives its thread and is deleted from the test thread.
    MsgThread t("Stopped", Platform::Thread::InheritPriority, true, true);
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });
    t.Wait(0, true);

    char id[16];
    // Eight upper-case hex digits padded with zeros: an id of 4660 reads 00001234.
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(t.getID()));
    const std::wstring expected = L"Can't execute PutMsg because thread " + Utils::Utf8ToUnicode(t.Name()) +
                                  L"[" + Utils::Utf8ToUnicode(id) + L"] is not running";
    // The message holds the only reference to the probe once this statement ends, so the deleted
    // count shows whether the message still exists.
    MsgBase* msg = MakeMsgParam(r, &Receiver::OnProbe, ProbePtr(new Probe(deleted)), false);
    try {
        r->PutMsgToThread(msg, false);
        FAIL() << "no exception";
    } catch (const ESS::Exception& e) {
        EXPECT_EQ(e.Message(), expected);
    }
    EXPECT_EQ(deleted.load(), 0);  // still the caller's
    delete msg;
    EXPECT_EQ(deleted.load(), 1);
    delete r;  // checks off and thread ended: no bookkeeping
}

TEST_F(MsgThreadTest, StopAndWaitOnIdleOrEndedThreadDoNothing)
{
    // The false leaves the thread unstarted until Run.
    MsgThread t("Idle", Platform::Thread::InheritPriority, false);
    // A stop before the start must not be remembered, or the thread would not be running after
    // Run.
    t.Stop();
    t.Run();
    EXPECT_TRUE(t.IsRunning());
    t.Wait(0, true);
    // The thread has already ended here, so both calls must return at once.
    t.Stop();
    t.Wait(0, false);
    EXPECT_FALSE(t.IsRunning());
}

TEST_F(MsgThreadTest, ContextRunsOnThreadAndDropsLatePosts)
{
    auto t = std::make_unique<MsgThread>("Ctx");
    // The context is kept beyond the thread's life, which the last part of the test depends on.
    Utils::ThreadContext ctx = t->CreateContext();
    EXPECT_FALSE(ctx.IsCurrent());

    std::atomic<MsgThread*> seen{nullptr};
    // RunSync returns after the function has run, so seen can be read straight away.
    ctx.RunSync([&] { seen = &CurrentMsgThread(); }, Utils::ThreadContext::Infinite);
    EXPECT_EQ(seen.load(), t.get());
    Exec(*t, [&] { EXPECT_TRUE(t->CreateContext().IsCurrent()); });

    t.reset();
    std::atomic<int> ran{0};
    ctx.RunAsync([&] { ++ran; });  // the thread is gone: not run, no abort
    ctx.RunAsync([&] { ++ran; }, 50);
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(MsgThreadTest, FirstSignatureOfNewThread)
{
    // The thread's own tasker took the first one.
    MsgThread t("Sig");
    // Each signature is the stepped seed minus one, with the seed starting at 1 and wrapping at
    // 2^32. The first is 134775813; the second, 3698175006, becomes -596792290 as an int.
    std::uint32_t seed = 1u * 134775813u + 1u;
    EXPECT_EQ(int(seed - 1), 134775813);
    seed = seed * 134775813u + 1u;
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });
    EXPECT_EQ(r->CheckSignature(), static_cast<int>(seed - 1));
    Exec(t, [&] { delete r; });
}

TEST_F(MsgThreadTest, NewObjectSignatureIsNeverZero)
{
    struct ZeroFirst : MsgThread
    {
        using MsgThread::MsgThread;
        std::atomic<int> zeros{0};
        // The counter drops on every call: 3, 2 and 1 give a zero, then 0 and below give a real
        // signature.
        int Generate() override { return zeros.fetch_sub(1) > 0 ? 0 : MsgThread::Generate(); }
    };
    ZeroFirst t("Zero");
    t.zeros = 3;
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });
    EXPECT_NE(r->CheckSignature(), 0);
    // At 0 or below, all three zeros were drawn, so the non-zero signature came from drawing again
    // and not from luck.
    EXPECT_LE(t.zeros.load(), 0);
    Exec(t, [&] { delete r; });
}

TEST_F(MsgThreadTest, LeakCheckAtThreadEnd)
{
    EXPECT_EXIT(
        {
            MsgThread t("Leaky");
            Exec(t, [&] { new Receiver(t); });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Msg object leak: created 2 != destroyed 1"));
}

TEST_F(MsgThreadTest, FatalPaths)
{
    // The test's main thread is not a message thread, so there is nothing to return.
    EXPECT_EXIT(CurrentMsgThread(), testing::ExitedWithCode(3), ::TestSupport::FatalText("^p$"));
    // The constructor has already started the thread, and Run accepts only an idle one.
    EXPECT_EXIT(
        {
            MsgThread t("Twice");
            t.Run();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_state == StIdle"));
    EXPECT_EXIT(
        {
            MsgThread t("SelfWait");
            Exec(t, [&] { t.Wait(0, false); });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("!InCurrentThreadContext\\(\\)"));
    EXPECT_EXIT(
        {
            MsgThread t("OffThread");
            Receiver r(t);
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("getMsgThread\\(\\).InCurrentThreadContext\\(\\)"));
    // Here the thread was not started and its checks are off, so creating the object off the
    // thread fails on the running state instead of on the calling thread.
    EXPECT_EXIT(
        {
            MsgThread t("NotRunning", Platform::Thread::InheritPriority, false, true);
            Receiver r(t);
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_thread->IsRunning\\(\\)"));
    // Nothing handles the exception, so it leaves the message loop. The wait keeps the child
    // process from finishing before that happens.
    EXPECT_EXIT(
        {
            MsgThread t("Throws");
            MsgThreadFn(t, [] { throw std::runtime_error("boom"); });
            t.Wait(0, false);
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Halt on unexpected exception at location MsgThread::run"));
}

} // namespace
