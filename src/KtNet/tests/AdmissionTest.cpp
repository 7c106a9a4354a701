// What a listening server lets through, how it learns who is connecting, and that none
// of its sockets reach a program that the process starts.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "KtNet/Linux/SockDiag.h"
#include "KtNet/TcpSocket.h"
#include "KtNet/TcpSocketServer.h"
#include "KtNet/UdpSocket.h"
#include "NetTestSupport.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/Loopback.h"
#include "TestSupport/OtherUser.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace KtNet;
using KtNetTest::Exec;
using TestSupport::ConnectLoopback;
using boost::asio::ip::tcp;

namespace {

tcp::endpoint Ends(int fd, bool local)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    (local ? ::getsockname : ::getpeername)(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &sa, len);
    ep.resize(len);
    return ep;
}

// Whether the peer closed fd within a few seconds (recv gives 0 or a reset).
bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char b;
    return ::recv(fd, &b, 1, 0) <= 0;
}

struct Listener
{
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = TestSupport::LoopbackAddr();
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        port = Ends(fd, true).port();
    }
    ~Listener() { ::close(fd); }
    int fd;
    int port;
};

} // namespace

TEST(SockDiag, FindsTheConnectingSocketsOwnerAndInodeByItsAddressPair)
{
    Listener l;
    const int c = ConnectLoopback(l.port);
    ASSERT_GE(c, 0);
    const int s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    struct stat st{};
    ASSERT_EQ(::fstat(c, &st), 0);
    TcpSocketOwner owner;
    // Asked from the server's side: the far end's socket is the one looked up.
    ASSERT_TRUE(LookupTcpSocket(Ends(s, false), Ends(s, true), owner));
    EXPECT_EQ(owner.uid, ::geteuid());
    EXPECT_EQ(owner.inode, st.st_ino);
    // IPv4-mapped addresses stand for their IPv4 form.
    const auto mapped = [](const tcp::endpoint& e) {
        return tcp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, e.address().to_v4()), e.port());
    };
    ASSERT_TRUE(LookupTcpSocket(mapped(Ends(s, false)), mapped(Ends(s, true)), owner));
    EXPECT_EQ(owner.inode, st.st_ino);
    // No socket with that pair.
    tcp::endpoint none = Ends(s, false);
    none.port(none.port() == 1 ? 2 : 1);
    EXPECT_FALSE(LookupTcpSocket(none, Ends(s, true), owner));
    ::close(s);
    ::close(c);
}

TEST(SockDiag, TellsTheUserOfAnotherUsersSocket)
{
    const auto uid = TestSupport::SpareUid();
    if (!uid) GTEST_SKIP() << TestSupport::COtherUserSkip;
    Listener l;
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = TestSupport::ForkAsUser(*uid, [&] {
        ::close(hold[1]);
        const int c = ConnectLoopback(l.port);
        char b;
        (void)!::read(hold[0], &b, 1);  // until the parent is done
        return c >= 0 ? 0 : 1;
    });
    ::close(hold[0]);
    const int s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    TcpSocketOwner owner;
    EXPECT_TRUE(LookupTcpSocket(Ends(s, false), Ends(s, true), owner));
    EXPECT_EQ(owner.uid, *uid);
    ::close(hold[1]);
    ::close(s);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(st, 0);
}

// A socket its process closed waits out its end without an owner (inode 0); the kernel
// gives root's uid for it, which must not pass for anybody's. Closed before its accept
// (FIN_WAIT2) and after it (TIME_WAIT), it is not found.
TEST(SockDiag, ASocketItsProcessClosedIsNotFound)
{
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "closed after its accept" : "closed before its accept");
        Listener l;
        const int c = ConnectLoopback(l.port);
        ASSERT_GE(c, 0);
        const tcp::endpoint own = Ends(c, true), listener = Ends(c, false);
        int s = -1;
        if (accepted) {
            s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(s, 0);
        }
        TcpSocketOwner owner;
        ASSERT_TRUE(LookupTcpSocket(own, listener, owner));
        ::close(c);
        if (!accepted) {
            s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(s, 0);
        }
        ::close(s);  // the close on both sides: TIME_WAIT for c once s's end arrives
        EXPECT_FALSE(LookupTcpSocket(own, listener, owner)) << "uid " << owner.uid << " inode " << owner.inode;
    }
}

// Connections the filter refuses are closed at once, reported as a count, and leave
// the server's accepts for the ones it lets through.
TEST(TcpSocketServer, FilterRefusalsAreClosedCountedAndUseNoAccept)
{
    iCore::MsgThread thread("SrvAdmission");
    KtNetTest::ServerUser user;
    std::unique_ptr<TcpSocketServer> server;
    std::atomic<bool> open{false};
    int port = -1;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        server->SetAdmission([&open](const tcp::endpoint& peer, const tcp::endpoint& local, TcpRefusalNote& note) {
            EXPECT_TRUE(peer.address().is_loopback());
            EXPECT_EQ(local.address(), boost::asio::ip::make_address("127.0.0.1"));
            return open || note.Refuse(TcpRefusal::OtherUser, [&] { return "port " + std::to_string(peer.port()); });
        });
        if (server->Listen(HostAddr(HostAddr::LoopbackV4, 0))) port = server->LocalAddress().Port();
    });
    ASSERT_GT(port, 0);
    const int CRefused = TcpSocketServer::CAccepts + 10;
    std::vector<int> fds;
    for (int i = 0; i < CRefused; ++i) fds.push_back(ConnectLoopback(port));
    for (int fd : fds) EXPECT_TRUE(ClosedByPeer(fd));
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return user.refused == CRefused; }, 10000));
    EXPECT_EQ(user.accepted, 0);
    // Each report names one refused connection, the first of the report, and the very
    // first is the first connection.
    const auto firsts = user.Firsts();
    ASSERT_FALSE(firsts.empty());
    EXPECT_LE(firsts.size(), size_t(CRefused));
    EXPECT_EQ(firsts[0], "port " + std::to_string(Ends(fds[0], true).port()));
    for (const auto& f : firsts) EXPECT_EQ(f.rfind("port ", 0), 0u) << f;
    open = true;
    const int admitted = ConnectLoopback(port);
    ASSERT_EQ(::send(admitted, "hi", 2, 0), 2);
    ASSERT_TRUE(user.rec.WaitFor([&] { return user.rec.ReceivedBytes() == 2; }));
    EXPECT_EQ(user.accepted, 1);
    EXPECT_EQ(user.errors, 0);
    for (int fd : fds) ::close(fd);
    ::close(admitted);
    Exec(thread, [&] {
        user.sockets.clear();
        server.reset();
    });
}

// Connections whose peers closed their side before being taken cost the server a peek
// each: refused without asking the filter, and named in the report as closed.
TEST(TcpSocketServer, PeersClosedBeforeTheirAcceptAreRefusedWithoutTheFilter)
{
    iCore::MsgThread thread("SrvAdmission");
    KtNetTest::ServerUser user;
    std::unique_ptr<TcpSocketServer> server;
    std::atomic<int> asked{0};
    std::atomic<bool> release{false};
    int port = -1;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        server->SetAdmission([&](const tcp::endpoint&, const tcp::endpoint&, TcpRefusalNote&) {
            // The first (open) connection holds the network thread until the others
            // wait closed in the queue behind it.
            if (++asked == 1)
                while (!release) std::this_thread::yield();
            return true;
        });
        if (server->Listen(HostAddr(HostAddr::LoopbackV4, 0))) port = server->LocalAddress().Port();
    });
    ASSERT_GT(port, 0);
    const int open = ConnectLoopback(port);
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return asked == 1; }, 10000));
    const int CClosed = 5;
    std::vector<int> closedPorts;
    for (int i = 0; i < CClosed; ++i) {
        const int c = ConnectLoopback(port);
        ASSERT_GE(c, 0);
        closedPorts.push_back(Ends(c, true).port());
        // Its end acknowledged (FIN_WAIT2, seen on our own socket) before it goes.
        ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
        ASSERT_TRUE(iCoreTest::WaitUntil(
            [&] {
                tcp_info info{};
                socklen_t len = sizeof info;
                return ::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
            },
            10000));
        ::close(c);
    }
    release = true;
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return user.refused == CClosed && user.accepted == 1; }, 10000));
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(user.Firsts().empty());
    EXPECT_EQ(user.Firsts()[0], "127.0.0.1:" + std::to_string(closedPorts[0]) + " (closed by its peer)");
    ::close(open);
    Exec(thread, [&] {
        user.sockets.clear();
        server.reset();
    });
}

// An owner that closes its server learns within the call of the refusals that its
// thread has not been told of yet, and of nothing after. Each reason is reported with
// the first of its own.
TEST(TcpSocketServer, CloseReportsTheRefusalsNotReportedYet)
{
    iCore::MsgThread thread("SrvAdmission");
    KtNetTest::ServerUser user;
    std::unique_ptr<TcpSocketServer> server;
    int port = -1;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        // Every other connection for another reason.
        server->SetAdmission([n = 0](const tcp::endpoint& peer, const tcp::endpoint&, TcpRefusalNote& note) mutable {
            return note.Refuse(n++ % 2 ? TcpRefusal::NotLoopback : TcpRefusal::OtherUser,
                               [&] { return "port " + std::to_string(peer.port()); });
        });
        if (server->Listen(HostAddr(HostAddr::LoopbackV4, 0))) port = server->LocalAddress().Port();
    });
    ASSERT_GT(port, 0);
    const int CRefused = 20;
    // The server's thread is held while the network thread refuses: the report cannot
    // have reached the user before the close.
    Exec(thread, [&] {
        std::vector<int> fds;
        for (int i = 0; i < CRefused; ++i) fds.push_back(ConnectLoopback(port));
        for (int fd : fds) EXPECT_TRUE(ClosedByPeer(fd));
        EXPECT_EQ(user.refused, 0);
        server->Close();
        EXPECT_EQ(user.refused, CRefused);
        EXPECT_EQ(user.Firsts(), (std::vector<std::string>{"port " + std::to_string(Ends(fds[0], true).port()),
                                                           "port " + std::to_string(Ends(fds[1], true).port())}));
        EXPECT_TRUE(server->LocalAddress().IsEmpty());  // it listens no more
        for (int fd : fds) ::close(fd);
    });
    Exec(thread, [] {});
    EXPECT_EQ(user.refused, CRefused);
    EXPECT_EQ(user.Firsts().size(), 2u);
    Exec(thread, [&] { server.reset(); });
}

// A program started while the network sockets are open (a helper the host spawns)
// holds none of them: listening, accepted, connecting and UDP sockets are close-on-exec
// from their creation.
TEST(TcpSocketServer, SocketsAreNotInheritedByAStartedProgram)
{
    iCore::MsgThread thread("SrvCloexec");
    KtNetTest::ServerUser user;
    KtNetTest::Recorder clientRec, udpRec;
    std::unique_ptr<TcpSocketServer> server;
    std::unique_ptr<TcpSocket> client;
    std::unique_ptr<UdpSocket> udp;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        ASSERT_TRUE(server->Listen(HostAddr(HostAddr::LoopbackV4, 0)));
        client = std::make_unique<TcpSocket>(thread, Utils::SafeRef<ITcpSocketToUser>(&clientRec));
        client->ConnectToHost(server->LocalAddress());
        udp = std::make_unique<UdpSocket>(thread, Utils::SafeRef<IUdpSocketToUser>(&udpRec));
        ASSERT_TRUE(udp->Bind(HostAddr(HostAddr::LoopbackV4, 0)));
    });
    ASSERT_TRUE(clientRec.WaitEvent("connected"));
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return user.accepted == 1; }, 10000));
    const auto r = TestSupport::RunChild("/bin/sh", {"-c", "ls -l /proc/$$/fd"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
    Exec(thread, [&] {
        udp.reset();
        client.reset();
        user.sockets.clear();
        server.reset();
    });
}
