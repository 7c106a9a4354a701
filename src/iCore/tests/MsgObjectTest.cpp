#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ESS/Exception.h"
#include "TestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"
#include "TestSupport/DeathTest.h"
#include "TestSupport/Wait.h"

using namespace iCore;
using namespace iCoreTest;

namespace {

class MsgObjectTest : public TestSupport::ThreadsafeDeathTest
{
};

TEST_F(MsgObjectTest, DyingObjectLosesItsQueuedMessagesOthersKeepOrder)
{
    MsgThread t("Purge");
    std::atomic<int> deleted{0};
    Receiver* a = nullptr;
    Receiver* b = nullptr;
    Exec(t, [&] {
        a = new Receiver(t);
        b = new Receiver(t);
    });
    Exec(t, [&] {
        // 20 local messages for the dying object (more than the cleaner's fixed part)
        // and some external ones, mixed with messages for a survivor.
        for (int i = 0; i < 20; ++i) {
            a->PostProbe(ProbePtr(new Probe(deleted)));
            if (i % 5 == 0) b->Post(i);
        }
        std::thread([&] {
            a->PostProbe(ProbePtr(new Probe(deleted)));
            b->Post(100);
            a->PostProbe(ProbePtr(new Probe(deleted)));
        }).join();
        delete a;
        EXPECT_EQ(deleted.load(), 22);
    });
    Exec(t, [&] {
        EXPECT_EQ(b->Got(), (std::vector<int>{0, 5, 10, 15, 100}));
        delete b;
    });
}

TEST_F(MsgObjectTest, OwnedParameterDeletedOnceClonesIndependent)
{
    MsgThread t("Params");
    Exec(t, [&] {
        Receiver r(t);
        std::atomic<int> deleted{0};
        {
            // A pointer parameter that the message owns goes with the message.
            std::unique_ptr<MsgBase> owned(MakeMsgParam(&r, &Receiver::OnProbe, ProbePtr(new Probe(deleted)), false));
        }
        EXPECT_EQ(deleted.load(), 1);

        int* raw = new int(5);
        struct Sink : MsgObject
        {
            using MsgObject::MsgObject;
            void Take(int* p) { last = *p; }
            int last = 0;
        } sink(t);
        std::unique_ptr<MsgBase> ownsRaw(MakeMsgParam(&sink, &Sink::Take, raw, false));
        ownsRaw->Execute();
        EXPECT_EQ(sink.last, 5);
        ownsRaw.reset();  // deletes raw (ASan would see a leak otherwise)

        std::unique_ptr<MsgBase> keep(MakeMsgParam(&r, &Receiver::On, 7, true));
        std::unique_ptr<MsgBase> c1(keep->Clone()), c2(keep->Clone());
        c2->Execute();
        c2.reset();
        c1->Execute();
        EXPECT_EQ(r.Got(), (std::vector<int>{7, 7}));
        EXPECT_TRUE(keep->IsDestinationTo(&r));
        EXPECT_FALSE(keep->IsDestinationTo(nullptr));
        EXPECT_EQ(keep->ToString().rfind("Msg ", 0), 0u);
        EXPECT_NE(keep->ToString().find(" param int"), std::string::npos);
    });
}

// Tells when its destruction has begun, so that a handler can wait for that without
// touching the dying object.
struct Plain : MsgObject
{
    Plain(MsgThread& t, std::atomic<bool>& dying) : MsgObject(t), dying(dying) {}
    ~Plain() override { dying = true; }
    std::atomic<bool>& dying;
};

TEST_F(MsgObjectTest, CrossThreadDestructionRunsOnOwnerThreadAndWaits)
{
    MsgThread t("Owner", Platform::Thread::InheritPriority, true, true);  // checks off
    std::atomic<bool> dying{false};
    Plain* r = nullptr;
    Exec(t, [&] { r = new Plain(t, dying); });
    const int destroyedBefore = t.DestroyedObjects();

    std::atomic<bool> busyStarted{false}, busyDone{false};
    // Keeps the owner thread busy until the destruction has begun; the destruction step
    // runs after this message, and the destroying thread waits for that step. The
    // handler leaves the dying object alone: its derived part is already gone.
    MsgThreadFn(t, [&] {
        busyStarted = true;
        TestSupport::WaitUntil([&] { return dying.load(); });
        busyDone = true;
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return busyStarted.load(); }));
    delete r;  // from the test thread
    EXPECT_TRUE(busyDone.load());
    EXPECT_EQ(t.DestroyedObjects(), destroyedBefore + 1);
}

// An object whose handler works on its own members for a while and whose destructor
// clears them: a destruction beside the handler shows as a handler that had not finished
// (and as a race under ThreadSanitizer).
struct Busy : MsgObject
{
    Busy(MsgThread& t, std::atomic<bool>& started, std::atomic<int>& overlaps, std::atomic<int>& gone)
        : MsgObject(t), started(started), overlaps(overlaps), gone(gone)
    {
    }
    ~Busy() override
    {
        if (!handlerDone) ++overlaps;
        data.clear();
        ++gone;
    }
    void Spin()
    {
        started = true;
        for (int i = 0; i < 20000; ++i) sum += data[static_cast<size_t>(i) % data.size()];
        handlerDone = true;
    }
    std::vector<long> data = std::vector<long>(64, 1);
    long sum = 0;
    bool handlerDone = false;
    std::atomic<bool>& started;
    std::atomic<int>& overlaps;
    std::atomic<int>& gone;
};

TEST_F(MsgObjectTest, OwnerOnAnotherThreadDeletesAfterTheRunningHandler)
{
    MsgThread t("Busy");  // checks on: the object's destructor must run on its thread
    std::atomic<int> overlaps{0}, gone{0};
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> started{false};
        Busy* b = nullptr;
        Exec(t, [&] { b = new Busy(t, started, overlaps, gone); });
        b->PutMsgToThread(MakeFunctorMsg(b, [b] { b->Spin(); }), false);
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return started.load(); }));
        DeleteOnOwnThread(b);  // from the test thread, while the handler runs
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return gone.load() == round + 1; }));
    }
    EXPECT_EQ(overlaps.load(), 0);
    // On its own thread as well: after the current message, not inside it.
    Exec(t, [&] {
        std::atomic<bool> started{false};
        auto* b = new Busy(t, started, overlaps, gone);
        DeleteOnOwnThread(b);
        EXPECT_EQ(gone.load(), 200);
    });
    Exec(t, [] {});
    EXPECT_EQ(gone.load(), 201);
}

// Another thread destroys an object directly while its thread runs a long handler, with
// messages for the object queued behind it, and while that thread is being stopped. The
// destruction waits for the handler, the queued messages go unrun and no wait times out.
// (The handler is not the object's own: beside a handler of the object only
// DeleteOnOwnThread is sound.)
TEST_F(MsgObjectTest, OtherThreadDestroysObjectBesideItsHandlerAndItsThreadsStop)
{
    for (bool stopping : {false, true}) {
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(testing::Message() << "stopping " << stopping << " round " << round);
            MsgThread t("Dying", Platform::Thread::InheritPriority, true, true);  // checks off
            std::atomic<bool> dying{false};
            Plain* p = nullptr;
            Exec(t, [&] { p = new Plain(t, dying); });
            const int destroyedBefore = t.DestroyedObjects();
            std::atomic<bool> started{false}, handlerDone{false};
            std::atomic<int> deleted{0}, runs{0};
            // The handler lasts until the destruction has raised the object's flag (the
            // base part it reads lives until the delete returns). Ending it earlier, when
            // the derived destructor starts, would let the thread run a queued message
            // on a half-destroyed object: a direct destruction from another thread only
            // guards the messages that come after the flag.
            MsgThreadFn(t, [&] {
                started = true;
                TestSupport::WaitUntil([&] { return dying.load() && p->DestroyRequestedFlag(); });
                handlerDone = true;
            });
            for (int i = 0; i < 3; ++i) {
                ProbePtr probe(new Probe(deleted));
                p->PutMsgToThread(MakeFunctorMsg(p, [probe, &runs] { ++runs; }), false);
            }
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return started.load(); }));
            if (stopping) t.Stop();
            delete p;
            EXPECT_TRUE(handlerDone.load());
            EXPECT_EQ(runs.load(), 0);
            EXPECT_EQ(deleted.load(), 3);
            if (!stopping) {
                // The thread counts the destruction after the step that the delete waited for.
                EXPECT_TRUE(TestSupport::WaitUntil([&] { return t.DestroyedObjects() == destroyedBefore + 1; }));
                t.Wait(0, true);
            } else {
                // A stopping thread may have left its loop before the step could be queued:
                // then the delete waited for the thread's end instead, and nothing counts it.
                t.Wait(0, true);
                EXPECT_LE(t.DestroyedObjects(), destroyedBefore + 1);
            }
        }
    }
}

TEST_F(MsgObjectTest, DeferredDeletionRunsInOrderAfterTheHandler)
{
    MsgThread t("Deferred");
    std::vector<int> order;
    Exec(t, [&] {
        for (int i = 1; i <= 3; ++i) t.AddToAsyncDelList([&order, i] { order.push_back(i); });
        EXPECT_TRUE(order.empty());
    });
    Exec(t, [&] { EXPECT_EQ(order, (std::vector<int>{1, 2, 3})); });

    // AsyncDeleteSelf from inside the object's own message.
    struct SelfDeleting : MsgObject
    {
        SelfDeleting(MsgThread& t, std::atomic<bool>& gone) : MsgObject(t), gone(gone) {}
        ~SelfDeleting() override { gone = true; }
        void Finish(int) { AsyncDeleteSelf(); }
        std::atomic<bool>& gone;
    };
    std::atomic<bool> gone{false};
    Exec(t, [&] {
        auto* s = new SelfDeleting(t, gone);
        s->PutMsgToThread(MakeMsgParam(s, &SelfDeleting::Finish, 0, false), false);
    });
    Exec(t, [] {});
    EXPECT_TRUE(gone.load());
}

TEST_F(MsgObjectTest, ThreadOwnedObjectDeletedOnThreadAtEnd)
{
    struct Owned : MsgObject
    {
        Owned(MsgThread& t, std::atomic<Platform::ThreadId>& where) : MsgObject(t, OwnedByThread), where(where) {}
        ~Owned() override { where = Platform::CurrentThreadId(); }
        std::atomic<Platform::ThreadId>& where;
    };
    std::atomic<Platform::ThreadId> where{0};
    Platform::ThreadId threadId = 0;
    {
        MsgThread t("Owns");
        threadId = t.getID();
        Exec(t, [&] {
            new Owned(t, where);
            auto* early = new Owned(t, where);
            delete early;  // leaves the list by itself
        });
        where = 0;
    }
    EXPECT_EQ(where.load(), threadId);
}

TEST_F(MsgObjectTest, FatalPaths)
{
    EXPECT_EXIT(
        {
            MsgThread t("DelSelf");
            Receiver* r = nullptr;
            Exec(t, [&] { r = new Receiver(t); });
            r->PutMsgToThread(MakeFunctorMsg(r, [r] { delete r; }), false);
            t.Wait(0, false);
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("!p->IsDestinationTo\\(pObject\\) && \"Delete self!\""));
    EXPECT_EXIT(
        {
            MsgThread t("NotListed");
            Exec(t, [&] {
                Receiver r(t);
                t.RemoveObjectFromDestroyList(&r);
            });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("i != m_destroyList.end\\(\\)"));
    EXPECT_EXIT(
        {
            MsgThread t("Clone");
            Exec(t, [&] {
                Receiver r(t);
                std::unique_ptr<MsgBase> m(MakeMsgParam(&r, &Receiver::On, 1, false));
                m->Clone();
            });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_keepParam"));
    EXPECT_EXIT(
        {
            MsgThread t("Asserting");
            Exec(t, [&] {
                Receiver r(t);
                r.PutMsgToThread(nullptr, false);
            });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("pMsg", "MsgObject.cpp", "PutMsgToThread"));
}

} // namespace
