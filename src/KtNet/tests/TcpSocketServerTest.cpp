#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
