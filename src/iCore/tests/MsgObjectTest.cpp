#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ESS/Exception.h"
#include "TestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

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

TEST_F(MsgObjectTest, CrossThreadDestructionRunsOnOwnerThreadAndWaits)
{
    MsgThread t("Owner", Platform::Thread::InheritPriority, true, true);  // checks off
    Receiver* r = nullptr;
    Exec(t, [&] { r = new Receiver(t); });
    const int destroyedBefore = t.DestroyedObjects();

    std::atomic<bool> busyDone{false};
    // Keeps the owner thread busy; the destruction step queues behind it, and the
    // destroying thread waits for that step. The handler leaves the dying object alone:
    // its derived part is already gone on the destroying thread.
    MsgThreadFn(t, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        busyDone = true;
    });
    delete r;  // from the test thread
    EXPECT_TRUE(busyDone.load());
    EXPECT_EQ(t.DestroyedObjects(), destroyedBefore + 1);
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
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Delete self!"));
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
        testing::ExitedWithCode(3), ::TestSupport::FatalText("pMsg"));
}

} // namespace
