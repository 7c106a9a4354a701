#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HalvoxControl/HvcTransport.h"
#include "HvProtocol/HvStream.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace HalvoxControl;
using boost::asio::ip::tcp;

namespace {

// What the owner of a transport saw, in order: received bytes and state texts.
class Owner : public IHvcTranspEvents
{
public:
    void OnStateChanged() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(Utils::UnicodeToUtf8(m_transp->GetState().Text()));
        m_dataAfterState = false;
        m_cond.notify_all();
    }
    void OnRecvData(const Utils::ByteArray& data) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_states.empty() && m_states.back() != "Connected") m_dataAfterState = true;
            m_bytes.append(reinterpret_cast<const char*>(data.Data()), data.Size());
            m_cond.notify_all();
        }
        // An engine answers what it handled, also when the link has just ended.
        m_transp->Send(data);
    }

    bool WaitStates(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_states.size() >= n; });
    }

    IHvcTransp* m_transp = nullptr;  // set on the transport's thread before any event
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_states;
    std::string m_bytes;
    bool m_dataAfterState = false;
};

// Control packets without payload, numbered through their command field.
std::string Requests(int first, int count)
{
    std::string out;
    for (int i = first; i < first + count; ++i) {
        HvProtocol::PackHeader h;
        h.isRequest = 1;
        h.cmd = i;
        h.ver = 1;
        Utils::ByteArray b = HvProtocol::SerializeStreamHeader(h, 0);
        out.append(reinterpret_cast<const char*>(b.Data()), b.Size());
    }
    return out;
}

// A peer that writes a burst of requests and then ends its side, again and again: every
// request read before the end reaches the owner, in order, and only then the state
// changes (to the end of file, or to the remote disconnect when the peer sent the
// in-band command last). The owner answers each chunk, also after the socket ended.
TEST(TcpTranspTest, RequestsWrittenBeforeThePeerClosesAreAllDelivered)
{
    KtLogV2::TestSupport::CapturingRoot log;
    iCore::MsgThread thread("TranspOwner");
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const KtNet::HostAddr addr(KtNet::HostAddr::LoopbackV4, acceptor.local_endpoint().port());

    for (int round = 0; round < 300; ++round) {
        const bool inBand = (round % 3 == 2);
        SCOPED_TRACE("round " + std::to_string(round));
        Owner owner;
        std::unique_ptr<IHvcTransp> transp;
        auto accepted = std::async(std::launch::async, [&] {
            tcp::socket s(io);
            acceptor.accept(s);
            return s;
        });
        iCore::MsgThreadFnBlocked(thread, [&] {
            transp = CreateTcpTransp(log.R(), addr, &owner);
            owner.m_transp = transp.get();
        });
        tcp::socket peer = accepted.get();
        ASSERT_TRUE(owner.WaitStates(1));

        std::string sent;
        for (int burst = 0; burst < 8; ++burst) {
            const std::string part = Requests(burst * 5, 5);
            boost::asio::write(peer, boost::asio::buffer(part));
            sent += part;
        }
        if (inBand) {
            const Utils::ByteArray& disc = TcpTranspCmdDisc();
            boost::asio::write(peer, boost::asio::buffer(disc.Data(), disc.Size()));
        }
        peer.shutdown(tcp::socket::shutdown_send);

        ASSERT_TRUE(owner.WaitStates(2));
        iCore::MsgThreadFnBlocked(thread, [&] { transp.reset(); });
        std::lock_guard<std::mutex> lock(owner.m_mutex);
        EXPECT_EQ(owner.m_bytes.size(), sent.size());
        EXPECT_TRUE(owner.m_bytes == sent);
        EXPECT_FALSE(owner.m_dataAfterState);
        ASSERT_EQ(owner.m_states.size(), 2u);
        EXPECT_EQ(owner.m_states[0], "Connected");
        EXPECT_EQ(owner.m_states[1], inBand ? "Disconnected Disconnected by TcpTranspCmd from remote side"
                                            : "FatalError sock error: End of file");
        if (HasFailure()) {
            for (const auto& l : log.Lines()) std::cerr << l << "\n";
            break;
        }
    }
}

} // namespace
