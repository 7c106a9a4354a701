#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "KtLogV2/tests/LogTestRoot.h"
#include "SessTranspLayer/StlConnectionImpl.h"
#include "StlTestSupport.h"
#include "iCore/tests/TestSupport.h"
#include "iCore/tests/TimerTestSupport.h"
#include "TestSupport/ThreadWait.h"

using namespace SessTranspLayer;
using namespace StlTest;
using iCoreTest::Exec;

namespace {

Utils::ByteArray Text(const std::string& s) { return Utils::ByteArray(s.data(), unsigned(s.size())); }

// A client and a server on one message thread over an in-memory channel that cuts and
// merges chunks at random; time is the fake clock of the timer thread.
class StlConnTest : public testing::Test
{
protected:
    void Make(unsigned cliMax = 5000, unsigned srvMax = 5000, bool cliUp = true, bool linked = true)
    {
        Exec(m_thread, [&] {
            cliEnd = std::make_unique<MemEnd>(m_thread, 11);
            srvEnd = std::make_unique<MemEnd>(m_thread, 12);
            cliEnd->m_connected = cliUp;
            if (linked) MemEnd::Link(*cliEnd, *srvEnd);
            StlConnectionEnv ce{1, cliMax, 8000, 12000}, se{0, srvMax, 8000, 12000};
            srv = std::make_unique<StlConnection>(se, m_log.R(), srvOwner, *srvEnd);
            cli = std::make_unique<StlConnection>(ce, m_log.R(), cliOwner, *cliEnd);
        });
        Settle();
    }
    void TearDown() override
    {
        Exec(m_thread, [&] {
            cli.reset();
            srv.reset();
        });
    }
    // Runs every chain of posted work on the thread to its end.
    void Settle()
    {
        for (int i = 0; i < 40; ++i) Exec(m_thread, [] {});
    }
    // Moves the clock and waits until the thread saw pred come true.
    void Advance(int ms, const std::function<bool()>& pred)
    {
        m_clock.Advance(ms);
        ASSERT_TRUE(::TestSupport::WaitOnThread(m_thread, pred, std::chrono::milliseconds(10000)));
        Settle();
    }
    template<class F>
    auto On(F f)
    {
        std::optional<decltype(f())> r;
        Exec(m_thread, [&] { r.emplace(f()); });
        return *r;
    }
    std::vector<std::string> Ev(Owner& o) { return On([&] { return o.events; }); }
    size_t Sent(MemEnd& e) { return On([&] { return e.sent.size(); }); }
    StlPacket Last(MemEnd& e) { return On([&] { return e.sent.back(); }); }
    bool HasLine(const std::string& text)
    {
        return On([&] {
            for (const auto& l : m_log.Lines())
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // A packet as the server would send it next, with changes.
    Utils::ByteArray Forge(MemEnd& from, StlCmd::Value cmd, int numDelta = 0, uint64_t src = 0, uint32_t sess = 0)
    {
        StlPacket last = Last(from);
        StlPacket p(src ? src : last.m_srcId, sess ? sess : last.m_sessionId, uint16_t(last.m_packetNum + 1 + numDelta),
                    cmd);
        return StlPacketSerializer::Serialize(p);
    }

    iCoreTest::FakeClock m_clock{100000};
    KtLogV2::TestSupport::CapturingRoot m_log;
    iCore::MsgThread m_thread{"Stl"};
    Owner cliOwner, srvOwner;
    std::unique_ptr<MemEnd> cliEnd, srvEnd;
    std::unique_ptr<StlConnection> cli, srv;
};

using Events = std::vector<std::string>;

} // namespace

TEST_F(StlConnTest, HandshakeThenMessagesKeepTheirBoundariesBothWays)
{
    Make(64, 100);
    EXPECT_EQ(Ev(cliOwner), Events{"conn"});
    EXPECT_EQ(Ev(srvOwner), Events{"conn"});
    StlPacket connect = On([&] { return cliEnd->sent.at(0); });
    StlPacket connected = On([&] { return srvEnd->sent.at(0); });
    EXPECT_EQ(connect.m_cmd, StlCmd::cmdConnect);
    EXPECT_EQ(connect.m_packetNum, 0);
    EXPECT_NE(connect.m_sessionId, 0u);
    EXPECT_EQ(connected.m_cmd, StlCmd::cmdConnected);
    EXPECT_EQ(connected.m_packetNum, 0);
    EXPECT_EQ(connected.m_sessionId, connect.m_sessionId);
    EXPECT_NE(connected.m_srcId, connect.m_srcId);

    std::mt19937 rnd(3);
    std::vector<std::string> up, down;
    for (int i = 0; i < 60; ++i) {
        up.emplace_back(1 + rnd() % 3000, char('a' + i % 26));
        down.emplace_back(1 + rnd() % 3000, char('A' + i % 26));
    }
    Exec(m_thread, [&] {
        for (int i = 0; i < 60; ++i) {
            cli->SendData(Text(up[i]));
            srv->SendData(Text(down[i]));
        }
    });
    Settle();
    EXPECT_EQ(On([&] { return srvOwner.data; }), up);
    EXPECT_EQ(On([&] { return cliOwner.data; }), down);
    for (unsigned w : On([&] { return cliEnd->writes; })) EXPECT_LE(w, 64u);
    for (unsigned w : On([&] { return srvEnd->writes; })) EXPECT_LE(w, 100u);
    EXPECT_TRUE(On([&] { return cli->IsConnected() && srv->IsConnected(); }));
    StlStatistics s = On([&] { return cli->GetStatistics(); });
    EXPECT_EQ(s.m_sessions, 1u);
    EXPECT_EQ(s.m_maxPacketSize, 64u);
    EXPECT_EQ(s.m_tx.Count(), 61u);  // connect + 60 data, each counted once
}

TEST_F(StlConnTest, LargePacketLeavesInMaximumSizedPiecesAndCountsOnce)
{
    Make(40);
    const auto before = On([&] { return cli->GetStatistics(); });
    const size_t w0 = On([&] { return cliEnd->writes.size(); });
    Exec(m_thread, [&] { cli->SendData(Text(std::string(68, 'z'))); });  // 100-byte packet
    Settle();
    auto writes = On([&] { return cliEnd->writes; });
    EXPECT_EQ(std::vector<unsigned>(writes.begin() + ptrdiff_t(w0), writes.end()), (std::vector<unsigned>{40, 40, 20}));
    const auto after = On([&] { return cli->GetStatistics(); });
    EXPECT_EQ(after.m_tx.Count(), before.m_tx.Count() + 1);
    EXPECT_EQ(after.m_tx.Sum(), before.m_tx.Sum() + 100);
    EXPECT_EQ(On([&] { return srvOwner.data.back(); }), std::string(68, 'z'));
}

TEST_F(StlConnTest, PingsKeepTheSessionAndTheirLossRestartsIt)
{
    Make();
    const uint32_t firstSession = Last(*cliEnd).m_sessionId;
    for (int i = 1; i <= 3; ++i) {
        Advance(12000, [&] { return srvEnd->sent.size() == size_t(1 + i); });
        StlPacket ping = Last(*cliEnd), pong = Last(*srvEnd);
        EXPECT_EQ(ping.m_cmd, StlCmd::cmdPing);
        EXPECT_EQ(ping.m_packetNum, i);
        EXPECT_EQ(pong.m_cmd, StlCmd::cmdPong);
    }
    EXPECT_EQ(Ev(cliOwner), Events{"conn"});
    // The client's packets get lost from now on: the ping goes unanswered.
    Exec(m_thread, [&] { cliEnd->m_drop = true; });
    Advance(12000, [&] { return cliEnd->sent.back().m_packetNum == 4; });
    Advance(8000, [&] { return cliOwner.events.size() == 2 && srvOwner.events.size() == 2; });
    EXPECT_EQ(Ev(cliOwner), (Events{"conn", "disc:dcRspTimeout"}));
    // 20000 ms after the last ping the server's watchdog closed its session.
    EXPECT_EQ(Ev(srvOwner), (Events{"conn", "disc:dcRspTimeout"}));
    EXPECT_TRUE(HasLine("RxPing timeout"));
    StlPacket restart = Last(*cliEnd);
    EXPECT_EQ(restart.m_cmd, StlCmd::cmdConnect);
    EXPECT_EQ(restart.m_packetNum, 0);
    EXPECT_NE(restart.m_sessionId, firstSession);
    // The channel heals: the next retry is accepted from the server's initial state.
    Exec(m_thread, [&] { cliEnd->m_drop = false; });
    Advance(8000, [&] { return cliOwner.events.size() == 3 && srvOwner.events.size() == 3; });
    EXPECT_EQ(Ev(cliOwner).back(), "conn");
    EXPECT_EQ(Ev(srvOwner).back(), "conn");
}

TEST_F(StlConnTest, UnansweredConnectIsRepeatedWithRisingNumbersInOneSession)
{
    Make();
    Exec(m_thread, [&] {
        cli.reset();
        cliEnd->m_drop = true;
        cliEnd->sent.clear();
        cli = std::make_unique<StlConnection>(StlConnectionEnv{1, 5000, 8000, 12000}, m_log.R(), cliOwner, *cliEnd);
    });
    Settle();
    for (int n = 1; n <= 3; ++n) Advance(8000, [&] { return cliEnd->sent.size() == size_t(n + 1); });
    auto sent = On([&] { return cliEnd->sent; });
    for (int n = 0; n <= 3; ++n) {
        EXPECT_EQ(sent[n].m_cmd, StlCmd::cmdConnect);
        EXPECT_EQ(sent[n].m_packetNum, n);
        EXPECT_EQ(sent[n].m_sessionId, sent[0].m_sessionId);
    }
    EXPECT_TRUE(HasLine("Connection timeout. Try connect again."));
    EXPECT_EQ(On([&] { return cli->StateName(); }), "stWaitConnected");
    // The fifth connect (number 4) gets through: the server expects 5 next, which is
    // the number of the client's first ping.
    Exec(m_thread, [&] { cliEnd->m_drop = false; });
    Advance(8000, [&] { return cli->IsConnected(); });
    Advance(12000, [&] { return srvEnd->sent.back().m_cmd == StlCmd::cmdPong; });
    EXPECT_EQ(On([&] { return cliEnd->sent.back().m_packetNum; }), 5);
    EXPECT_TRUE(On([&] { return cli->IsConnected() && srv->IsConnected(); }));
}

TEST_F(StlConnTest, DisconnectFromEitherSide)
{
    Make();
    // The client ends; data after that is refused with a warning.
    Exec(m_thread, [&] {
        cli->Disconnect();
        cli->SendData(Text("late"));
    });
    Settle();
    EXPECT_TRUE(HasLine("User try Send data in state stWaitDisc. Ignore."));
    EXPECT_EQ(Ev(cliOwner), (Events{"conn", "disc:dcDiscByUser"}));
    EXPECT_EQ(Ev(srvOwner), (Events{"conn", "disc:dcDiscRemote"}));
    EXPECT_EQ(On([&] { return cli->StateName(); }), "stInitialCli");
    const uint32_t old = Last(*cliEnd).m_sessionId;
    // A new session on request, with a new id; then the server ends it.
    Exec(m_thread, [&] { cli->Connect(); });
    Settle();
    EXPECT_NE(Last(*cliEnd).m_sessionId, old);
    Exec(m_thread, [&] { srv->Disconnect(); });
    Settle();
    EXPECT_EQ(Ev(cliOwner).back(), "disc:dcDiscRemote");
    EXPECT_EQ(Ev(srvOwner).back(), "disc:dcDiscByUser");
    EXPECT_EQ(On([&] { return srv->StateName(); }), "stInitialSrv");
    // An unanswered disconnect times out and the client starts over by itself.
    Exec(m_thread, [&] { cli->Connect(); });
    Settle();
    Exec(m_thread, [&] {
        cliEnd->m_drop = true;
        cli->Disconnect();
    });
    Settle();
    Advance(8000, [&] { return cliOwner.events.back() == "disc:dcRspTimeout"; });
    EXPECT_EQ(Last(*cliEnd).m_cmd, StlCmd::cmdConnect);
    EXPECT_EQ(Last(*cliEnd).m_packetNum, 0);
}

TEST_F(StlConnTest, HeaderFaultsAtTheClient)
{
    struct Case { const char* name; int numDelta; bool foreignSrc; bool stale; const char* line; bool restarts; };
    const Case cases[] = {
        {"wrong number", 1, false, false, "Wrong packet num", true},
        {"repeated number", -1, false, false, "Wrong packet num", true},
        {"foreign source", 0, true, false, "Unexpected source id", true},
        {"stale session", 0, false, true, "Unexpected session id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const uint32_t sess = Last(*cliEnd).m_sessionId;
        auto bad = Forge(*srvEnd, StlCmd::cmdData, c.numDelta, c.foreignSrc ? 0x1234 : 0, c.stale ? sess + 1 : 0);
        Exec(m_thread, [&] {
            cliEnd->m_drop = true;  // the server must not hear of the restart here
            cliEnd->Inject(bad);
        });
        Settle();
        EXPECT_TRUE(HasLine(c.line));
        if (c.restarts) {
            EXPECT_EQ(Ev(cliOwner).back(), "disc:dcWrongHeader");
            EXPECT_EQ(Last(*cliEnd).m_cmd, StlCmd::cmdConnect);
            EXPECT_NE(Last(*cliEnd).m_sessionId, sess);
        } else {
            EXPECT_EQ(Ev(cliOwner), Events{"conn"});
            EXPECT_TRUE(On([&] { return cli->IsConnected(); }));
        }
        TearDown();
        cliOwner = {};
        srvOwner = {};
        Exec(m_thread, [&] { m_log.Clear(); });
    }
}

// Frames that lose bytes of the stream end the session at that frame, each with a
// Warning line that says what was wrong, and the peer is told by cmdDisc before the next
// session's connect (a wrong number keeps its header cause).
TEST_F(StlConnTest, BrokenFramesAreNamedAndEndTheSessionAtOnce)
{
    auto bytes = [](const Utils::ByteArray& b) { return std::vector<uint8_t>(b.Data(), b.Data() + b.Size()); };
    struct Case { const char* name; const char* line; const char* cause; };
    const Case cases[] = {
        {"bad data CRC", "Broken frame: data CRC differs from the header's (Cmd:cmdData", "disc:dcBrokenFrame"},
        {"oversized header", "Broken frame: declared data size above the limit of 16777216", "disc:dcBrokenFrame"},
        {"truncated packet", "Broken frame: data cut after 40 of 100 bytes by the next packet", "disc:dcBrokenFrame"},
        {"big packet truncated", "Broken frame: data cut after 1000 of 100000 bytes by the next packet",
         "disc:dcBrokenFrame"},
        {"out-of-order number", "Broken frame: packet number", "disc:dcWrongHeader"},
        // Bytes under a damaged header are no frame: skipped up to the next packet.
        {"damaged header", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const StlPacket last = Last(*srvEnd);
        const uint16_t num = uint16_t(last.m_packetNum + 1);
        auto packet = [&](uint16_t n, StlCmd::Value cmd, unsigned size) {
            return bytes(StlPacketSerializer::Serialize(
                StlPacket(last.m_srcId, last.m_sessionId, n, cmd,
                          size ? Utils::ByteArray(std::string(size, 'x')) : Utils::ByteArray())));
        };
        std::vector<uint8_t> bad;
        const std::string name = c.name;
        if (name == "bad data CRC") {
            bad = packet(num, StlCmd::cmdData, 50);
            bad.back() ^= 1;
        } else if (name == "oversized header") {
            bad = packet(num, StlCmd::cmdData, 0);
            const uint32_t size = (16u << 20) + 1;
            for (int i = 0; i < 4; ++i) bad[20 + i] = uint8_t(size >> (24 - 8 * i));
            const uint32_t crc = StlCrc32(bad.data(), 28);
            for (int i = 0; i < 4; ++i) bad[28 + i] = uint8_t(crc >> (24 - 8 * i));
        } else if (name == "truncated packet" || name == "big packet truncated") {
            const unsigned size = name == "truncated packet" ? 100 : 100000;
            const unsigned cut = name == "truncated packet" ? 40 : 1000;
            bad = packet(num, StlCmd::cmdData, size);
            bad.resize(CStlHeaderSize + cut);
            if (size > 65536) {
                // The big packet's start comes alone, as a long packet's first chunk does.
                Exec(m_thread, [&] { cliEnd->Inject(Utils::ByteArray(bad.data(), unsigned(bad.size()))); });
                Settle();
                bad.clear();
            }
            const auto next = packet(uint16_t(num + 1), StlCmd::cmdData, 10);
            bad.insert(bad.end(), next.begin(), next.end());
        } else if (name == "damaged header") {
            bad = packet(num, StlCmd::cmdData, 10);
            bad[25] ^= 1;
            const auto next = packet(num, StlCmd::cmdData, 10);
            bad.insert(bad.end(), next.begin(), next.end());
        } else {
            bad = packet(uint16_t(num + 3), StlCmd::cmdData, 10);
        }
        Exec(m_thread, [&] {
            cliEnd->m_drop = true;  // the server must not hear of the restart here
            cliEnd->Inject(Utils::ByteArray(bad.data(), unsigned(bad.size())));
        });
        Settle();
        if (!c.line) {
            EXPECT_FALSE(HasLine("Broken frame"));
            EXPECT_EQ(Ev(cliOwner), (Events{"conn", "data:10"}));
            EXPECT_TRUE(On([&] { return cli->IsConnected(); }));
            TearDown();
            cliOwner = {};
            continue;
        }
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_EQ(Ev(cliOwner), (Events{"conn", c.cause}));
        const auto sent = On([&] { return cliEnd->sent; });
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2].m_cmd, StlCmd::cmdDisc);
        EXPECT_EQ(sent[sent.size() - 2].m_sessionId, last.m_sessionId);
        EXPECT_EQ(sent.back().m_cmd, StlCmd::cmdConnect);
        EXPECT_NE(sent.back().m_sessionId, last.m_sessionId);
        TearDown();
        cliOwner = {};
        srvOwner = {};
        Exec(m_thread, [&] { m_log.Clear(); });
    }
}

// A peer that sends nothing but broken frames gets ten lines a minute; the count of the
// others comes with the next minute's first line.
TEST_F(StlConnTest, BrokenFrameLinesAreRateLimited)
{
    Make(5000, 5000, true, false);  // the server alone, without a session
    std::vector<uint8_t> bad;
    const Utils::ByteArray b = StlPacketSerializer::Serialize(StlPacket(5, 6, 0, StlCmd::cmdData, Text("payload")));
    bad.assign(b.Data(), b.Data() + b.Size());
    bad.back() ^= 1;
    auto count = [&] {
        return On([&] {
            size_t n = 0;
            for (const auto& l : m_log.Lines()) n += l.find("Broken frame: data CRC") != std::string::npos;
            return n;
        });
    };
    for (int i = 0; i < 12; ++i) Exec(m_thread, [&] { srvEnd->Inject(Utils::ByteArray(bad.data(), unsigned(bad.size()))); });
    Settle();
    EXPECT_EQ(count(), 10u);
    EXPECT_FALSE(HasLine("not logged"));
    Advance(60000, [] { return true; });
    Exec(m_thread, [&] { srvEnd->Inject(Utils::ByteArray(bad.data(), unsigned(bad.size()))); });
    Settle();
    EXPECT_EQ(count(), 11u);
    EXPECT_TRUE(HasLine("2 broken frames were not logged in the last"));
}

TEST_F(StlConnTest, HeaderFaultsAtTheServer)
{
    Make();
    // A foreign session's connect closes the server's session; the client's next
    // connect is then taken up afresh.
    auto foreign = Forge(*cliEnd, StlCmd::cmdConnect, 0, 0, 4242);
    Exec(m_thread, [&] { srvEnd->Inject(foreign); });
    Settle();
    EXPECT_EQ(Ev(srvOwner), (Events{"conn", "disc:dcWrongHeader"}));
    EXPECT_EQ(On([&] { return srv->StateName(); }), "stInitialSrv");
    // Packets other than a connect are dropped silently in stInitialSrv.
    Exec(m_thread, [&] { m_log.Clear(); });
    auto ping = Forge(*cliEnd, StlCmd::cmdPing);
    Exec(m_thread, [&] { srvEnd->Inject(ping); });
    Settle();
    EXPECT_EQ(On([&] {
                  size_t n = 0;
                  for (const auto& l : m_log.Lines()) n += l.rfind("packet|", 0) != 0;  // all but "Rx:"
                  return n;
              }),
              0u);
    // A connect with source id 0 counts a session and closes it.
    const auto sessions = On([&] { return srv->GetStatistics().m_sessions; });
    StlPacket zero(0, 99, 0, StlCmd::cmdConnect);
    Exec(m_thread, [&] { srvEnd->Inject(StlPacketSerializer::Serialize(zero)); });
    Settle();
    EXPECT_EQ(On([&] { return srv->GetStatistics().m_sessions; }), sessions + 1);
    EXPECT_EQ(Ev(srvOwner).back(), "disc:dcWrongHeader");
    EXPECT_EQ(On([&] { return srv->StateName(); }), "stInitialSrv");
}

TEST_F(StlConnTest, ClientRefusesABadHandshake)
{
    Make(5000, 5000, true, false);  // nobody answers but the test
    const StlPacket connect = Last(*cliEnd);
    struct Case { const char* name; uint16_t num; uint32_t sess; uint64_t src; };
    const Case cases[] = {{"number 1", 1, connect.m_sessionId, 77},
                          {"session 0", 0, 0, 77},
                          {"source 0", 0, connect.m_sessionId, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StlPacket current = Last(*cliEnd);
        StlPacket p(c.src, c.sess ? current.m_sessionId : 0, c.num, StlCmd::cmdConnected);
        Exec(m_thread, [&] { cliEnd->Inject(StlPacketSerializer::Serialize(p)); });
        Settle();
        EXPECT_EQ(Ev(cliOwner).back(), "disc:dcWrongHeader");
        EXPECT_EQ(Last(*cliEnd).m_cmd, StlCmd::cmdConnect);
        EXPECT_NE(Last(*cliEnd).m_sessionId, current.m_sessionId);
    }
    // Anything but cmdConnected is not an answer: warned and waited on.
    StlPacket ping(5, Last(*cliEnd).m_sessionId, 0, StlCmd::cmdPing);
    Exec(m_thread, [&] { cliEnd->Inject(StlPacketSerializer::Serialize(ping)); });
    Settle();
    EXPECT_TRUE(HasLine("Wrong type of initial packet cmdPing"));
    EXPECT_EQ(On([&] { return cli->StateName(); }), "stWaitConnected");
    // A correct answer is accepted, whatever id the server returns.
    StlPacket ok(5, 31337, 0, StlCmd::cmdConnected);
    Exec(m_thread, [&] { cliEnd->Inject(StlPacketSerializer::Serialize(ok)); });
    Settle();
    EXPECT_TRUE(On([&] { return cli->IsConnected(); }));
    EXPECT_EQ(Ev(cliOwner).back(), "conn");
}

TEST_F(StlConnTest, PacketsOfOneChunkAreTakenAtOnceUntilTheSessionCloses)
{
    Make();
    // Two data packets in one chunk reach the owner within that chunk.
    size_t got = 0;
    Exec(m_thread, [&] {
        srv->SendData(Text("one"));
        srv->SendData(Text("two"));
        cliEnd->DeliverWhole();
        got = cliOwner.data.size();
    });
    EXPECT_EQ(got, 2u);
    Settle();
    // A disconnect followed by data in one chunk: the data belonged to the closed
    // session and is not delivered.
    auto disc = Forge(*srvEnd, StlCmd::cmdDisc);
    StlPacket last = Last(*srvEnd);
    StlPacket data(last.m_srcId, last.m_sessionId, uint16_t(last.m_packetNum + 2), StlCmd::cmdData, Text("x"));
    Utils::ByteArray both = disc;
    both.Append(StlPacketSerializer::Serialize(data));
    Exec(m_thread, [&] {
        cliEnd->m_drop = true;
        cliEnd->Inject(both);
        cliEnd->DeliverWhole();
    });
    Settle();
    EXPECT_EQ(Ev(cliOwner), (Events{"conn", "data:3", "data:3", "disc:dcDiscRemote"}));
}

TEST_F(StlConnTest, PacketNumbersWrapWithoutEffect)
{
    // The session starts 1000 numbers before the wrap; 4000 packets cross it.
    const uint16_t first = uint16_t(65536 - 1000);
    SetFirstPacketNumberForTest(first);
    Make();
    SetFirstPacketNumberForTest(0);
    ASSERT_EQ(On([&] { return cliEnd->sent.at(0).m_packetNum; }), first);
    for (int batch = 0; batch < 2; ++batch) {
        Exec(m_thread, [&] {
            for (int i = 0; i < 2000; ++i) cli->SendData(Text("n"));
        });
        Settle();
    }
    EXPECT_EQ(On([&] { return srvOwner.data.size(); }), 4000u);
    EXPECT_EQ(On([&] { return cliEnd->sent.back().m_packetNum; }), uint16_t(first + 4000));
    Advance(12000, [&] { return srvEnd->sent.back().m_cmd == StlCmd::cmdPong; });
    for (Owner* o : {&srvOwner, &cliOwner})
        for (const auto& e : Ev(*o)) EXPECT_EQ(e.find("disc"), std::string::npos) << e;
}

TEST_F(StlConnTest, TransportDownUpAndError)
{
    Make(5000, 5000, false);
    EXPECT_EQ(Sent(*cliEnd), 0u);
    EXPECT_EQ(On([&] { return cli->StateName(); }), "stWaitTranspCli");
    Exec(m_thread, [&] {
        cliEnd->m_connected = true;
        cliEnd->User()->OnTransportConnected();
    });
    Settle();
    EXPECT_EQ(Sent(*cliEnd), 1u);
    EXPECT_EQ(Last(*cliEnd).m_packetNum, 0);
    EXPECT_TRUE(On([&] { return cli->IsConnected(); }));
    // A transport error closes the session and waits for the transport.
    Exec(m_thread, [&] { cliEnd->User()->OnTransportError(L"gone"); });
    Settle();
    EXPECT_EQ(Ev(cliOwner).back(), "disc:dcTranspErr");
    EXPECT_EQ(On([&] { return cli->StateName(); }), "stWaitTranspCli");
    // Also without a session the owner hears of the error.
    Exec(m_thread, [&] { cliEnd->User()->OnTransportError(L"still gone"); });
    Settle();
    EXPECT_EQ(Ev(cliOwner).back(), "disc:dcTranspErr");
    const size_t before = Sent(*cliEnd);
    Exec(m_thread, [&] { cliEnd->User()->OnTransportConnected(); });
    Settle();
    EXPECT_EQ(Sent(*cliEnd), before + 1);
    // The server still held the old session: it closes it on the foreign connect, and
    // the client's repeat is accepted.
    EXPECT_EQ(Ev(srvOwner).back(), "disc:dcWrongHeader");
    Advance(8000, [&] { return cli->IsConnected(); });
}

TEST_F(StlConnTest, ConnectWhileConnectedIsANoTransitionWarning)
{
    Make();
    // Transport up at construction and reported again: one cmdConnect only.
    EXPECT_EQ(On([&] { return std::count_if(cliEnd->sent.begin(), cliEnd->sent.end(),
                                            [](const StlPacket& p) { return p.m_cmd == StlCmd::cmdConnect; }); }),
              1);
    Exec(m_thread, [&] { cli->Connect(); });
    EXPECT_TRUE(HasLine("FsmWarning|R.StlClient|No transition for EvConnectCmd in state stConnected"));
    EXPECT_TRUE(On([&] { return cli->IsConnected(); }));
}

TEST(StlIds, NeverZeroAndDistinctFromOneGenerator)
{
    SetRandomSeedForTest(1);
    std::set<uint64_t> src;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_NE(NextSessionId(), 0u);
        src.insert(NextSrcId());
    }
    EXPECT_EQ(src.size(), 1000u);
    // The same seed gives the same sequence (tests rely on it).
    SetRandomSeedForTest(42);
    const uint32_t a = NextSessionId();
    SetRandomSeedForTest(42);
    EXPECT_EQ(NextSessionId(), a);
}
