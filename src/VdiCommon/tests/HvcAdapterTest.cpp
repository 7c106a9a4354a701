// The channel adapter over a scripted low-level transport, with a session connection in
// the server role (the desktop's end) on the same thread.
#include <gtest/gtest.h>

#include <random>

#include "KtLogV2/tests/LogTestRoot.h"
#include "SessTranspLayer/StlConnection.h"
#include "VdiCommon/HvcAdapter.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/TestSupport.h"
#include "iCore/tests/TimerTestSupport.h"
#include "TestSupport/ThreadWait.h"

using namespace VdiCommon;
using HalvoxControl::TranspState;
using iCoreTest::Exec;

namespace {

// The desktop's end: a server session whose transport hands its bytes to the adapter.
struct Desk : SessTranspLayer::IStl2Owner, SessTranspLayer::IStlTransport
{
    void OnConnected(uint64_t) override { ++connects; }
    void ReceiveData(const Utils::ByteArray& d, uint64_t) override
    {
        got.emplace_back(reinterpret_cast<const char*>(d.Data()), d.Size());
    }
    void OnDisconnected(const SessTranspLayer::DiscCause& c, uint64_t) override { discs.push_back(c.ToString()); }
    bool IsConnected() const override { return true; }
    void SetUser(SessTranspLayer::IStlTransport2Owner* u) override { user = u; }
    void Send(const Utils::ByteArray& d) override
    {
        iCore::MsgThreadFn(*thread, [this, d] { if (toAdapter) toAdapter->OnDataRecv(d); });
    }
    iCore::MsgThread* thread = nullptr;
    ILowLevelTransportEvents* toAdapter = nullptr;
    SessTranspLayer::IStlTransport2Owner* user = nullptr;
    int connects = 0;
    std::vector<std::string> got, discs;
};

// The channel: each send's result comes from the script; Ok pieces reach the desk.
struct Channel : ILowLevelTransport
{
    Channel(iCore::MsgThread& t, ILowLevelTransportEvents* ev, Desk& desk, std::function<SendDataRes()>& script)
        : thread(t), ev(ev), desk(desk), script(script) {}
    void Send(const Utils::ByteArray& d, const std::function<void(const SendDataRes&)>& done) override
    {
        const SendDataRes r = script ? script() : SendDataRes(SendDataRes::Ok);
        if (r == SendDataRes(SendDataRes::Ok)) {
            // The desk outlives the channel: a piece sent as the adapter goes arrives later.
            Desk* to = &desk;
            iCore::MsgThreadFn(thread, [to, d] { if (to->user) to->user->OnTransportData(d); });
        }
        done(r);
    }
    void Start() override { iCore::MsgThreadFn(thread, [this] { ev->OnEvent(true, 500); }); }
    iCore::MsgThread& thread;
    ILowLevelTransportEvents* ev;
    Desk& desk;
    std::function<SendDataRes()>& script;
};

struct Bridge : HalvoxControl::IHvcTranspEvents
{
    void OnStateChanged() override { states.push_back(adapter->GetState().ToString()); }
    void OnRecvData(const Utils::ByteArray&) override {}
    void OnSendDrained() override { ++drained; }
    HalvoxControl::IHvcTransp* adapter = nullptr;
    std::vector<std::string> states;
    int drained = 0;
};

// With FakeTime the tick count is the test's (installed before the thread exists).
template<bool FakeTime>
struct AdapterFixtureT : testing::Test
{
    void SetUp() override
    {
        Exec(thread, [&] {
            desk.thread = &thread;
            deskConn = std::make_unique<SessTranspLayer::StlConnection>(SessTranspLayer::StlConnectionEnv{0, 500, respMs, pingMs},
                                                                         log.R(), desk, desk);
            HvcAdapterEnv env;
            env.m_thread = &thread;
            env.m_log = &log.R();
            env.m_events = &bridge;
            env.m_respTimeoutMs = respMs;
            env.m_pingPeriodMs = pingMs;
            env.m_retryFirstMs = 1;
            // Real time: short pauses, so that long scripted bursts stay quick.
            env.m_retryMaxMs = FakeTime ? 16 : 2;
            env.m_probeFirstMs = 50;
            env.m_createFn = [this](const LlEnvToCreate& e) {
                desk.toAdapter = e.m_events;
                return std::make_unique<Channel>(thread, e.m_events, desk, script);
            };
            adapter = CreateHvcAdapter(env);
            bridge.adapter = adapter.get();
        });
    }
    void TearDown() override
    {
        Exec(thread, [&] {
            // A session still up sends its disconnect request as the adapter goes: the
            // scripted answers of the body and the desk are gone by then.
            script = nullptr;
            desk.user = nullptr;
            adapter.reset();
            deskConn.reset();
        });
    }
    // A bound only: the scripted bursts pass through a few hundred real retry timers, each
    // as late as the machine makes it (seconds in all on a loaded sanitizer run).
    bool Wait(const std::function<bool()>& pred)
    {
        return ::TestSupport::WaitOnThread(thread, pred, std::chrono::milliseconds(60000));
    }
    bool Connected() { return adapter->GetState().Is(TranspState::Connected); }

    // The session's answer timeout and ping period (set before SetUp).
    int32_t respMs = 2000, pingMs = 3000;
    std::unique_ptr<iCoreTest::FakeClock> clock = FakeTime ? std::make_unique<iCoreTest::FakeClock>(1000) : nullptr;
    KtLogV2::TestSupport::CapturingRoot log;
    iCore::MsgThread thread{"Adapter"};
    Desk desk;
    Bridge bridge;
    std::function<SendDataRes()> script;
    std::unique_ptr<SessTranspLayer::StlConnection> deskConn;
    std::unique_ptr<HalvoxControl::IHvcTransp> adapter;
};

using AdapterFixture = AdapterFixtureT<false>;
using AdapterFakeTime = AdapterFixtureT<true>;

// For tests of the channel's back-pressure, where the session's timers are not under
// test: a thread starved for seconds on a loaded sanitizer run must not restart the
// session (and drop what it carried) in the middle of the check.
struct AdapterLongTimers : AdapterFixture
{
    AdapterLongTimers()
    {
        respMs = 60000;
        pingMs = 90000;
    }
};

} // namespace

TEST_F(AdapterLongTimers, TryLaterBurstsLoseNothingAndRestartNothing)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    std::mt19937 rnd(5);
    int burst = 0;
    Exec(thread, [&] {
        script = [&] {
            if (burst == 0 && rnd() % 4 == 0) burst = 1 + int(rnd() % 20);
            if (burst > 0) {
                --burst;
                return SendDataRes(SendDataRes::TryLater);
            }
            return SendDataRes(SendDataRes::Ok);
        };
    });
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) sent.emplace_back(1 + rnd() % 2000, char('a' + i % 26));
    Exec(thread, [&] {
        for (const auto& s : sent) adapter->Send(Utils::ByteArray(s.data(), unsigned(s.size())));
    });
    const bool all = Wait([&] { return desk.got.size() == sent.size(); });
    Exec(thread, [&] {
        EXPECT_TRUE(all) << desk.got.size() << " of " << sent.size() << " arrived; desk connects " << desk.connects
                         << ", backlog " << adapter->SendBacklog();
        EXPECT_EQ(desk.got, sent);
        EXPECT_EQ(desk.connects, 1);
        EXPECT_TRUE(desk.discs.empty());
        EXPECT_EQ(bridge.states, std::vector<std::string>{"Connected"});
    });
}

TEST_F(AdapterFixture, OneFailedSendIsFollowedByANewSession)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    int failures = 1;
    Exec(thread, [&] {
        script = [&] { return failures-- > 0 ? SendDataRes(SendDataRes::Failed) : SendDataRes(SendDataRes::Ok); };
        adapter->Send(Utils::ByteArray(std::string("lost")));
    });
    // The session closes, the channel is tried again and a new session comes up.
    ASSERT_TRUE(Wait([&] { return bridge.states.size() >= 3 && Connected(); }));
    Exec(thread, [&] {
        EXPECT_EQ(bridge.states[0], "Connected");
        EXPECT_EQ(bridge.states[1], "Disconnected");
        adapter->Send(Utils::ByteArray(std::string("after")));
    });
    ASSERT_TRUE(Wait([&] { return !desk.got.empty() && desk.got.back() == "after"; }));
}

// Arrivals dropped under the session (the low-level transport's bound) end it with its
// own cause; the desk is told by the disconnect request, and a new session follows.
TEST_F(AdapterFixture, DroppedArrivalsEndTheSessionWithTheirCause)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    Exec(thread, [&] { desk.toAdapter->OnRecvOverflow(); });
    ASSERT_TRUE(Wait([&] { return bridge.states.size() >= 3 && Connected(); }));
    Exec(thread, [&] {
        EXPECT_EQ(bridge.states[1], "Disconnected");
        ASSERT_FALSE(desk.discs.empty());
        EXPECT_EQ(desk.discs[0], "dcDiscRemote");  // the desk heard cmdDisc
        EXPECT_EQ(desk.connects, 2);
        bool named = false;
        for (const auto& l : log.Lines()) named |= l.find("cause: dcRxOverflow") != std::string::npos;
        EXPECT_TRUE(named);
    });
}

// "Try later" answers are retried after a pause that starts at 1 ms and doubles only
// while the channel takes nothing; a retry that passes anything starts it over. Times
// are the test's own milliseconds since the first send.
TEST_F(AdapterFakeTime, TryLaterPausesGrowOnlyWhileTheChannelStaysFull)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    int now = 0;
    std::vector<std::pair<int, std::string>> tries;
    // Each send's answer in turn: six refusals of the first piece, then the second
    // piece refused once after the first passed.
    std::vector<bool> answers = {false, false, false, false, false, false, true, false, true, true};
    std::size_t backlog = 0;
    Exec(thread, [&] {
        script = [&] {
            const bool ok = tries.size() < answers.size() ? answers[tries.size()] : true;
            tries.emplace_back(now, ok ? "Ok" : "TryLater");
            return SendDataRes(ok ? SendDataRes::Ok : SendDataRes::TryLater);
        };
        adapter->Send(Utils::ByteArray(std::string("first")));
        adapter->Send(Utils::ByteArray(std::string("second")));
        backlog = adapter->SendBacklog();
    });
    EXPECT_GT(backlog, 0u);
    for (; now < 80; ) {
        ++now;
        clock->Advance(1);
        Exec(thread, [] {});
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "TryLater"}, {1, "TryLater"}, {3, "TryLater"}, {7, "TryLater"}, {15, "TryLater"},
        {31, "TryLater"}, {47, "Ok"}, {47, "TryLater"}, {48, "Ok"}};
    Exec(thread, [&] {
        ASSERT_GE(tries.size(), expected.size());
        const std::vector<std::pair<int, std::string>> head(tries.begin(), tries.begin() + long(expected.size()));
        EXPECT_EQ(head, expected);
        EXPECT_EQ(adapter->SendBacklog(), 0u);
        EXPECT_EQ(bridge.drained, 1);
    });
    ASSERT_TRUE(Wait([&] { return desk.got.size() == 2; }));
    EXPECT_EQ(desk.got, (std::vector<std::string>{"first", "second"}));
}

// The channel's signal that it can take more sends what waits at once: no pause of the
// clock passes. A signal while the channel is still full keeps the piece queued, and a
// signal with nothing queued sends nothing.
TEST_F(AdapterFakeTime, TryLaterResumesOnTheChannelsSignal)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    bool full = true;
    int sends = 0;
    Exec(thread, [&] {
        script = [&] {
            ++sends;
            return SendDataRes(full ? SendDataRes::TryLater : SendDataRes::Ok);
        };
        adapter->Send(Utils::ByteArray(std::string("first")));
        adapter->Send(Utils::ByteArray(std::string("second")));
    });
    Exec(thread, [&] {
        EXPECT_EQ(sends, 1);
        desk.toAdapter->OnSendReady();  // still full
        EXPECT_EQ(sends, 2);
        EXPECT_GT(adapter->SendBacklog(), 0u);
        full = false;
        desk.toAdapter->OnSendReady();
        EXPECT_EQ(sends, 4);
        EXPECT_EQ(adapter->SendBacklog(), 0u);
        EXPECT_EQ(bridge.drained, 1);
        desk.toAdapter->OnSendReady();  // nothing waits
        EXPECT_EQ(sends, 4);
    });
    ASSERT_TRUE(Wait([&] { return desk.got.size() == 2; }));
    EXPECT_EQ(desk.got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AdapterFixture, QueuePastItsBoundFailsTheTransport)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    Exec(thread, [&] {
        script = [] { return SendDataRes(SendDataRes::TryLater); };
        const std::string big(4u << 20, 'x');
        for (std::size_t i = 0; i <= CMaxQueuedBytes / big.size(); ++i)
            adapter->Send(Utils::ByteArray(big.data(), unsigned(big.size())));
    });
    ASSERT_TRUE(Wait([&] { return !Connected(); }));
    Exec(thread, [&] {
        bool line = false;
        for (const auto& l : log.Lines()) line |= l.find("wait for the channel: treated as a failed send") != std::string::npos;
        EXPECT_TRUE(line);
    });
}

TEST_F(AdapterFixture, RestartFlagOnlyWhenTheSessionTakesTheDisconnect)
{
    ASSERT_TRUE(Wait([&] { return Connected(); }));
    Exec(thread, [&] { adapter->Disconnect(true); });
    ASSERT_TRUE(Wait([&] { return bridge.states.size() >= 3 && Connected(); }));  // Disconnected, Connected again
    EXPECT_EQ(desk.connects, 2);
    // Not connected: the flag is not kept, so the desk's later disconnect does not
    // restart the session.
    Exec(thread, [&] { deskConn->Disconnect(); });
    ASSERT_TRUE(Wait([&] { return !Connected(); }));
    Exec(thread, [&] { adapter->Disconnect(true); });
    for (int i = 0; i < 50; ++i) Exec(thread, [] {});
    Exec(thread, [&] {
        int reconnects = 0;
        for (const auto& l : log.Lines()) reconnects += l.find("Trying to reconnect") != std::string::npos;
        EXPECT_EQ(reconnects, 1);
        EXPECT_FALSE(Connected());
    });
}
