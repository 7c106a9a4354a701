// The transport with both sides on message threads of this process, or one side played
// by the test through its own mapping of the segment.
#include <atomic>
#include <string>

#include "QtSharedMemTransp/tests/ShmTestSupport.h"
#include <sys/stat.h>

#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgTimerEx.h"

namespace ShmTest {
namespace {

constexpr int CStateChanged = 1, CSendBuffEmpty = 2, CData = 3;

auto SmallRings(std::uint32_t size)
{
    return [size](ServerProfile& p) {
        p.m_serverToClientSize = size;
        p.m_clientToServerSize = size;
        p.m_tickPeriodMs = 5;
    };
}
auto FastTicks(ClientProfile& p) { p.m_tickPeriodMs = 5; }

bool StartsWith(const std::wstring& s, const std::wstring& prefix) { return s.rfind(prefix, 0) == 0; }

class Transp : public testing::Test
{
protected:
    // A connected pair with rings of the given size and 5 ms ticks.
    void Connect(std::uint32_t ringSize)
    {
        server.Server(SmallRings(ringSize), name);
        client.Client(FastTicks, name);
        ASSERT_TRUE(client.WaitState(Connected));
        ASSERT_TRUE(server.WaitState(Connected));
    }

    std::wstring name = UniqueName();
    Side server{"SrvThread"};
    Side client{"CliThread"};
};

// Runs on the thread after the transport made there: by the time it has fired n times,
// a transport timer started earlier with the same period has ticked at least n - 1 times.
void WaitTicks(iCore::MsgThread& thread, int periodMs, int n)
{
    std::atomic<int> fired{0};
    std::unique_ptr<iCore::MsgTimerEx> probe;
    Exec(thread, [&] {
        probe = std::make_unique<iCore::MsgTimerEx>(thread);
        probe->Start([&] { ++fired; }, periodMs, true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CDeadlineMs);
    while (fired.load() < n && std::chrono::steady_clock::now() < deadline) Exec(thread, [] {});
    Exec(thread, [&] { probe.reset(); });
    ASSERT_GE(fired.load(), n);
}

TEST_F(Transp, ServerAloneStaysInitialAndWritesNoTick)
{
    server.Server(SmallRings(64), name);
    WaitTicks(server.Thread(), 5, 10);
    EXPECT_EQ(server.State().m_state, Initial);
    EXPECT_TRUE(server.Records().empty());
    RawSegment seg(name);
    ASSERT_TRUE(seg.Attach());
    EXPECT_EQ(seg.Get(RawSegment::Magic), RawSegment::CMagic);
    EXPECT_EQ(seg.Get(RawSegment::SizeA), 64u);
    EXPECT_EQ(seg.Get(RawSegment::ServerTick), 0u);
    EXPECT_EQ(seg.Get(RawSegment::Status), 0u);
    // A client that left before the server saw it (status 2) does not wake it.
    seg.Set(RawSegment::Status, 2);
    WaitTicks(server.Thread(), 5, 5);
    EXPECT_EQ(server.State().m_state, Initial);
}

// The segment's key file lies in the user's private folder (0700, ours), never in the
// shared temporary folder where another user could place or replace it.
TEST_F(Transp, KeyFileLiesInTheUsersPrivateFolder)
{
    server.Server(SmallRings(64), name);
    const std::string key = Utils::UnicodeToUtf8(QtSharedMemTransp::SegmentKeyFile(name));
    const std::string dir = Utils::UnicodeToUtf8(Platform::GetPrivateDir());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(key.rfind(dir + "/", 0), 0u) << key;
    EXPECT_EQ(key.find('/', dir.size() + 1), std::string::npos) << key;  // no folder of the name's making
    EXPECT_TRUE(Platform::IsPrivateDir(dir, nullptr)) << dir;
    struct stat st{};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0) << key;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Names with path characters stay one file name in that folder.
    const std::string odd = Utils::UnicodeToUtf8(QtSharedMemTransp::SegmentKeyFile(L"../../etc/x y"));
    EXPECT_EQ(odd.rfind(dir + "/shm_etcxy_", 0), 0u) << odd;
}

TEST_F(Transp, ClientOnMissingSegmentReportsAttachFailureOnce)
{
    client.Client(nullptr, name);
    const StateInfo st = client.State();
    EXPECT_EQ(st.m_state, Error);
    EXPECT_TRUE(StartsWith(st.m_reason, L"unable to attach to memory, name '" + name + L"': ")) << Utils::UnicodeToUtf8(st.m_reason);
    Exec(client.Thread(), [] {});  // every event posted at creation has run by now
    ASSERT_EQ(client.Records().size(), 1u);
    EXPECT_EQ(client.Records()[0].kind, CStateChanged);
    EXPECT_EQ(client.Records()[0].state.m_state, Error);
}

TEST_F(Transp, BytesFlowBothWaysInOrder)
{
    Connect(16);
    EXPECT_EQ(client.Records()[0].state.m_reason, L"");
    // Server to client: 10 bytes, then 12 that cross the end of the 16-byte ring: they
    // come in one Data event, in order.
    server.Send("0123456789");
    ASSERT_TRUE(client.WaitBytes(10));
    server.Send("abcdefghijkl");
    ASSERT_TRUE(client.WaitBytes(22));
    std::vector<std::string> chunks;
    for (const auto& r : client.Records())
        if (r.kind == CData) chunks.push_back(r.data);
    EXPECT_EQ(chunks, (std::vector<std::string>{"0123456789", "abcdefghijkl"}));

    // Client to server: more than the ring holds (below the queue limit of 16 * 8),
    // written over several ticks.
    std::string big;
    for (int i = 0; i < 120; ++i) big += char('A' + i % 26);
    client.Send(big);
    ASSERT_TRUE(server.WaitBytes(big.size()));
    EXPECT_EQ(server.Received(), big);
}

// Leaving writes the status word; the other side follows on its next tick.
TEST_F(Transp, DestroyingOneSideDisconnectsTheOther)
{
    for (bool destroyClient : {true, false}) {
        SCOPED_TRACE(destroyClient);
        Transp::name = UniqueName();
        Side s{"Srv"}, c{"Cli"};
        s.Server(SmallRings(64), name);
        c.Client(FastTicks, name);
        ASSERT_TRUE(s.WaitState(Connected));
        Side& gone = destroyClient ? c : s;
        Side& left = destroyClient ? s : c;
        gone.Destroy();
        ASSERT_TRUE(left.WaitState(Disconnected));
        EXPECT_EQ(left.LastState().m_reason, L"Disc by header value");
    }
}

// A peer whose tick word never changes: the test plays it.
TEST_F(Transp, SilentPeerGivesDiscTimeout)
{
    {
        SCOPED_TRACE("server with a silent client");
        server.Server([](ServerProfile& p) { SmallRings(64)(p); p.m_disconnectTimeoutMs = 100; }, name);
        RawSegment seg(name);
        ASSERT_TRUE(seg.Attach());
        seg.Set(RawSegment::Status, 1);
        ASSERT_TRUE(server.WaitState(Disconnected));
        EXPECT_EQ(server.LastState().m_reason, L"Disc timeout");
        EXPECT_EQ(seg.Get(RawSegment::Status), 2u);
        EXPECT_NE(seg.Get(RawSegment::ServerTick), 0u);
    }
    {
        SCOPED_TRACE("client with a silent server");
        const std::wstring other = UniqueName();
        RawSegment seg(other);
        ASSERT_TRUE(seg.CreateLayout(64, 64));
        client.Client([](ClientProfile& p) { p.m_tickPeriodMs = 5; p.m_disconnectTimeoutMs = 100; }, other);
        ASSERT_TRUE(client.WaitState(Disconnected));
        EXPECT_EQ(client.LastState().m_reason, L"Disc timeout");
        EXPECT_EQ(seg.Get(RawSegment::Status), 2u);
    }
}

// Nobody reads the server's ring here, so the queue holds exactly what did not fit.
TEST_F(Transp, QueueLimitAcceptsEqualityAndRefusesOneByteMore)
{
    server.Server([](ServerProfile& p) { SmallRings(64)(p); p.m_sendQueueFactor = 2.0; }, name);  // limit 128
    RawSegment seg(name);
    ASSERT_TRUE(seg.Attach());
    seg.Set(RawSegment::Status, 1);
    ASSERT_TRUE(server.WaitState(Connected));

    server.Send(std::string(128, 'a'));  // 63 into the ring, 65 queued: 128 counts
    EXPECT_EQ(server.State().m_state, Connected);
    server.Send(std::string(63, 'b'));  // 65 + 63 = 128
    EXPECT_EQ(server.State().m_state, Connected);
    server.Send("c");
    EXPECT_EQ(server.State().m_state, Error);
    EXPECT_EQ(server.State().m_reason, L"send queue limit");
    EXPECT_EQ(seg.Get(RawSegment::Status), 2u);

    // A single Send above the limit fails on an empty queue too.
    const std::wstring other = UniqueName();
    Side lone{"Lone"};
    lone.Server([](ServerProfile& p) { SmallRings(64)(p); p.m_sendQueueFactor = 2.0; }, other);
    RawSegment seg2(other);
    ASSERT_TRUE(seg2.Attach());
    seg2.Set(RawSegment::Status, 1);
    ASSERT_TRUE(lone.WaitState(Connected));
    lone.Send(std::string(129, 'a'));
    EXPECT_EQ(lone.State().m_reason, L"send queue limit");
    EXPECT_EQ(seg2.Get(RawSegment::RingAWrite), 0u);  // nothing of it was written
}

// The test plays the reader, so the queue drains only when it says.
TEST_F(Transp, SeveralSendsBeforeTheQueueDrainsGiveOneSendBuffEmpty)
{
    server.Server(SmallRings(64), name);
    RawSegment seg(name);
    ASSERT_TRUE(seg.Attach());
    seg.Set(RawSegment::Status, 1);
    ASSERT_TRUE(server.WaitState(Connected));

    server.Run([](ITransp& t) {
        for (int i = 0; i < 3; ++i) t.Send(Utils::ByteArray(std::string(100, char('x' + i))));
    });
    Exec(server.Thread(), [] {});
    EXPECT_EQ(server.Count(CSendBuffEmpty), 0);  // 63 bytes in the ring, the rest queued

    // Drain the ring as the server's ticks refill it.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CDeadlineMs);
    while (got.size() < 300 && std::chrono::steady_clock::now() < deadline) {
        const std::uint32_t w = seg.Get(RawSegment::RingAWrite);
        for (std::uint32_t r = seg.Get(RawSegment::RingARead); r != w; r = (r + 1) % 64)
            got += char(seg.Bytes()[32 + r]);
        seg.Set(RawSegment::RingARead, w);
        Exec(server.Thread(), [] {});
    }
    EXPECT_EQ(got, std::string(100, 'x') + std::string(100, 'y') + std::string(100, 'z'));
    ASSERT_TRUE(server.WaitFor([](const std::vector<Record>& r) {
        for (const auto& e : r)
            if (e.kind == CSendBuffEmpty) return true;
        return false;
    }));
    // Events come in order: when the next Send's SendBuffEmpty is there, no other one of
    // the first batch can still be on its way.
    server.Send("z");
    ASSERT_TRUE(server.WaitFor([](const std::vector<Record>& r) {
        int n = 0;
        for (const auto& e : r) n += e.kind == CSendBuffEmpty;
        return n >= 2;
    }));
    EXPECT_EQ(server.Count(CSendBuffEmpty), 2);
}

TEST_F(Transp, SendAfterDisconnectGivesASecondStateChanged)
{
    Connect(64);
    client.Destroy();
    ASSERT_TRUE(server.WaitState(Disconnected));
    server.Send("late");
    ASSERT_TRUE(server.WaitState(Error));
    EXPECT_EQ(server.LastState().m_reason, L"Sending data in a wrong state 'Disconnected'");
    // Error is final: a further Send changes nothing and posts nothing.
    server.Send("later");
    Exec(server.Thread(), [] {});
    EXPECT_EQ(server.Count(CStateChanged), 3);  // Connected, Disconnected, Error
    EXPECT_EQ(server.State().m_reason, L"Sending data in a wrong state 'Disconnected'");
}

TEST_F(Transp, SecondClientIsRefusedAndLeavesTheLinkAlone)
{
    Connect(64);
    {
        Side second{"Cli2"};
        second.Client(FastTicks, name);
        EXPECT_EQ(second.State().m_state, Error);
        EXPECT_EQ(second.State().m_reason, L"segment in use");
    }
    client.Send("still there");
    ASSERT_TRUE(server.WaitBytes(11));
    server.Send("yes");
    ASSERT_TRUE(client.WaitBytes(3));
    EXPECT_EQ(server.Count(CStateChanged), 1);
    EXPECT_EQ(client.Count(CStateChanged), 1);
}

// Segments a client must refuse without writing a byte into them, before or after it
// is deleted.
TEST_F(Transp, ClientRefusesForeignSegmentsWithoutWriting)
{
    struct Case
    {
        const char* what;
        std::function<void(RawSegment&)> make;
        std::wstring reason;
    };
    const std::vector<Case> cases = {
        {"wrong magic", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::Magic, 0x12345678); }, L"wrong magic"},
        {"empty foreign segment", [](RawSegment& s) { ASSERT_TRUE(s.Create(200)); }, L"wrong magic"},
        {"too small for the header", [](RawSegment& s) { ASSERT_TRUE(s.Create(16)); }, L"corrupt segment"},
        {"rings beyond the mapping", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::SizeB, 65); }, L"corrupt segment"},
        {"sizes overflowing 32 bits", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::SizeA, 0xFFFFFFF0u); s.Set(RawSegment::SizeB, 0x20); }, L"corrupt segment"},
        {"misaligned ring B words", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::SizeA, 62); }, L"corrupt segment"},
        {"offset outside its ring", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::RingARead, 64); }, L"corrupt segment"},
        {"link already running", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::Status, 1); }, L"segment in use"},
        {"side already left", [](RawSegment& s) { ASSERT_TRUE(s.CreateLayout(64, 64)); s.Set(RawSegment::Status, 2); }, L"segment in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring n = UniqueName();
        RawSegment seg(n);
        c.make(seg);
        // Something in ring A's data area, to see that nothing changes.
        for (unsigned i = 32; i < 96 && i < unsigned(seg.Mem().size()); ++i) seg.Bytes()[i] = static_cast<unsigned char>(i * 7);
        const std::string before = seg.Snapshot();
        Side s{"Foreign"};
        s.Client(FastTicks, n);
        EXPECT_EQ(s.State().m_state, Error);
        EXPECT_EQ(s.State().m_reason, c.reason);
        s.Destroy();
        EXPECT_TRUE(seg.Snapshot() == before);
    }
}

// Offsets corrupted while connected: both sides read ring A's offsets, both give up
// without touching the segment again (the status word stays 1).
TEST_F(Transp, CorruptOffsetWhileConnectedIsAnErrorNotACrash)
{
    Connect(64);
    RawSegment seg(name);
    ASSERT_TRUE(seg.Attach());
    seg.Set(RawSegment::RingARead, 64 + 3);
    ASSERT_TRUE(server.WaitState(Error));
    ASSERT_TRUE(client.WaitState(Error));
    EXPECT_EQ(server.LastState().m_reason, L"corrupt segment");
    EXPECT_EQ(client.LastState().m_reason, L"corrupt segment");
    server.Destroy();
    client.Destroy();
    EXPECT_EQ(seg.Get(RawSegment::Status), 1u);
}

TEST_F(Transp, ServerRefusesWhatItCannotCreate)
{
    server.Server(SmallRings(64), name);  // a live server holds the name
    struct Case
    {
        const char* what;
        std::uint32_t a, b;
        std::wstring name;
        std::wstring detail;  // empty: the system's text
    };
    const std::vector<Case> cases = {
        {"name held by a live server", 64, 64, name, L""},
        {"size beyond 32 bits", 0xFFFFFFFCu, 0xFFFFFFFFu, UniqueName(),
         L"segment size 8589934627 exceeds the largest mappable size 2147483647"},
        {"size beyond an int", 0x80000000u, 0, UniqueName(),
         L"segment size 2147483688 exceeds the largest mappable size 2147483647"},
        {"misaligned ring B", 62, 64, UniqueName(), L"ring size 62 is not a multiple of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Side s{"Second"};
        s.Server([&](ServerProfile& p) { p.m_serverToClientSize = c.a; p.m_clientToServerSize = c.b; }, c.name);
        const StateInfo st = s.State();
        EXPECT_EQ(st.m_state, Error);
        EXPECT_TRUE(StartsWith(st.m_reason, L"unable to create memory, name '" + c.name + L"': "))
            << Utils::UnicodeToUtf8(st.m_reason);
        if (!c.detail.empty()) {
            EXPECT_EQ(st.m_reason.substr(st.m_reason.find(L"': ") + 3), c.detail);
        }
    }
    // The live server still takes its client.
    client.Client(FastTicks, name);
    ASSERT_TRUE(server.WaitState(Connected));
}

// A server killed with its segment left behind: the next server on the name still works.
TEST_F(Transp, SegmentOfAKilledServerDoesNotStopTheNextOne)
{
    const std::string prog = KT_SHM_ENTRY_PROG;
    const std::string narrow = Utils::UnicodeToUtf8(name);
    {
        Child child(prog, {"/entry", "SharedMemTranspTest", "1", narrow}, false,
                    testing::TempDir() + "/shm_killed_err.txt");
        // The child has made the segment once it can be attached and shows the magic.
        RawSegment probe(name);
        const std::string missing = probe.WaitServer(std::chrono::milliseconds(CDeadlineMs));
        if (!missing.empty()) FAIL() << missing << "; child's " << child.EndAndDescribe();
        probe.Mem().detach();
        child.Kill(SIGKILL);
        child.WaitKilled();
    }
    server.Server(SmallRings(64), name);
    EXPECT_EQ(server.State().m_state, Initial) << Utils::UnicodeToUtf8(server.State().m_reason);
    client.Client(FastTicks, name);
    ASSERT_TRUE(server.WaitState(Connected));
}

} // namespace
} // namespace ShmTest
