#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "KtNet/TcpSocket.h"
#include "KtNet/TcpSocketImpl.h"
#include "KtNet/UdpSocket.h"
#include "NetTestSupport.h"

using namespace KtNet;
using namespace KtNetTest;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the owner's thread inside one message until released, as a busy owner does.
class Stall
{
public:
    explicit Stall(iCore::MsgThread& t)
    {
        auto gate = m_release.get_future().share();
        iCore::MsgThreadFn(t, [gate] { gate.wait(); });
    }
    ~Stall() { Release(); }
    void Release()
    {
        if (!m_released) m_release.set_value();
        m_released = true;
    }

private:
    std::promise<void> m_release;
    bool m_released = false;
};

long UdpRxQueue(const HostAddr& local) { return KtNetTest::OwnSocketRxQueue(SOCK_DGRAM, local); }

// A peer that writes far more than the owner takes while the owner's thread is busy: the
// socket stops reading (the peer's writes stall in TCP's flow control) instead of
// queueing everything for the owner, and once the owner is back every byte arrives in
// order.
TEST(NetBackPressure, TcpStopsReadingWhileTheOwnerLagsAndLosesNothing)
{
    iCore::MsgThread thread("BpOwner");
    Recorder user;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto accepted = std::async(std::launch::async, [&] {
        tcp::socket s(io);
        acceptor.accept(s);
        return s;
    });
    std::unique_ptr<TcpSocket> socket;
    Exec(thread, [&] {
        socket = std::make_unique<TcpSocket>(thread, Utils::SafeRef<ITcpSocketToUser>(&user));
        socket->ConnectToHost(HostAddr(HostAddr::LoopbackV4, acceptor.local_endpoint().port()));
    });
    tcp::socket peer = accepted.get();
    ASSERT_TRUE(user.WaitEvent("connected"));

    const std::size_t total = 64u << 20;  // well beyond the kernel's buffers on both ends
    const std::size_t blockSize = 64u << 10;
    // Byte n of the stream is n % 251: the bytes from n on start at pattern[n % 251]. Copied
    // and compared whole, not byte by byte (which costs much under ThreadSanitizer).
    std::string pattern(blockSize + 251, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i % 251);
    Stall stall(thread);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        for (std::size_t pos = 0; pos < total; pos += blockSize) {
            boost::system::error_code ec;
            boost::asio::write(peer, boost::asio::buffer(pattern.data() + pos % 251, blockSize), ec);
            if (ec) return;
            written += blockSize;
        }
    });
    // The writer stalls for good once the socket stopped reading; without a bound it
    // writes everything into the owner's queue.
    std::size_t last = ~std::size_t(0);
    auto changed = Clock::now();
    while (written.load() < total && Clock::now() - changed < std::chrono::seconds(2)) {
        if (written.load() != last) {
            last = written.load();
            changed = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(written.load(), total);

    stall.Release();
    writer.join();
    ASSERT_TRUE(user.WaitFor([&] { return user.ReceivedBytes() == total; }, 60000));
    std::size_t pos = 0;
    bool inOrder = true;
    for (const auto& d : user.Data()) {
        EXPECT_LE(d->m_data.Size(), TcpSocketImpl::MaxReadChunk);
        // A read may hold many blocks: compared a block's length at a time.
        for (unsigned off = 0; off < d->m_data.Size(); off += unsigned(blockSize)) {
            const unsigned n = std::min(unsigned(blockSize), d->m_data.Size() - off);
            inOrder = inOrder && std::memcmp(d->m_data.Data() + off, pattern.data() + (pos + off) % 251, n) == 0;
        }
        pos += d->m_data.Size();
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(user.Count("error"), 0);
    Exec(thread, [&] { socket.reset(); });
}

// Datagrams beyond the bound are dropped and counted while the owner lags; what was
// kept is within the bound, and the socket receives again once the owner is back.
TEST(NetBackPressure, UdpDropsAndCountsPastItsBoundWhileTheOwnerLags)
{
    iCore::MsgThread thread("BpOwner");
    Recorder user;
    std::unique_ptr<UdpSocket> socket;
    HostAddr local;
    Exec(thread, [&] {
        socket = std::make_unique<UdpSocket>(thread, Utils::SafeRef<IUdpSocketToUser>(&user));
        ASSERT_TRUE(socket->Bind(HostAddr(HostAddr::LoopbackV4, 0)));
        local = socket->LocalHostInf();
    });
    boost::asio::io_context io;
    udp::socket sender(io, udp::endpoint(udp::v4(), 0));
    const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), local.Port());

    Stall stall(thread);
    const std::string datagram(1000, 'd');
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (socket->DroppedDatagrams() == 0 && Clock::now() < deadline) {
        sender.send_to(boost::asio::buffer(datagram), to);
        std::this_thread::yield();
    }
    ASSERT_GT(socket->DroppedDatagrams(), 0u);
    // Everything sent has been read from the kernel (and dropped past the bound) while
    // the owner still lags.
    const auto drained = Clock::now() + std::chrono::seconds(30);
    while (UdpRxQueue(local) != 0 && Clock::now() < drained) std::this_thread::yield();
    ASSERT_EQ(0, UdpRxQueue(local));

    stall.Release();
    sender.send_to(boost::asio::buffer(std::string("end")), to);
    ASSERT_TRUE(user.WaitFor([&] { return user.ReceivedBytes() % 1000 == 3; }, 30000));
    EXPECT_LE(user.ReceivedBytes() - 3, UdpSocket::MaxReceiveInFlight);
    Exec(thread, [&] { socket.reset(); });
}

// The log output's kind of socket: bound for sending only, it never reads, so whatever
// a stranger sends it stays in the kernel's small queue instead of reaching the owner.
TEST(NetBackPressure, ASendOnlyUdpSocketSendsButNeverReads)
{
    iCore::MsgThread thread("BpOwner");
    Recorder user, peerUser;
    std::unique_ptr<UdpSocket> socket, peer;
    HostAddr local, peerAddr;
    Exec(thread, [&] {
        socket = std::make_unique<UdpSocket>(thread, Utils::SafeRef<IUdpSocketToUser>(&user));
        peer = std::make_unique<UdpSocket>(thread, Utils::SafeRef<IUdpSocketToUser>(&peerUser));
        ASSERT_TRUE(socket->Bind(HostAddr(HostAddr::LoopbackV4, 0), UdpSocket::BindMode::SendOnly));
        ASSERT_TRUE(peer->Bind(HostAddr(HostAddr::LoopbackV4, 0)));
        local = socket->LocalHostInf();
        peerAddr = peer->LocalHostInf();
        socket->SendData(Utils::ByteArray(std::string("out")), peerAddr);
        peer->SendData(Utils::ByteArray(std::string("in")), local);
    });
    ASSERT_TRUE(peerUser.WaitEvent("data"));
    EXPECT_EQ(Text(peerUser.Data()[0]->m_data), "out");
    // The datagram to the send-only socket waits in the kernel, unread.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (UdpRxQueue(local) <= 0 && Clock::now() < deadline) std::this_thread::yield();
    Exec(thread, [&] { (void)socket->LocalHostInf(); });
    Exec(thread, [] {});
    EXPECT_GT(UdpRxQueue(local), 0);
    EXPECT_EQ(user.Count("data"), 0);
    Exec(thread, [&] {
        socket.reset();
        peer.reset();
    });
}

} // namespace
