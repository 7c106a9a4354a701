#include "VdiHalvox/Streams.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "HalvoxControl/DataTypes.h"
#include "PjShared/PjHelpers.h"
#include "PjShared/PjPortConnectionRule.h"
#include "PjShared/PjSdp.h"
#include "Utils/Core/TimerTicks.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"

namespace VdiHalvox {

namespace {

namespace Tags = KtLogV2::StdTags;

class StreamError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Which media port pair to try first: one never used, else the one whose last
// use (taken or freed) lies furthest back. A port just freed comes last, so the
// next call does not get the port the last one left while its party (a gateway)
// may still be sending to it. It also keeps, for a few seconds, the port each remote
// address and port left: a new stream to that party is the same call renegotiated and
// takes it back. Process-wide: endpoints come and go with devices.
class PortRotation
{
public:
    static constexpr int c_count = (MediaUdpTransp::c_portLimit - MediaUdpTransp::c_firstPort) / 2;

    std::array<int, c_count> Order()
    {
        std::array<int, c_count> order;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < c_count; ++i) order[std::size_t(i)] = i;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return m_used[std::size_t(a)] < m_used[std::size_t(b)]; });
        for (int& i : order) i = MediaUdpTransp::c_firstPort + 2 * i;
        return order;
    }
    // A port taken by a stream.
    void Taken(int port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Mark(port);
        for (FreedPort& f : m_freed)
            if (f.port == port) f.port = 0;
    }
    // A port freed by a stream that sent to remote.
    void Freed(int port, const pj_sockaddr& remote)
    {
        const unsigned now = Utils::GetTickCount();
        std::lock_guard<std::mutex> lock(m_mutex);
        Mark(port);
        if (!pj_sockaddr_has_addr(&remote)) return;  // hold names no party
        // Its own entry, else an empty one, else the oldest.
        FreedPort* slot = &m_freed[0];
        for (FreedPort& f : m_freed)
        {
            if (f.port && pj_sockaddr_cmp(&f.remote, &remote) == 0)
            {
                slot = &f;
                break;
            }
            if (slot->port && (!f.port || now - f.tick > now - slot->tick)) slot = &f;
        }
        *slot = {port, now, remote};
    }
    // The port a stream to remote freed moments ago (0: none): the same call
    // renegotiated, whose party may go on sending there.
    int FreedFor(const pj_sockaddr& remote)
    {
        const unsigned now = Utils::GetTickCount();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const FreedPort& f : m_freed)
            if (f.port && now - f.tick <= c_renegotiationMs && pj_sockaddr_cmp(&f.remote, &remote) == 0) return f.port;
        return 0;
    }

private:
    static constexpr unsigned c_renegotiationMs = 5000;
    struct FreedPort
    {
        int port = 0;  // 0: empty
        unsigned tick = 0;
        pj_sockaddr remote{};
    };
    void Mark(int port)
    {
        const int i = (port - MediaUdpTransp::c_firstPort) / 2;
        if (i >= 0 && i < c_count) m_used[std::size_t(i)] = ++m_clock;
    }

    std::mutex m_mutex;
    std::array<uint64_t, c_count> m_used{};  // guarded by m_mutex; 0: never used
    uint64_t m_clock = 0;                    // guarded by m_mutex
    std::array<FreedPort, 8> m_freed{};      // guarded by m_mutex
};

PortRotation& Ports()
{
    static PortRotation ports;
    return ports;
}

} // namespace

PjStreamInfo::PjStreamInfo(pjmedia_endpt* endpt, std::string localSdp, const std::string& remoteSdp)
    : m_pool(endpt, "siPool", 4096, 1024)
{
    const PjShared::ParsedSdp local(endpt, localSdp);
    const PjShared::ParsedSdp remote(endpt, remoteSdp);
    const pj_status_t status =
        pjmedia_stream_info_from_sdp(&m_info, m_pool.Get(), endpt, &local.Session(), &remote.Session(), 0);
    if (status != PJ_SUCCESS)
    {
        // Both texts may carry SRTP keys and the message is logged.
        const std::string text =
            fmt::format("stream info creation fail, local:\n{}\nremote:\n{}",
                        Utils::MaskSdpCrypto(PjShared::SdpToString(local.Session())),
                        Utils::MaskSdpCrypto(PjShared::SdpToString(remote.Session())));
        ESS_THROW_MSG(StreamError, Utils::Utf8ToUnicode(text));
    }
}

MediaUdpTransp::MediaUdpTransp(PjMediaEndpt& endpt, int firstChoice, const pj_sockaddr* remote)
{
    if (remote) m_remote = *remote;
    if (!firstChoice && remote) firstChoice = Ports().FreedFor(*remote);
    std::vector<int> order;
    if (firstChoice >= c_firstPort && firstChoice < c_portLimit && firstChoice % 2 == 0) order.push_back(firstChoice);
    for (const int port : Ports().Order())
        if (port != firstChoice) order.push_back(port);
    for (const int port : order)
    {
        if (pjmedia_transport_udp_create3(endpt.Get(), PJ_AF_INET, "udpMediaTransp", nullptr, port, 0, &m_pTransp) ==
            PJ_SUCCESS)
        {
            m_port = port;
            Ports().Taken(port);
            break;
        }
        m_pTransp = nullptr;
    }
    if (!m_pTransp) ESS_THROW_MSG(StreamError, L"Unable to create udp media transport!");
    ESS_ASSERT(m_pTransp);
    pjmedia_transport_info_init(&m_info);
    const pj_status_t status = m_pTransp->op->get_info(m_pTransp, &m_info);
    ESS_ASSERT(status == PJ_SUCCESS);
    m_text = fmt::format("RTP {}, RTCP {}", PjShared::Helpers::AddrText(m_info.sock_info.rtp_addr_name),
                         PjShared::Helpers::AddrText(m_info.sock_info.rtcp_addr_name));
}

MediaUdpTransp::~MediaUdpTransp()
{
    const pj_status_t status = m_pTransp->op->destroy(m_pTransp);
    ESS_ASSERT(status == PJ_SUCCESS);
    Ports().Freed(m_port, m_remote);
}

PjMediaStream::PjMediaStream(PjMediaEndpt& endpt, MediaUdpTransp& transp, const PjStreamInfo& info)
    : m_pEndpt(endpt.Get()), m_pool(endpt.Get(), "mediaStream", 4096, 1024)
{
    // The remote SDP decides the family; an IPv4 transport cannot serve an IPv6 peer.
    const pj_sockaddr& remote = info.Info().rem_addr;
    if (remote.addr.sa_family != transp.Family())
        ESS_THROW_MSG(StreamError, Utils::Utf8ToUnicode(fmt::format(
                                       "Remote address {} cannot be reached over the transport ({})",
                                       PjShared::Helpers::AddrText(remote), transp.Text())));
    const pj_status_t status =
        pjmedia_stream_create(m_pEndpt, m_pool.Get(), &info.Info(), transp.Get(), nullptr, &m_pStream);
    ESS_ASSERT(status == PJ_SUCCESS);
    ESS_ASSERT(m_pStream);
}

PjMediaStream::~PjMediaStream()
{
    const pj_status_t status = pjmedia_stream_destroy(m_pStream);
    ESS_ASSERT(status == PJ_SUCCESS);
}

void PjMediaStream::Start()
{
    const pj_status_t status = pjmedia_stream_start(m_pStream);
    ESS_ASSERT(status == PJ_SUCCESS);
}

pjmedia_port* PjMediaStream::GetPort()
{
    pjmedia_port* pRes = nullptr;
    const pj_status_t status = pjmedia_stream_get_port(m_pStream, &pRes);
    ESS_ASSERT(status == PJ_SUCCESS);
    ESS_ASSERT(pRes);
    return pRes;
}

Stream::Stream(const StreamBasicParams& params, const PjStreamInfo& info)
    : m_params(params), m_transp(*params.endpoint, params.port, &info.Info().rem_addr),
      m_stream(*params.endpoint, m_transp, info),
      m_rtpClock(info.Info().rtp_clock)
{
    m_params.log.Add(Tags::Info, "Stream '{}' transport {}", m_params.name, m_transp.Text());
    m_stream.Start();
    pjmedia_port* pPort = m_stream.GetPort();
    ESS_ASSERT(pPort);
    m_slot = m_params.bridge->AddPort(*pPort, PjShared::c_ruleStream);
}

Stream::~Stream()
{
    // Out of the mix before the port it reads goes away.
    m_params.bridge->RemovePort(m_slot);
    m_params.log.Add(Tags::Info, "{}", StatsText());
}

std::string Stream::StatsText() const
{
    pjmedia_rtcp_stat st{};
    pjmedia_stream_rx_counters c{};
    pjmedia_stream_get_stat(m_stream.Get(), &st);
    pjmedia_stream_get_rx_counters(m_stream.Get(), &c);
    pjmedia_jb_state jb{};
    pjmedia_stream_get_stat_jbuf(m_stream.Get(), &jb);
    const double jitterMs = m_rtpClock ? double(st.rx.jitter) * 1000.0 / m_rtpClock : 0.0;
    return fmt::format("Stream '{}' statistics: rx={} lost={} jitter_ms={:.1f} rtt_ms={} lost_frames={} concealed={} "
                       "empty_reads={} decode_errors={} tx={} encode_errors={} peer_lost={} strangers={} "
                       "probation={} not_played={} rtcp_strangers={} bad_packets={} bad_pt={} bad_seq={} "
                       "parse_errors={} jb_discarded={} jb_ms={} events={} dtmf_digits={}",
                       m_params.name, st.rx.pkt, st.rx.loss, jitterMs, st.rtt_ms, c.lost_frames, c.concealed,
                       c.empty_reads, c.decode_errors, st.tx.pkt, c.encode_errors, st.tx.loss, c.strangers,
                       c.probation, c.not_played, c.rtcp_strangers, c.bad_packets, c.bad_pt, c.bad_seq,
                       c.parse_errors, c.jb_discarded, jb.avg_delay, c.events, c.dtmf_digits);
}

SpecStream::SpecStream(const StreamBasicParams& params, std::unique_ptr<Utils::IVirtualDestroy> owner,
                       pjmedia_port& port, unsigned rule)
    : m_params(params), m_owner(std::move(owner))
{
    ESS_ASSERT(m_owner);
    m_slot = m_params.bridge->AddPort(port, rule);
}

SpecStream::~SpecStream()
{
    m_params.bridge->RemovePort(m_slot);
    m_owner.reset();
}

PjMediaStream& SpecStream::GetStream()
{
    ESS_THROW_MSG(StreamError, L"GetStream is not implemented for special streams");
}

} // namespace VdiHalvox
