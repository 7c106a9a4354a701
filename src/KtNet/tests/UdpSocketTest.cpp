/*
 * Sends real datagrams between two sockets on the loopback and checks delivery, reported errors
 * and fatal misuse. The fixture's helpers run each socket operation on one owner thread and wait
 * for it, while the test thread watches the recorders for the events that follow. A socket has to
 * be bound before it sends, and its destruction also belongs on the owner thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "KtNet/UdpSocket.h"
#include "NetTestSupport.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/DeathTest.h"

using namespace KtNet;
using namespace KtNetTest;

namespace {

// What the system answers a plain socket sending to the broadcast address without the
// broadcast option: EACCES where a route to it exists, ENETUNREACH where none does
// (a network namespace with only the loopback).
int PlainBroadcastSendError()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // The error is saved before close, which may overwrite errno. A send that succeeds gives 0,
    // which the caller rejects as no refusal to compare with.
    const int err = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

class UdpSocketTest : public TestSupport::ThreadsafeDeathTest
{
protected:
    void TearDown() override
    {
        // Resetting a null pointer does nothing, so this also suits tests that made one socket or
        // none, such as the parent side of the death tests.
        Exec(m_thread, [this] {
            m_a.reset();
            m_b.reset();
        });
    }

    std::unique_ptr<UdpSocket> Make(Recorder& user)
    {
        std::unique_ptr<UdpSocket> s;
        // The socket only refers to the recorder, so the recorder must outlive it.
        Exec(m_thread, [&] { s = std::make_unique<UdpSocket>(m_thread, Utils::SafeRef<IUdpSocketToUser>(&user)); });
        return s;
    }
    // Port 0 lets the system choose a free port; Local then tells which one it was.
    bool Bind(UdpSocket& s, const HostAddr& addr)
    {
        bool ok = false;
        Exec(m_thread, [&] { ok = s.Bind(addr); });
        return ok;
    }
    HostAddr Local(UdpSocket& s)
    {
        HostAddr a;
        Exec(m_thread, [&] { a = s.LocalHostInf(); });
        return a;
    }
    void Send(UdpSocket& s, const Utils::ByteArray& data, const HostAddr& to)
    {
        Exec(m_thread, [&] { s.SendData(data, to); });
    }

    // Members are destroyed in reverse order, so the recorders go last, after the sockets and the
    // thread that may still report to them.
    Recorder m_userA, m_userB;
    iCore::MsgThread m_thread{"UdpOwner"};
    std::unique_ptr<UdpSocket> m_a, m_b;
};

TEST_F(UdpSocketTest, RoundTripCarriesTheSenderAndALargeDatagramWhole)
{
    m_a = Make(m_userA);
    m_b = Make(m_userB);
    ASSERT_TRUE(Bind(*m_a, HostAddr(HostAddr::LoopbackV4, 0)));
    ASSERT_TRUE(Bind(*m_b, HostAddr(HostAddr::LoopbackV4, 0)));
    const HostAddr a = Local(*m_a), b = Local(*m_b);
    EXPECT_NE(b.Port(), 0);

    Send(*m_a, Utils::ByteArray(std::string("ping")), b);
    ASSERT_TRUE(m_userB.WaitEvent("data"));
    auto got = m_userB.Data().at(0);
    EXPECT_EQ(Text(got->m_data), "ping");
    EXPECT_EQ(got->m_peer, a);
    EXPECT_EQ(got->m_id, static_cast<const SocketIdBase*>(m_b.get()));

    // Beyond any fixed small buffer: arrives whole, not cut.
    Utils::ByteArray big(20000, 0);
    // The pattern wraps at 256, so byte 37 is 259 - 256 = 3. Neighbouring bytes differ, which
    // makes lost or shifted data show up in the comparison.
    for (unsigned i = 0; i < big.Size(); ++i) big.Data()[i] = static_cast<unsigned char>(i * 7);
    Send(*m_b, big, a);
    ASSERT_TRUE(m_userA.WaitEvent("data"));
    EXPECT_EQ(m_userA.Data().at(0)->m_data, big);

    // A name is resolved first.
    Send(*m_a, Utils::ByteArray(std::string("by name")), HostAddr("localhost", b.Port()));
    // Two, because "ping" is already recorded at this socket.
    ASSERT_TRUE(m_userB.WaitFor([&] { return m_userB.Count("data") == 2; }));
    EXPECT_EQ(Text(m_userB.Data().at(1)->m_data), "by name");
    EXPECT_EQ(m_userA.Count("error") + m_userB.Count("error"), 0);
}

TEST_F(UdpSocketTest, BindingAPortInUseFailsWithoutEvent)
{
    m_a = Make(m_userA);
    m_b = Make(m_userB);
    ASSERT_TRUE(Bind(*m_a, HostAddr(HostAddr::LoopbackV4, 0)));
    // Asks for the exact address and port the first socket holds. The failure comes back as the
    // return value alone.
    EXPECT_FALSE(Bind(*m_b, Local(*m_a)));
    // The pause gives a stray event time to be queued, and the empty call then waits until the
    // owner's thread has worked through its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Exec(m_thread, [] {});
    EXPECT_TRUE(m_userB.Events().empty());
    // The IPv6 family is taken from the address.
    EXPECT_TRUE(Bind(*m_b, HostAddr(HostAddr::LoopbackV6, 0)) || !boost::asio::ip::make_address("::1").is_v6());
}

TEST_F(UdpSocketTest, SendErrorIsReportedAndSendingGoesOn)
{
    m_a = Make(m_userA);
    m_b = Make(m_userB);
    // Bound to the wildcard address, as the system does for the unbound plain socket, so that both
    // broadcasts are refused for the same reason.
    ASSERT_TRUE(Bind(*m_a, HostAddr(HostAddr::AnyV4, 0)));
    ASSERT_TRUE(Bind(*m_b, HostAddr(HostAddr::LoopbackV4, 0)));
    // Broadcast without the broadcast option is refused by the system, with its own code.
    const int refusal = PlainBroadcastSendError();
    ASSERT_NE(refusal, 0);
    Send(*m_a, Utils::ByteArray(std::string("x")), HostAddr(HostAddr::BroadcastV4, 9));
    ASSERT_TRUE(m_userA.WaitEvent("error"));
    EXPECT_EQ(m_userA.Errors().at(0)->m_code, refusal);
    Send(*m_a, Utils::ByteArray(std::string("still")), Local(*m_b));
    ASSERT_TRUE(m_userB.WaitEvent("data"));
}

TEST_F(UdpSocketTest, MisuseIsFatal)
{
    // Nothing was bound before this send.
    EXPECT_EXIT(
        {
            m_a = Make(m_userA);
            Send(*m_a, Utils::ByteArray(std::string("x")), HostAddr(HostAddr::LoopbackV4, 9));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_binded"));
    // The socket is bound here, so the check that fails is the one on the empty data.
    EXPECT_EXIT(
        {
            m_a = Make(m_userA);
            Bind(*m_a, HostAddr(HostAddr::LoopbackV4, 0));
            Send(*m_a, Utils::ByteArray(), HostAddr(HostAddr::LoopbackV4, 9));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("!data.IsEmpty\\(\\)"));
    // Binding takes numeric addresses only and does not resolve a name, unlike sending, which
    // accepts "localhost" as a destination.
    EXPECT_EXIT(
        {
            m_a = Make(m_userA);
            Bind(*m_a, HostAddr("localhost", 0));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("TryConvertUdpEndPoint\\(host, localEp\\)"));
}

} // namespace
