// The bridge with stand-ins for its two sides and the launcher; time is the fake clock.
#include <gtest/gtest.h>

#include <atomic>

#include "KtLogV2/KtLogRootV2.h"
#include "PluginBridge/PluginBridge.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace VdiCommon::PluginBridge;
using HalvoxControl::TranspState;

namespace {

struct Side : HalvoxControl::IHvcTransp
{
    Side(HalvoxControl::IHvcTranspEvents* ev, std::vector<std::string>& journal, std::string name)
        : ev(ev), journal(journal), name(std::move(name)) {}
    ~Side() override { journal.push_back(name + " deleted"); }
    void Send(const Utils::ByteArray& d) override { journal.push_back(name + " send " + std::to_string(d.Size())); }
    TranspState GetState() const override { return state; }
    void Disconnect(bool restart) override { journal.push_back(name + " disconnect " + (restart ? "restart" : "stay")); }
    void Abort(const std::wstring&) override {}
    HalvoxControl::IHvcTranspEvents* ev;
    std::vector<std::string>& journal;
    std::string name;
    TranspState state;
};

struct Launched : Utils::IVirtualDestroy {};

struct BridgeFixture : testing::Test
{
    void Start(const std::string& port = "5000")
    {
        PluginBridgeProf p;
        p.m_restoreDelayMs = 1000;
        p.m_createClient = [this](iCore::MsgThread& t, const KtLogV2::Log&, HalvoxControl::IHvcTranspEvents* ev) {
            thread = &t;
            auto s = std::make_unique<Side>(ev, journal, "client");
            client = s.get();
            return s;
        };
        p.m_createServer = [this, port](const KtLogV2::Log&, HalvoxControl::IHvcTranspEvents* ev) {
            auto s = std::make_unique<Side>(ev, journal, "server");
            server = s.get();
            return std::make_pair(std::unique_ptr<HalvoxControl::IHvcTransp>(std::move(s)), port);
        };
        p.m_launchClient = [this](const KtLogV2::Log&, const std::string& port) {
            journal.push_back("launch " + port);
            return std::make_unique<Launched>();
        };
        if (watch) {
            p.m_engineAlive = [this] { return alive.load(); };
            p.m_engineWatchMs = 1000;
        }
        holder = ExecPluginBridge(p);
    }
    void TearDown() override { holder.reset(); }
    // Runs fn on the bridge's thread, then lets posted work run.
    void On(const std::function<void()>& fn)
    {
        iCore::MsgThreadFnBlocked(*thread, fn);
        for (int i = 0; i < 5; ++i) iCore::MsgThreadFnBlocked(*thread, [] {});
    }
    void Report(Side* s, TranspState::Value v)
    {
        On([&] {
            s->state = TranspState(v);
            s->ev->OnStateChanged();
        });
    }
    std::vector<std::string> Take()
    {
        std::vector<std::string> j;
        On([&] { j.swap(journal); });
        return j;
    }
    // One engine life: the channel comes up, the engine connects and goes away.
    std::vector<std::string> EngineGoesAway()
    {
        Report(client, TranspState::Connected);
        Report(server, TranspState::Connected);
        Report(server, TranspState::Disconnected);
        return Take();
    }

    iCoreTest::FakeClock clock{50000};
    bool watch = false;
    std::atomic<bool> alive{true};
    iCore::MsgThread* thread = nullptr;
    std::unique_ptr<Utils::IVirtualDestroy> holder;
    std::vector<std::string> journal;
    Side* client = nullptr;
    Side* server = nullptr;
};

using J = std::vector<std::string>;

} // namespace

TEST_F(BridgeFixture, ThreeRestartsThenDownAndTheAllowanceComesBack)
{
    Start();
    const J restart = {"launch 5000", "server deleted", "client disconnect restart"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(EngineGoesAway(), restart) << i;
    EXPECT_EQ(EngineGoesAway(), (J{"launch 5000", "server deleted", "client disconnect stay"}));
    // The restore armed at the first restart gives the allowance back.
    clock.Advance(1000);
    // Until the restore has run, an engine life ends with "stay"; then with a restart.
    ASSERT_TRUE(iCoreTest::WaitUntil([&] {
        J j = EngineGoesAway();
        return j == restart;
    }, 10000));
}

TEST_F(BridgeFixture, ChannelDroppingEndsTheEngineSideAndKeepsTheAllowance)
{
    Start();
    Report(client, TranspState::Connected);
    Report(server, TranspState::Connected);
    Report(client, TranspState::Disconnected);
    EXPECT_EQ(Take(), (J{"launch 5000", "server deleted"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(EngineGoesAway(), (J{"launch 5000", "server deleted", "client disconnect restart"})) << i;
}

TEST_F(BridgeFixture, AServerThatDoesNotListenStartsNoEngine)
{
    Start("-1");
    Report(client, TranspState::Connected);
    Report(server, TranspState::FatalError);
    EXPECT_EQ(Take(), (J{"server deleted", "client disconnect restart"}));
}

TEST_F(BridgeFixture, ChunksGoToTheOtherSideOrAreDroppedWithoutOne)
{
    Start();
    On([&] { client->ev->OnRecvData(Utils::ByteArray(std::string("early"))); });  // no server side: dropped
    Report(client, TranspState::Connected);
    On([&] {
        client->ev->OnRecvData(Utils::ByteArray(std::string("to engine")));
        server->ev->OnRecvData(Utils::ByteArray(std::string("to desk")));
    });
    EXPECT_EQ(Take(), (J{"launch 5000", "server send 9", "client send 7"}));
}

// An engine that ends before its connection is taken (it crashed at its start, or its
// connection was refused) sends no end of its own: the bridge's watch counts it as gone,
// once; a connected engine's end comes through its connection.
TEST_F(BridgeFixture, AnEngineThatEndsBeforeItsConnectionCountsAsGoneOnce)
{
    watch = true;
    Start();
    Report(client, TranspState::Connected);
    clock.Advance(1000);
    EXPECT_EQ(Take(), (J{"launch 5000"}));  // still running: nothing
    alive = false;
    clock.Advance(1000);
    const J restart = {"server deleted", "client disconnect restart"};
    J seen;
    ASSERT_TRUE(iCoreTest::WaitUntil([&] {
        for (auto& e : Take()) seen.push_back(e);
        return seen.size() >= restart.size();
    }, 10000));
    EXPECT_EQ(seen, restart);
    // The next engine connects; its process's end is not asked about any more, and the
    // end of its connection counts once.
    alive = true;
    Report(client, TranspState::Connected);
    Report(server, TranspState::Connected);
    alive = false;
    clock.Advance(3000);
    On([&] {
        // Two reports of one end, before the bridge has let the side go.
        for (auto v : {TranspState::Disconnected, TranspState::FatalError}) {
            server->state = TranspState(v);
            server->ev->OnStateChanged();
        }
    });
    EXPECT_EQ(Take(), (J{"launch 5000", "server deleted", "client disconnect restart"}));
}
