#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "KtNet/TcpSocketServer.h"
#include "NetTestSupport.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace KtNet;
using KtNetTest::Exec;

namespace {

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps every accepted socket with a recorder as its user.
struct User : ITcpServerToUser
{
    void OnNewConnection(std::shared_ptr<TcpSocket> s) override
    {
        s->SetUser(Utils::SafeRef<ITcpSocketToUser>(&rec));
        sockets.push_back(s);
        ++accepted;
    }
    void OnServerError(const TcpError&) override { ++errors; }
    KtNetTest::Recorder rec;
    std::vector<std::shared_ptr<TcpSocket>> sockets;
    std::atomic<int> accepted{0}, errors{0};
};

} // namespace

TEST(TcpSocketServer, AcceptsFiftyConnectionsAndReadsAtOnce)
{
    iCore::MsgThread thread("SrvTest");
    User user;
    std::unique_ptr<TcpSocketServer> server;
    int port = -1;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        ASSERT_TRUE(server->Listen(HostAddr(HostAddr::LoopbackV4, 0)));
        port = server->LocalAddress().Port();
    });
    ASSERT_GT(port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 51; ++i) fds.push_back(ConnectLoopback(port));  // the 51st waits in the backlog
    ASSERT_EQ(::send(fds[0], "hello", 5, 0), 5);
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return user.accepted == 50; }, 10000));
    ASSERT_TRUE(user.rec.WaitFor([&] { return user.rec.ReceivedBytes() == 5; }));
    // The 51st is never taken: let the thread run a while of messages, then count.
    for (int i = 0; i < 20; ++i) Exec(thread, [] {});
    EXPECT_EQ(user.accepted, 50);
    Exec(thread, [&] {
        user.sockets.clear();
        server.reset();
    });
    for (int fd : fds) ::close(fd);
}

TEST(TcpSocketServer, BindFailureIsFalse)
{
    iCore::MsgThread thread("SrvTest2");
    User user;
    Exec(thread, [&] {
        TcpSocketServer a(thread, user), b(thread, user);
        ASSERT_TRUE(a.Listen(HostAddr(HostAddr::LoopbackV4, 0)));
        EXPECT_FALSE(b.Listen(HostAddr(HostAddr::LoopbackV4, a.LocalAddress().Port())));
    });
}

// A peer that resets its connection while it still waits in the backlog is accepted by
// the system without an address: it is dropped, and the next peer is served as usual.
TEST(TcpSocketServer, APeerGoneBeforeTheAcceptIsDroppedQuietly)
{
    iCore::MsgThread thread("SrvTestReset");
    User user;
    std::unique_ptr<TcpSocketServer> server;
    int port = -1;
    Exec(thread, [&] {
        server = std::make_unique<TcpSocketServer>(thread, user);
        ASSERT_TRUE(server->Listen(HostAddr(HostAddr::LoopbackV4, 0)));
        port = server->LocalAddress().Port();
    });
    // The network thread is held, so both connections wait in the backlog.
    std::promise<void> release;
    std::promise<void> held;
    std::shared_future<void> go = release.get_future().share();
    auto net = NetThread::Instance();
    boost::asio::post(net->GetIoService(), [&held, go] {
        held.set_value();
        go.wait();
    });
    held.get_future().wait();
    const int gone = ConnectLoopback(port);
    ASSERT_GE(gone, 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(gone);  // a reset, not a close
    const int next = ConnectLoopback(port);
    ASSERT_GE(next, 0);
    ASSERT_EQ(::send(next, "hi", 2, 0), 2);
    release.set_value();
    ASSERT_TRUE(user.rec.WaitFor([&] { return user.rec.ReceivedBytes() == 2; }));
    EXPECT_EQ(user.accepted, 1);  // the backlog is in order: the reset one came first
    EXPECT_EQ(user.errors, 0);
    Exec(thread, [&] {
        user.sockets.clear();
        server.reset();
    });
    ::close(next);
}

TEST(TcpSocketServerZLast, NetworkThreadDestroyedAndMadeAgain)
{
    NetThread::Destroy(true);
    iCore::MsgThread thread("SrvTest3");
    User user;
    Exec(thread, [&] {
        TcpSocketServer a(thread, user);  // a new network thread
        EXPECT_TRUE(a.Listen(HostAddr(HostAddr::LoopbackV4, 0)));
    });
}
