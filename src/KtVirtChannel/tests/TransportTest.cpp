// The core and the low-level transport in this process, over a winstation driver played
// by the test.
#include <gtest/gtest.h>

#include <cstring>

#include "KtLogV2/KtLogTraceV2.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "KtVirtChannel/DriverCore.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/TestSupport.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace Citrix::KtVirtChannel;
using namespace CitrixSdk;

namespace {

std::vector<std::vector<uint8_t>> g_sent;
int g_sendRc = 0;

int Send(void*, uint16_t, const uint8_t* p, uint32_t n, uintptr_t, uint32_t)
{
    g_sent.emplace_back(p, p + n);
    return g_sendRc;
}
int WdQuery(void*, void* a, void*)
{
    auto* q = static_cast<WDQUERYINFORMATION*>(a);
    if (q->WdInformationClass == WdOpenVirtualChannel) static_cast<OPENVIRTUALCHANNEL*>(q->pWdInformation)->Channel = 2;
    if (q->WdInformationClass == WdVirtualWriteHookEx) {
        auto* h = static_cast<VDWRITEHOOKEX*>(q->pWdInformation);
        h->usVersion = 1;
        h->pSendDataProc = &Send;
    }
    return 0;
}
int WdSet(void*, void* a, void*)
{
    auto* s = static_cast<WDSETINFORMATION*>(a);
    if (s->WdInformationClass == WdVirtualWriteHook) static_cast<VDWRITEHOOK*>(s->pWdInformation)->MaximumWriteSize = 8;
    return 0;
}

struct Events : VdiCommon::ILowLevelTransportEvents
{
    void OnEvent(bool c, uint32_t max) override { events.push_back("event " + std::to_string(c) + " " + std::to_string(max)); }
    void OnDataRecv(const Utils::ByteArray& d) override
    {
        events.push_back("data " + std::to_string(d.Size()));
        firstBytes.push_back(d.IsEmpty() ? -1 : d[0]);
    }
    void OnRecvOverflow() override { events.push_back("overflow"); }
    std::vector<std::string> events;
    std::vector<int> firstBytes;
};

struct CoreFixture : testing::Test
{
    CoreFixture()
    {
        procs[WDxQUERYINFORMATION] = reinterpret_cast<void*>(&WdQuery);
        procs[WDxSETINFORMATION] = reinterpret_cast<void*>(&WdSet);
        link.ProcCount = 8;
        link.pProcedures = procs;
        vd.pWdLink = &link;
        uint16_t size = 0;
        EXPECT_EQ(InitiateKtVirtualChannelDriver(&vd, &open, &size), 0);
        vd.pPrivate = reinterpret_cast<void*>(ChannelCookie);
        KtLogV2::Tracer::SetRootForTest(&log.root);
    }
    ~CoreFixture() override
    {
        ReleaseKtVirtualChannelDriver();
        KtLogV2::Tracer::SetRootForTest(nullptr);
    }
    void Arrive(unsigned n, uint8_t fill = 7)
    {
        std::vector<uint8_t> b(n, fill);
        ICADataArrival(&vd, 2, b.data(), uint16_t(n));
    }

    void* procs[8] = {};
    DLLLINK link{};
    VD vd{};
    VDOPEN open{};
    KtLogV2::TestSupport::CapturingRoot log;
};

} // namespace

TEST_F(CoreFixture, ArrivalsAndSendsThroughTheTransport)
{
    EXPECT_EQ(open.ChannelMask, 4u);
    iCore::MsgThread thread("Ll");
    Events ev;
    std::unique_ptr<VdiCommon::ILowLevelTransport> t;
    iCoreTest::Exec(thread, [&] {
        t = CreateCitrixLowLevelTransport({&thread, &log.R(), &ev});
        t->Start();
    });
    Arrive(3);
    Arrive(5);
    ASSERT_TRUE(iCoreTest::WaitUntil([&] {
        size_t n = 0;
        iCoreTest::Exec(thread, [&] { n = ev.events.size(); });
        return n == 3;
    }));
    iCoreTest::Exec(thread, [&] { EXPECT_EQ(ev.events, (std::vector<std::string>{"event 1 8", "data 3", "data 5"})); });
    // Sends: the exact maximum goes out, one byte more fails without a call.
    std::vector<std::string> results;
    g_sent.clear();
    iCoreTest::Exec(thread, [&] {
        for (unsigned n : {8u, 9u}) t->Send(Utils::ByteArray(n, 1), [&](const VdiCommon::SendDataRes& r) { results.push_back(r.ToString()); });
    });
    EXPECT_EQ(results, (std::vector<std::string>{"Ok", "Failed"}));
    EXPECT_EQ(g_sent.size(), 1u);
    // A wrong cookie reaches nobody.
    vd.pPrivate = nullptr;
    Arrive(4);
    vd.pPrivate = reinterpret_cast<void*>(ChannelCookie);
    iCoreTest::Exec(thread, [&] { t.reset(); });
    Arrive(6);  // after the transport is gone: not copied, not posted
}

TEST_F(CoreFixture, AnArrivalForAStoppedThreadIsDroppedWithOneLine)
{
    // In a child: the transport stays with its stopped thread, which no one may end
    // cleanly any more, so the child leaves without the process's static clean-up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        auto* thread = new iCore::MsgThread("LlStopped", Platform::Thread::InheritPriority, true, true);
        Events ev;
        iCoreTest::Exec(*thread, [&] { CreateCitrixLowLevelTransport({thread, &log.R(), &ev}).release(); });
        thread->Stop();
        if (!iCoreTest::WaitUntil([&] { return !thread->IsRunning(); })) std::_Exit(2);
        // Mended: the post throws on the client's thread; the handler drops the arrival.
        for (int i = 0; i < 3; ++i) Arrive(3);
        size_t lines = 0;
        for (const auto& l : log.Lines()) lines += l.find("Arrival dropped") != std::string::npos;
        std::_Exit(lines == 1 ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The entry's threads may send until they have ended (a session's last packet as it
// shuts down): the core must still be whole when the kept objects go, and a transport
// that ends then unsubscribes from a live notification.
TEST_F(CoreFixture, KeptObjectsEndWhileTheCoreCanStillSend)
{
    struct LastWords : Utils::IVirtualDestroy
    {
        LastWords(iCore::MsgThread& thread, std::vector<std::string>& results)
            : core(GetKtVirtualChannelDriver()), thread(thread), results(results) {}
        ~LastWords() override
        {
            iCoreTest::Exec(thread, [this] {
                const uint8_t bye[3] = {1, 2, 3};
                results.push_back(core.SendPacket(DataPack{bye, 3}).ToString());
                transport.reset();
            });
        }
        DriverCoreBase& core;  // as a transport holds it
        iCore::MsgThread& thread;
        std::vector<std::string>& results;
        std::unique_ptr<VdiCommon::ILowLevelTransport> transport;
    };
    std::vector<std::string> results;
    g_sent.clear();
    g_sendRc = 0;
    iCore::MsgThread thread("Kept");
    Events ev;
    auto kept = std::make_unique<LastWords>(thread, results);
    LastWords* words = kept.get();
    iCoreTest::Exec(thread, [&] { words->transport = CreateCitrixLowLevelTransport({&thread, &log.R(), &ev}); });
    GetKtVirtualChannelDriver().KeepObject(std::move(kept));
    ReleaseKtVirtualChannelDriver();
    EXPECT_FALSE(KtVirtualChannelDriverIsValid());
    EXPECT_EQ(results, (std::vector<std::string>{"Ok"}));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (std::vector<uint8_t>{1, 2, 3}));
}

// Every arrival is taken: while the user pauses the delivery the transport keeps them
// up to its bound (several of the largest session packets); the one that would pass it
// drops what waits, with a log line, and the user hears of it; what arrives afterwards
// is kept and delivered again.
TEST_F(CoreFixture, ArrivalsPastTheBoundEndTheSessionWithALogLineInsteadOfARefusal)
{
    iCore::MsgThread thread("Ll");
    Events ev;
    std::unique_ptr<VdiCommon::ILowLevelTransport> t;
    iCoreTest::Exec(thread, [&] {
        t = CreateCitrixLowLevelTransport({&thread, &log.R(), &ev});
        t->SetRecvPaused(true);
    });
    EXPECT_GE(CMaxArrivalBytes, 4u * (16u << 20));
    const unsigned size = 60000;
    const unsigned fit = unsigned(CMaxArrivalBytes / size);
    // Up to the bound: all kept, and delivered in order once resumed.
    for (unsigned i = 0; i < fit; ++i) Arrive(size, uint8_t(i));
    iCoreTest::Exec(thread, [&] {
        EXPECT_TRUE(ev.events.empty());
        t->SetRecvPaused(false);
    });
    ASSERT_TRUE(iCoreTest::WaitUntil([&] {
        size_t n = 0;
        iCoreTest::Exec(thread, [&] { n = ev.firstBytes.size(); });
        return n == fit;
    }));
    iCoreTest::Exec(thread, [&] {
        for (unsigned i = 0; i < fit; ++i) EXPECT_EQ(ev.firstBytes[i], int(uint8_t(i)));
        ev.events.clear();
        ev.firstBytes.clear();
        t->SetRecvPaused(true);
    });
    // One more than fits: what waits goes, the user is told, and later bytes are kept.
    for (unsigned i = 0; i <= fit; ++i) Arrive(size, 1);
    Arrive(size, 200);
    iCoreTest::Exec(thread, [&] { t->SetRecvPaused(false); });
    ASSERT_TRUE(iCoreTest::WaitUntil([&] {
        size_t n = 0;
        iCoreTest::Exec(thread, [&] { n = ev.events.size(); });
        return n == 2;
    }));
    iCoreTest::Exec(thread, [&] {
        EXPECT_EQ(ev.events[0], "overflow");
        EXPECT_EQ(ev.firstBytes, std::vector<int>{200});
        t.reset();
    });
    bool logged = false;
    for (const std::string& l : log.Lines()) logged |= l.find("past the limit of") != std::string::npos;
    EXPECT_TRUE(logged);
}
