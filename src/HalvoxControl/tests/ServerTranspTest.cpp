#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <vector>

#include "HalvoxControl/HvcServerTransp.h"
#include "HvProtocol/HvStream.h"
#include "KtNet/NetThread.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/Loopback.h"
#include "TestSupport/OtherUser.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/TestSupport.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace HalvoxControl;
using iCoreTest::Exec;

namespace {

int Connect(int port)
{
    const int fd = TestSupport::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    return fd;
}

// One control packet of the stream (header and payload).
std::string Packet(const std::string& payload)
{
    HvProtocol::PackHeader h;
    h.isRequest = 1;
    h.ver = 1;
    Utils::ByteArray head = HvProtocol::SerializeStreamHeader(h, unsigned(payload.size()));
    return std::string(reinterpret_cast<const char*>(head.Data()), head.Size()) + payload;
}

// Whether the peer closed fd within a few seconds (recv gives 0).
bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char b;
    return ::recv(fd, &b, 1, 0) == 0;
}

// This process as the engine.
PeerCheck::EngineFn Self()
{
    return [h = Linux::ProcessHandle::Open(::getpid())] { return h; };
}

// The numbers of the summary lines "connections refused in the last ...: <a> closed or
// not found, <b> of other users, <c> not on loopback, <d> not of the engine, <e>
// surplus", summed.
struct Refusals
{
    unsigned gone = 0, otherUsers = 0, notLoopback = 0, notEngine = 0, surplus = 0, lines = 0;
};
Refusals SumRefusals(const std::vector<std::string>& lines)
{
    static const std::regex re(
        R"(connections refused in the last [0-9.]+ s: (\d+) closed or not found, (\d+) of other users, (\d+) not on loopback, (\d+) not of the engine, (\d+) surplus)");
    Refusals r;
    for (const auto& l : lines) {
        std::smatch m;
        if (!std::regex_search(l, m, re)) continue;
        r.gone += unsigned(std::stoul(m[1]));
        r.otherUsers += unsigned(std::stoul(m[2]));
        r.notLoopback += unsigned(std::stoul(m[3]));
        r.notEngine += unsigned(std::stoul(m[4]));
        r.surplus += unsigned(std::stoul(m[5]));
        ++r.lines;
    }
    return r;
}

// Holds the process's network thread until released: connections wait in the listen
// queue meanwhile, whatever their peers do.
class NetThreadHold
{
public:
    NetThreadHold()
    {
        boost::asio::post(KtNet::NetThread::Instance()->GetIoService(), [s = m_state] {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->held = true;
            s->cv.notify_all();
            s->cv.wait(lock, [&] { return s->released; });
        });
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return m_state->held; });
    }
    ~NetThreadHold() { Release(); }
    NetThreadHold(const NetThreadHold&) = delete;
    NetThreadHold& operator=(const NetThreadHold&) = delete;
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->cv.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool held = false, released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

size_t CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

struct Sink : IHvcTranspEvents
{
    void OnStateChanged() override { ++changes; }
    void OnRecvData(const Utils::ByteArray& d) override { got.append(reinterpret_cast<const char*>(d.Data()), d.Size()); }
    int changes = 0;
    std::string got;
};

struct ServerFixture : testing::Test
{
    template<class F>
    auto On(F f)
    {
        std::optional<decltype(f())> r;
        Exec(thread, [&] { r.emplace(f()); });
        return *r;
    }
    bool Wait(const std::function<bool()>& pred)
    {
        return iCoreTest::WaitUntil([&] { return On(pred); }, 10000);
    }
    bool HasLine(const std::string& t)
    {
        return On([&] {
            for (const auto& l : log.Lines())
                if (l.find(t) != std::string::npos) return true;
            return false;
        });
    }
    void TearDown() override { Exec(thread, [&] { server.reset(); }); }

    KtLogV2::TestSupport::CapturingRoot log;
    iCore::MsgThread thread{"SrvTransp"};
    Sink sink;
    std::unique_ptr<IHvcTransp> server;
};

} // namespace

TEST_F(ServerFixture, OneEngineConnectionAtATimeAndTheInBandDisconnect)
{
    KtNet::HostAddr addr;
    Exec(thread, [&] {
        server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, PeerCheck::EngineAdmission(Self()));
        server->Send(Utils::ByteArray(std::string("early")));
    });
    ASSERT_GT(addr.Port(), 0);
    EXPECT_EQ(addr.Host(), "127.0.0.1");
    EXPECT_TRUE(HasLine("send data is ignored because socket is null"));
    const int a = Connect(addr.Port());
    ASSERT_TRUE(Wait([&] { return server->GetState().Is(TranspState::Connected); }));
    const int b = Connect(addr.Port());
    EXPECT_TRUE(ClosedByPeer(b));  // the second is closed while the first works
    const std::string p = Packet("payload");
    ASSERT_EQ(::send(a, p.data(), p.size(), 0), ssize_t(p.size()));
    ASSERT_TRUE(Wait([&] { return sink.got == p; }));
    Exec(thread, [&] { server->Send(Utils::ByteArray(p)); });
    std::string back(p.size(), 0);
    ASSERT_EQ(::recv(a, back.data(), back.size(), MSG_WAITALL), ssize_t(p.size()));
    EXPECT_EQ(back, p);
    // The engine's in-band disconnect ends the connection: Disconnected, empty reason.
    ASSERT_EQ(::send(a, "TcpTranspCmd Disc", 17, 0), 17);
    ASSERT_TRUE(Wait([&] { return server->GetState().Is(TranspState::Disconnected); }));
    EXPECT_TRUE(On([&] { return server->GetState().m_reason.empty(); }));
    EXPECT_TRUE(ClosedByPeer(a));
    ::close(a);
    ::close(b);
}

TEST_F(ServerFixture, PortInUseIsAFatalErrorReportedLater)
{
    KtNet::HostAddr first, second("keep", 7);
    std::unique_ptr<IHvcTransp> holder;
    Exec(thread, [&] {
        holder = CreateHvcServerTransp(log.R(), 0, &sink, &first);
        server = CreateHvcServerTransp(log.R(), first.Port(), &sink, &second);
        EXPECT_EQ(sink.changes, 0);  // not from inside the creation
    });
    EXPECT_EQ(second, KtNet::HostAddr("keep", 7));
    ASSERT_TRUE(Wait([&] { return sink.changes == 1; }));
    EXPECT_TRUE(On([&] { return server->GetState().Is(TranspState::FatalError) && server->GetState().m_reason == L"Can't listen"; }));
    Exec(thread, [&] { holder.reset(); });
}

TEST_F(ServerFixture, ConnectionsNotOfTheEngineAreRefused)
{
    // A process that is not the engine: our connection's socket is not among its
    // descriptors.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    KtNet::HostAddr addr;
    Exec(thread, [&] { server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, PeerCheck::EngineAdmission([h = Linux::ProcessHandle::Open(other)] { return h; })); });
    const int a = Connect(addr.Port());
    EXPECT_TRUE(ClosedByPeer(a));
    EXPECT_TRUE(HasLine("refused connection from 127.0.0.1"));
    EXPECT_TRUE(HasLine("not held by the engine"));
    ::close(a);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // Without a started engine (its launch failed) nobody is admitted, not even this user.
    for (auto engine : std::vector<PeerCheck::EngineFn>{{}, [] { return nullptr; }}) {
        Exec(thread, [&] { server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, PeerCheck::EngineAdmission(engine)); });
        const int c = Connect(addr.Port());
        EXPECT_TRUE(ClosedByPeer(c));
        EXPECT_TRUE(HasLine("(no engine started)"));
        EXPECT_FALSE(On([&] { return server->GetState().Is(TranspState::Connected); }));
        ::close(c);
    }
}

// Strangers who connect first, more of them than the server has accepts posted, do not
// lock the engine out: each refusal gives its accept back. They cost the log one line
// with the first one's details and summary lines, not a line each.
TEST_F(ServerFixture, RefusedStrangersDoNotUseUpTheAcceptsNorFillTheLog)
{
    for (const int summaryMs : {60000, 20}) {
        SCOPED_TRACE(summaryMs);
        Exec(thread, [&] { server.reset(); log.Clear(); });
        KtNet::HostAddr addr;
        Exec(thread, [&] {
            ServerAdmission a = PeerCheck::EngineAdmission(Self());
            a.summaryMs = summaryMs;
            server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, a);
        });
        ASSERT_GT(addr.Port(), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const int CStrangers = 60;
        const pid_t stranger = ::fork();
        if (stranger == 0) {
            // Another process: its connections stay open, so each is refused, not reset.
            std::vector<int> fds;
            for (int i = 0; i < CStrangers; ++i) fds.push_back(TestSupport::ConnectLoopback(addr.Port()));
            for (int fd : fds) ClosedByPeer(fd);
            const char c = 'r';
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        // Ends the strangers also when a check below fails.
        struct Reap
        {
            pid_t pid;
            ~Reap()
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{stranger};
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // every stranger has been refused
        ::close(ready[0]);
        const int engine = Connect(addr.Port());
        EXPECT_TRUE(Wait([&] { return server->GetState().Is(TranspState::Connected); }));
        if (summaryMs == 60000) {
            EXPECT_EQ(CountLines(On([&] { return log.Lines(); }), "refused connection from"), 1u);
        } else {
            ASSERT_TRUE(Wait([&] { return SumRefusals(log.Lines()).notEngine == unsigned(CStrangers); }));
            const auto lines = On([&] { return log.Lines(); });
            // One line with details per period at most, and a summary for each.
            EXPECT_LE(CountLines(lines, "refused connection from"), SumRefusals(lines).lines);
        }
        ::close(engine);
    }
}

// A process of another user is never taken for the engine, not even one that holds the
// connecting socket and stands where the engine's pid points (a reused pid): the network
// thread refuses its connections at once, and the check alone refuses them too.
TEST_F(ServerFixture, AnotherUsersProcessIsNeverTheEngine)
{
    const auto uid = TestSupport::SpareUid();
    if (!uid) GTEST_SKIP() << TestSupport::COtherUserSkip;
    for (const bool withFilter : {true, false}) {
        SCOPED_TRACE(withFilter);
        KtNet::HostAddr addr;
        int go[2], done[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        // The other user's process connects when told and reports whether it was closed.
        const pid_t other = TestSupport::ForkAsUser(*uid, [&] {
            int port = 0;
            if (::read(go[0], &port, sizeof port) != sizeof port) return 2;
            const int fd = TestSupport::ConnectLoopback(port);
            const char closed = ClosedByPeer(fd) ? 'c' : 'o';
            (void)!::write(done[1], &closed, 1);
            ::pause();
            return 0;
        });
        ::close(go[0]);
        ::close(done[1]);
        const auto handle = Linux::ProcessHandle::Open(other);
        ASSERT_TRUE(handle);
        Exec(thread, [&] {
            ServerAdmission a = PeerCheck::EngineAdmission([handle] { return handle; });
            a.summaryMs = 20;
            if (!withFilter) a.filter = nullptr;
            server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, a);
        });
        const int port = addr.Port();
        ASSERT_EQ(::write(go[1], &port, sizeof port), ssize_t(sizeof port));
        char closed = 0;
        EXPECT_EQ(::read(done[0], &closed, 1), 1);
        EXPECT_EQ(closed, 'c');
        EXPECT_FALSE(On([&] { return server->GetState().Is(TranspState::Connected); }));
        if (withFilter) EXPECT_TRUE(Wait([&] { return SumRefusals(log.Lines()).otherUsers == 1; }));
        else EXPECT_TRUE(HasLine("(another user)"));
        ::close(go[1]);
        ::close(done[0]);
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        Exec(thread, [&] { server.reset(); log.Clear(); });
    }
}

// Each reason of the filter's refusals leaves a trace at once: another user who first
// closes a connection, then holds many, is named by his uid however many closed ones
// came first; the summary counts each reason apart, and is written when the server goes
// (an engine restart) before the period is over.
TEST_F(ServerFixture, EachFilterRefusalReasonIsLoggedAtOnceAndTheSummaryWhenTheServerGoes)
{
    const auto uid = TestSupport::SpareUid();
    if (!uid) GTEST_SKIP() << TestSupport::COtherUserSkip;
    KtNet::HostAddr addr;
    Exec(thread, [&] { server = CreateHvcServerTransp(log.R(), 0, &sink, &addr, PeerCheck::EngineAdmission(Self())); });
    ASSERT_GT(addr.Port(), 0);
    int queued[2], release[2], ready[2];
    ASSERT_EQ(::pipe2(queued, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const int CHeld = 40;
    const int port = addr.Port();
    // The server takes nothing until every connection waits in its queue: the closed one
    // is closed when it is taken, the others open.
    NetThreadHold hold;
    const pid_t other = TestSupport::ForkAsUser(*uid, [&] {
        const int gone = TestSupport::ConnectLoopback(port);
        if (gone < 0 || ::shutdown(gone, SHUT_WR) != 0) return 2;
        // Its end acknowledged (FIN_WAIT2 on our side) before it goes.
        for (tcp_info info{};;) {
            socklen_t len = sizeof info;
            if (::getsockopt(gone, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 3;
            if (info.tcpi_state == TCP_FIN_WAIT2) break;
            ::usleep(1000);  // the kernel's acknowledgement, at once (no verdict on time)
        }
        ::close(gone);
        std::vector<int> fds;
        for (int i = 0; i < CHeld; ++i) fds.push_back(TestSupport::ConnectLoopback(port));
        char c = 'q';
        (void)!::write(queued[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        int closed = 0;
        for (int fd : fds) closed += fd >= 0 && ClosedByPeer(fd);
        (void)!::write(ready[1], &closed, sizeof closed);
        ::pause();
        return 0;
    });
    ::close(queued[1]);
    ::close(release[0]);
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(queued[0], &c, 1), 1);
    hold.Release();
    EXPECT_EQ(::write(release[1], &c, 1), 1);
    int closed = 0;
    EXPECT_EQ(::read(ready[0], &closed, sizeof closed), ssize_t(sizeof closed));
    for (int fd : {queued[0], release[1], ready[0]}) ::close(fd);
    EXPECT_EQ(closed, CHeld);  // all refused by now
    // At once, not at the end of the minute: one line for each reason.
    const std::string first = "refused connection from 127.0.0.1:";
    EXPECT_TRUE(Wait([&] { return CountLines(log.Lines(), first) == 2; }));
    Exec(thread, [&] { server.reset(); });
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    const auto lines = On([&] { return log.Lines(); });
    EXPECT_EQ(CountLines(lines, first), 2u);
    EXPECT_EQ(CountLines(lines, " (closed by its peer)"), 1u);
    ASSERT_EQ(CountLines(lines, fmt::format(" uid {} ", *uid)), 1u);
    for (const auto& l : lines)
        if (l.find(fmt::format(" uid {} ", *uid)) != std::string::npos) {
            EXPECT_NE(l.find(first), std::string::npos) << l;
            EXPECT_NE(l.find("(another user)"), std::string::npos) << l;
        }
    const Refusals r = SumRefusals(lines);
    EXPECT_EQ(r.lines, 1u);
    EXPECT_EQ(r.gone, 1u);
    EXPECT_EQ(r.otherUsers, unsigned(CHeld));
    EXPECT_EQ(r.notLoopback + r.notEngine + r.surplus, 0u);
}

// A socket that its process closed before the server took the connection is nobody's:
// the kernel gives it root's uid and no inode, and a root host must not take it for its
// own user's. The filter refuses it, and both it and the check say why.
TEST(PeerCheck, ASocketClosedBeforeItsAcceptIsNotFound)
{
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = TestSupport::LoopbackAddr(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int c = TestSupport::ConnectLoopback(ntohs(a.sin_port));
    ASSERT_GE(c, 0);
    sockaddr_in from{};
    len = sizeof from;
    ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&from), &len), 0);
    ::close(c);
    const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    using boost::asio::ip::tcp;
    const tcp::endpoint peer(boost::asio::ip::make_address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    const tcp::endpoint local(boost::asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
    KtNet::TcpRefusals report;
    KtNet::TcpRefusalNote note(report);
    EXPECT_FALSE(PeerCheck::SameUserFilter()(peer, local, note));
    EXPECT_EQ(note.reason, KtNet::TcpRefusal::Gone);
    EXPECT_EQ(note.why, fmt::format("127.0.0.1:{} (socket not found)", peer.port()));
    std::string who;
    EXPECT_FALSE(PeerCheck::EngineCheck(Self())(KtNet::HostAddr(peer.address(), peer.port()),
                                               KtNet::HostAddr(local.address(), local.port()), who));
    EXPECT_NE(who.find("(socket not found)"), std::string::npos) << who;
    ::close(s);
    ::close(l);
}

TEST(PeerCheck, LoopbackAddresses)
{
    const struct { const char* host; bool loopback; } cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false}, {"0.0.0.0", false}, {"::", false}, {"::ffff:10.0.0.1", false}, {"not-an-ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerCheck::IsLoopback(KtNet::HostAddr(c.host, 1)), c.loopback) << c.host;
}
