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
#include "TestSupport/Loopback.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace KtNet;
using KtNetTest::Exec;
using TestSupport::ConnectLoopback;

namespace {

using User = KtNetTest::ServerUser;

// A server for a User on its own thread, listening on a free loopback port (-1 when
// it could not); the accepted sockets and the server end on that thread.
struct ListeningServer
{
    explicit ListeningServer(const char* threadName) : thread(threadName)
    {
        Exec(thread, [&] {
            server = std::make_unique<TcpSocketServer>(thread, user);
            if (server->Listen(HostAddr(HostAddr::LoopbackV4, 0))) port = server->LocalAddress().Port();
        });
    }
    ~ListeningServer()
    {
        Exec(thread, [&] {
            user.sockets.clear();
            server.reset();
        });
    }
    iCore::MsgThread thread;
    User user;
    std::unique_ptr<TcpSocketServer> server;
    int port = -1;
};

} // namespace

TEST(TcpSocketServer, AcceptsFiftyConnectionsAndReadsAtOnce)
{
    ListeningServer srv("SrvTest");
    ASSERT_GT(srv.port, 0);
    const int port = srv.port;
    User& user = srv.user;
    std::vector<int> fds;
    for (int i = 0; i < 51; ++i) fds.push_back(ConnectLoopback(port));  // the 51st waits in the backlog
    ASSERT_EQ(::send(fds[0], "hello", 5, 0), 5);
    ASSERT_TRUE(iCoreTest::WaitUntil([&] { return user.accepted == 50; }, 10000));
    ASSERT_TRUE(user.rec.WaitFor([&] { return user.rec.ReceivedBytes() == 5; }));
    // The 51st is never taken: let the thread run a while of messages, then count.
    for (int i = 0; i < 20; ++i) Exec(srv.thread, [] {});
    EXPECT_EQ(user.accepted, 50);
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
    ListeningServer srv("SrvTestReset");
    ASSERT_GT(srv.port, 0);
    const int port = srv.port;
    User& user = srv.user;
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
