#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "KtNet/TcpSocket.h"
#include "KtNet/NetThread.h"
#include "KtNet/TcpSocketImpl.h"
#include "NetTestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

using namespace KtNet;
using namespace KtNetTest;
using boost::asio::ip::tcp;

namespace {

// A blocking loopback peer run by the test itself.
class Peer
{
public:
    Peer() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

    int Port() const { return m_acceptor.local_endpoint().port(); }
    // Accepts on a helper thread; Conn() waits for it.
    void AcceptAsync()
    {
        m_accepted = std::async(std::launch::async, [this] {
            auto s = std::make_unique<tcp::socket>(m_io);
            m_acceptor.accept(*s);
            return s;
        });
    }
    tcp::socket& Conn()
    {
        if (!m_conn) m_conn = m_accepted.get();
        return *m_conn;
    }
    std::string Read(std::size_t n)
    {
        std::string s(n, '\0');
        boost::asio::read(Conn(), boost::asio::buffer(s));
        return s;
    }
    void Write(const std::string& s) { boost::asio::write(Conn(), boost::asio::buffer(s)); }
    void Close() { Conn().close(); }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::future<std::unique_ptr<tcp::socket>> m_accepted;
    std::unique_ptr<tcp::socket> m_conn;
};

HostAddr Loopback(int port) { return HostAddr(HostAddr::LoopbackV4, port); }

// A port on which nobody listens.
int ClosedPort()
{
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();  // closed again when a dies
}

class TcpSocketTest : public TestSupport::ThreadsafeDeathTest
{
protected:
    void TearDown() override { Destroy(); }

    void Create()
    {
        Exec(m_thread, [this] { m_socket = std::make_unique<TcpSocket>(m_thread, Utils::SafeRef<ITcpSocketToUser>(&m_user)); });
    }
    void Destroy()
    {
        Exec(m_thread, [this] { m_socket.reset(); });
    }
    void Connect(const HostAddr& addr)
    {
        Exec(m_thread, [&] { m_socket->ConnectToHost(addr); });
    }
    void Send(const std::string& s)
    {
        Exec(m_thread, [&] { m_socket->SendData(Utils::ByteArray(s)); });
    }
    // Everything the owner's thread had queued has run.
    void Drain() { Exec(m_thread, [] {}); }
    // A socket connected to peer, which accepts on its helper thread.
    bool ConnectToPeer(Peer& peer)
    {
        peer.AcceptAsync();
        Create();
        Connect(Loopback(peer.Port()));
        return m_user.WaitEvent("connected");
    }

    Recorder m_user;  // outlives the socket's reference
    iCore::MsgThread m_thread{"TcpOwner"};
    std::unique_ptr<TcpSocket> m_socket;  // owner's thread only
};

TEST_F(TcpSocketTest, ConnectSendReceiveThenDisconnectIsSilent)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    bool connected = false;
    HostAddr local, remote;
    Exec(m_thread, [&] {
        connected = m_socket->IsConnected();
        local = m_socket->LocalHostInf();
        remote = m_socket->PeerHostInf();
        m_socket->SendData(Utils::ByteArray(std::string("hello ")));
        m_socket->SendData(Utils::ByteArray(std::string("world")));
    });
    EXPECT_TRUE(connected);
    EXPECT_EQ(remote, Loopback(peer.Port()));
    EXPECT_EQ(local.Host(), "127.0.0.1");
    EXPECT_EQ(peer.Read(11), "hello world");
    ASSERT_TRUE(m_user.WaitEvent("sent"));
    peer.Write("pong");
    ASSERT_TRUE(m_user.WaitFor([&] { return m_user.ReceivedBytes() == 4; }));
    EXPECT_EQ(Text(m_user.Data()[0]->m_data), "pong");

    Exec(m_thread, [&] {
        m_socket->Disconnect();
        connected = m_socket->IsConnected();
    });
    EXPECT_FALSE(connected);
    peer.Write("late");  // the peer may still write: nobody reads it any more
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Drain();
    const auto events = m_user.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "connected");
    EXPECT_EQ(events.back(), "data");
    EXPECT_EQ(m_user.Count("error"), 0);
    for (auto* id : m_user.Ids()) EXPECT_EQ(id, m_socket->Id());
}

TEST_F(TcpSocketTest, BulkDataArrivesInChunksWithThePeerThenEndOfFile)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    std::string bulk(10000, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = char('a' + i % 26);
    peer.Write(bulk);
    peer.Close();
    ASSERT_TRUE(m_user.WaitEvent("error"));
    Drain();

    std::string got;
    for (const auto& d : m_user.Data()) {
        EXPECT_LE(d->m_data.Size(), TcpSocketImpl::MaxReadChunk);
        EXPECT_EQ(d->m_peer, Loopback(peer.Port()));
        got += Text(d->m_data);
    }
    EXPECT_EQ(got, bulk);
    const auto events = m_user.Events();
    EXPECT_EQ(events.back(), "error");  // every byte came before the error
    const auto err = m_user.Errors().at(0);
    EXPECT_EQ(err->m_code, int(boost::asio::error::eof));
    EXPECT_EQ(err->m_message, L"End of file");

    // Disconnected with a fresh engine: another attempt may start.
    bool connected = true;
    Exec(m_thread, [&] { connected = m_socket->IsConnected(); });
    EXPECT_FALSE(connected);
    Peer second;
    second.AcceptAsync();
    Connect(Loopback(second.Port()));
    EXPECT_TRUE(m_user.WaitFor([&] { return m_user.Count("connected") == 2; }));
}

TEST_F(TcpSocketTest, RefusedConnectionGivesOneErrorWithTheSystemText)
{
    Create();
    Connect(Loopback(ClosedPort()));
    ASSERT_TRUE(m_user.WaitEvent("error"));
    Drain();
    EXPECT_EQ(m_user.Events(), std::vector<std::string>{"error"});
    const auto err = m_user.Errors().at(0);
    EXPECT_EQ(err->m_code, ECONNREFUSED);
    EXPECT_EQ(err->m_message, L"Connection refused");
    EXPECT_EQ(err->m_id, static_cast<const SocketIdBase*>(m_socket.get()));
}

TEST_F(TcpSocketTest, SecondConnectWhileConnectingSilencesTheFirstAttempt)
{
    Peer peer;
    peer.AcceptAsync();
    Create();
    const int closed = ClosedPort();
    Exec(m_thread, [&] {
        m_socket->ConnectToHost(Loopback(closed));  // would be refused
        m_socket->ConnectToHost(Loopback(peer.Port()));
    });
    ASSERT_TRUE(m_user.WaitEvent("connected"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Drain();
    EXPECT_EQ(m_user.Events(), std::vector<std::string>{"connected"});
}

TEST_F(TcpSocketTest, DisconnectDropsEventsAlreadyQueued)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    Exec(m_thread, [&] {
        peer.Write("queued");
        peer.Close();
        // Data and end-of-file are queued behind this message meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_socket->Disconnect();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Drain();
    EXPECT_EQ(m_user.Events(), std::vector<std::string>{"connected"});
}

TEST_F(TcpSocketTest, DestructionWithPendingOperationsSendsNothing)
{
    // Everything the network thread had queued by now has run, and what it handed to
    // the owner's thread has run there too: any event of a dead socket would be recorded.
    const auto settle = [this] {
        ExecOnNetThreadSync(NetThread::Instance(), [] {});
        ExecOnNetThreadSync(NetThread::Instance(), [] {});
        Drain();
    };
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    Exec(m_thread, [&] {
        for (int i = 0; i < 50; ++i) m_socket->SendData(Utils::ByteArray(64 * 1024, 'x'));
        m_socket.reset();  // a read outstanding, sends posted and in flight
    });
    // The peer sees the connection end: the socket is closed and its operations aborted.
    boost::system::error_code ec;
    std::vector<char> sink(1 << 20);
    while (!ec) peer.Conn().read_some(boost::asio::buffer(sink), ec);
    settle();
    EXPECT_EQ(m_user.Events(), std::vector<std::string>{"connected"});

    // A connect in progress (resolving a name) dies silently too. Started and destroyed
    // within one message of the owner's thread, so that no outcome of the attempt can
    // reach the owner in between.
    Exec(m_thread, [&] {
        m_socket = std::make_unique<TcpSocket>(m_thread, Utils::SafeRef<ITcpSocketToUser>(&m_user));
        m_socket->ConnectToHost(HostAddr("localhost", ClosedPort()));
        m_socket.reset();
    });
    settle();
    EXPECT_EQ(m_user.Events(), std::vector<std::string>{"connected"});
}

TEST_F(TcpSocketTest, UnboundedSendingFailsTheConnectionPastTheHighWaterMark)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    peer.Conn();  // accepted, never read
    Exec(m_thread, [&] {
        // Far more than the kernel's buffers take while the peer does not read.
        for (int i = 0; i < 64; ++i) m_socket->SendData(Utils::ByteArray(1024 * 1024, 'x'));
    });
    ASSERT_TRUE(m_user.WaitEvent("error"));
    const auto err = m_user.Errors().at(0);
    EXPECT_EQ(err->m_code, int(boost::asio::error::no_buffer_space));
    Drain();
    EXPECT_EQ(m_user.Events().back(), "error");
}

// A relay hands on whole packets of up to 16 MiB: one such send on an idle connection is
// taken and written whole, in order, though it is larger than the backlog mark.
TEST_F(TcpSocketTest, OneSendLargerThanTheBacklogMarkIsWrittenWhole)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    std::string big(16u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251);
    std::uint64_t pending = 0;
    Exec(m_thread, [&] {
        m_socket->SendData(Utils::ByteArray(big.data(), unsigned(big.size())));
        m_socket->SendData(Utils::ByteArray(std::string("end")));
        pending = m_socket->PendingSendBytes();
    });
    EXPECT_GT(pending, 0u);  // the peer has not read yet: the kernel took only part
    EXPECT_TRUE(peer.Read(big.size()) == big);
    EXPECT_EQ(peer.Read(3), "end");
    ASSERT_TRUE(m_user.WaitEvent("sent"));
    Drain();
    EXPECT_EQ(m_user.Count("error"), 0);
    Exec(m_thread, [&] { pending = m_socket->PendingSendBytes(); });
    EXPECT_EQ(pending, 0u);
}

// While the owner pauses reading the bytes wait in the kernel; once it resumes they come
// in one read of everything there, not in small fixed pieces.
TEST_F(TcpSocketTest, PausedReadingLeavesDataInTheKernelThenReadsItInOnePiece)
{
    Peer peer;
    ASSERT_TRUE(ConnectToPeer(peer));
    HostAddr local, far;
    Exec(m_thread, [&] {
        m_socket->PauseReading(true);
        local = m_socket->LocalHostInf();
        far = m_socket->PeerHostInf();
    });
    // Another socket on our port, listed before ours in the system's table (listening
    // sockets come first there), as another process's could be: only ours counts.
    boost::asio::io_context io;
    tcp::acceptor other(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), uint16_t(local.Port())));
    const std::string block(60000, 'b');
    peer.Write(block);
    ASSERT_TRUE(m_user.WaitFor([&] { return OwnSocketRxQueue(SOCK_STREAM, local, &far) == long(block.size()); }));
    Drain();
    EXPECT_EQ(m_user.ReceivedBytes(), 0u);
    Exec(m_thread, [&] { m_socket->PauseReading(false); });
    ASSERT_TRUE(m_user.WaitFor([&] { return m_user.ReceivedBytes() == block.size(); }));
    ASSERT_EQ(m_user.Data().size(), 1u);
    EXPECT_EQ(Text(m_user.Data()[0]->m_data), block);
}

TEST_F(TcpSocketTest, SendingWhileConnectingIsFatal)
{
    EXPECT_EXIT(
        {
            Create();
            Exec(m_thread, [&] {
                m_socket->ConnectToHost(Loopback(ClosedPort()));
                m_socket->SendData(Utils::ByteArray(std::string("x")));
            });
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("Wrong state. Expected stConn Current stGoesConn"));
}

} // namespace
