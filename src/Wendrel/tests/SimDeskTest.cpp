// The relay benchmark's desktop end against a scripted plug-in side: the numbers of what
// it sends must follow each other in wire order, whatever arrived while it was busy, or
// the plug-in's session ends and the benchmark waits for data that never comes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimDesk.h"

using namespace SessTranspLayer;
using namespace WendrelTest;

namespace {

constexpr uint64_t CPlugin = 0x77;

struct Link
{
    Link() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
    ~Link()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    // The plug-in's side writes one packet.
    void Put(uint32_t session, uint16_t num, StlCmd::Value cmd, const std::string& data = {})
    {
        const Utils::ByteArray b = StlPacketSerializer::Serialize(
            StlPacket(CPlugin, session, num, cmd, data.empty() ? Utils::ByteArray() : Utils::ByteArray(data)));
        ASSERT_EQ(::send(fd[1], b.Data(), b.Size(), MSG_NOSIGNAL), ssize_t(b.Size()));
    }
    // The next packet the desk sent; null when none comes within waitMs.
    std::unique_ptr<StlPacket> Take(int waitMs = 5000)
    {
        for (;;) {
            if (auto p = reader.Next()) return p;
            pollfd pf{fd[1], POLLIN, 0};
            if (::poll(&pf, 1, waitMs) <= 0) return nullptr;
            std::vector<uint8_t> buf(65536);
            const ssize_t n = ::recv(fd[1], buf.data(), buf.size(), 0);
            if (n <= 0) return nullptr;
            if (auto p = reader.ProcessData(Utils::ByteArray(buf.data(), unsigned(n)))) return p;
        }
    }
    int fd[2] = {-1, -1};
    StlPacketSerializer reader;
};

} // namespace

TEST(WendrelSimDesk, PacketsLeaveInNumberOrderAndARepeatedConnectIsAnsweredOnce)
{
    Link link;
    SimDesk desk(link.fd[0]);
    // A connect sent again before its answer came, then the engine's first packet.
    link.Put(7, 100, StlCmd::cmdConnect);
    link.Put(7, 101, StlCmd::cmdConnect);
    link.Put(7, 102, StlCmd::cmdData, "hello");
    ASSERT_TRUE(desk.Handshake());
    // A ping that waits while the desk runs other work, answered during the round trip.
    link.Put(7, 103, StlCmd::cmdPing);
    const std::string payload(100, 'x');
    bool ok = false;
    std::thread trip([&] { ok = desk.RoundTrip(Utils::ByteArray(payload)); });
    std::vector<std::pair<uint16_t, uint16_t>> seen;  // (command, number) in wire order
    for (auto p = link.Take(); p; p = link.Take()) {
        seen.emplace_back(p->m_cmd, p->m_packetNum);
        if (p->m_cmd == StlCmd::cmdData) link.Put(7, 104, StlCmd::cmdData, payload);
        if (seen.size() == 3) break;
    }
    trip.join();
    EXPECT_TRUE(ok);
    ASSERT_EQ(seen.size(), 3u);
    for (uint16_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].second, i) << "packet " << i;
    EXPECT_EQ(seen[0].first, StlCmd::cmdConnected);
    // The desk's thread has ended: whatever it sent is in the socket already.
    EXPECT_EQ(link.Take(0), nullptr) << "nothing more: one answer per connect and per ping";
}

TEST(WendrelSimDesk, RoundTripEndsWhenThePluginBeginsANewSession)
{
    Link link;
    SimDesk desk(link.fd[0]);
    link.Put(7, 0, StlCmd::cmdConnect);
    link.Put(7, 1, StlCmd::cmdData, "hello");
    ASSERT_TRUE(desk.Handshake());
    ASSERT_NE(link.Take(), nullptr);  // "Connected"
    bool ok = true;
    std::thread trip([&] { ok = desk.RoundTrip(Utils::ByteArray(std::string(100, 'x'))); });
    EXPECT_NE(link.Take(), nullptr);  // the data
    // Instead of the echo, the plug-in's next session begins: the echo never comes.
    link.Put(8, 0, StlCmd::cmdConnect);
    trip.join();
    EXPECT_FALSE(ok);
}
