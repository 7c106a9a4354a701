#pragma once
// A stream between a plain UDP peer socket and our endpoint, built from two
// SDPs, with helpers to feed its port and read packets the peer receives.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "CoreFixture.h"
#include "NetHelpers.h"
#include "PjMediaCore/EventLoop.h"
#include "PjMediaCore/StreamInternal.h"
#include "PjMediaCore/pjmedia_rtp.h"

namespace PjTest {

struct RtpView {
    bool ok = false;
    unsigned v = 0, pt = 0, m = 0;
    uint16_t seq = 0;
    uint32_t ts = 0, ssrc = 0;
    std::vector<uint8_t> payload;
};

inline RtpView ParseRtp(const std::vector<uint8_t>& p)
{
    RtpView r;
    if (p.size() < 12) return r;
    r.v = p[0] >> 6;
    r.m = p[1] >> 7;
    r.pt = p[1] & 0x7F;
    r.seq = uint16_t(p[2] << 8 | p[3]);
    r.ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    r.payload.assign(p.begin() + 12 + 4 * (p[0] & 15), p.end());
    r.ok = true;
    return r;
}

inline std::vector<uint8_t> MakeRtp(unsigned pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                    const std::vector<uint8_t>& payload, bool marker = false)
{
    std::vector<uint8_t> p = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                              uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The clock of a fixture's stream (µs) unless the test sets its own: the machine's
// until a simulated playout begins, then the simulation's, from where the machine's
// was. So what a stream times by the clock in a simulation (the device's reads among
// it) never depends on how fast or how evenly the machine runs the simulation.
inline std::atomic<bool> g_fixtureSimulated{false};
inline std::atomic<pj_int64_t> g_fixtureSimUs{0};
inline pj_int64_t FixtureNowUs()
{
    return g_fixtureSimulated ? g_fixtureSimUs.load() : PjMonotonicUs();
}

class StreamFixture : public CodecFixture
{
protected:
    void TearDown() override
    {
        Stop();
        CodecFixture::TearDown();
    }
    // Ends the stream and its transport (also for a test that starts several in turn).
    void Stop()
    {
        if (m_stream) {
            EXPECT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        }
        if (m_tp) pjmedia_transport_close(m_tp);
        m_stream = nullptr;
        m_tp = nullptr;
    }
    // media: "0 101" etc.; attrs: a= lines of the remote (peer) SDP.
    void Start(const std::string& localMedia, const std::string& localAttrs, const std::string& remoteMedia,
               const std::string& remoteAttrs, uint16_t peerPort = 0)
    {
        if (!m_tp) CreateTransport();
        const std::string local = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                  std::to_string(m_ourPort) + " RTP/AVP " + localMedia + "\r\n" + localAttrs;
        const std::string remote = "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + m_remoteHost +
                                   "\r\nt=0 0\r\nm=audio " +
                                   std::to_string(peerPort ? peerPort : m_peer.Port()) + " RTP/AVP " + remoteMedia +
                                   "\r\n" + remoteAttrs;
        std::string l = local, r = remote;
        pjmedia_sdp_session *ls, *rs;
        ASSERT_EQ(pjmedia_sdp_parse(m_pool, l.data(), l.size(), &ls), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_sdp_parse(m_pool, r.data(), r.size(), &rs), PJ_SUCCESS);
        // The information lives in a pool of its own that goes before the stream is used.
        pj_pool_t* siPool = pjmedia_endpt_create_pool(m_endpt, "siPool", 4096, 1024);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_info_from_sdp(&si, siPool, m_endpt, ls, rs, 0), PJ_SUCCESS);
        if (m_tune) m_tune(si);
        m_info = si;
        const bool ownClock = g_pjmediaRtcpClockForTest == nullptr;
        if (ownClock) {
            g_fixtureSimulated = false;
            g_pjmediaRtcpClockForTest = &FixtureNowUs;
        }
        const pj_status_t created = pjmedia_stream_create(m_endpt, m_pool, &si, m_tp, nullptr, &m_stream);
        if (ownClock) g_pjmediaRtcpClockForTest = nullptr;
        ASSERT_EQ(created, PJ_SUCCESS);
        pj_pool_release(siPool);
        ASSERT_EQ(pjmedia_stream_start(m_stream), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_stream_get_port(m_stream, &m_port), PJ_SUCCESS);
    }
    // Our transport ahead of the stream, when a peer must know our port first.
    void CreateTransport()
    {
        ASSERT_EQ(pjmedia_transport_udp_create3(m_endpt, PJ_AF_INET, "udpMediaTransp", nullptr, 0, 0, &m_tp), PJ_SUCCESS);
        pjmedia_transport_info ti;
        pjmedia_transport_get_info(m_tp, &ti);
        m_ourPort = pj_sockaddr_get_port(&ti.sock_info.rtp_addr_name);
    }
    unsigned Spf() const { return PJMEDIA_PIA_SPF(&m_port->info); }
    void Put(const int16_t* pcm, size_t samples)
    {
        pjmedia_frame f{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<int16_t*>(pcm), samples * 2, {}, 0};
        ASSERT_EQ(pjmedia_port_put_frame(m_port, &f), PJ_SUCCESS);
    }
    std::vector<int16_t> Get()
    {
        std::vector<int16_t> out(Spf(), 0x5555);
        pjmedia_frame f{PJMEDIA_FRAME_TYPE_NONE, out.data(), out.size() * 2, {}, 0};
        EXPECT_EQ(pjmedia_port_get_frame(m_port, &f), PJ_SUCCESS);
        if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) return {};
        out.resize(f.size / 2);
        return out;
    }
    // A peer's packets through the stream's receive path and its port on a
    // simulated clock: a packet arrives when the peer's clock (its RTP timestamp
    // from the first) reaches it, plus delayMs(index) of network delay; one
    // port frame is read every port frame time, from the first arrival on, for
    // ms milliseconds. Returns the first channel of what was played.
    template <class Delay>
    std::vector<int16_t> PlayOnClock(const std::vector<RtpPacket>& pkts, unsigned rtpClock, unsigned ms, Delay delayMs)
    {
        const unsigned rate = PJMEDIA_PIA_SRATE(&m_port->info);
        const unsigned ch = PJMEDIA_PIA_CCNT(&m_port->info);
        const double frameMs = double(Spf() / ch) * 1000.0 / rate;
        std::vector<std::pair<double, size_t>> arrivals;
        for (size_t i = 0; i < pkts.size(); ++i)
            arrivals.emplace_back(double(uint32_t(pkts[i].ts - pkts[0].ts)) * 1000.0 / rtpClock + delayMs(i), i);
        std::stable_sort(arrivals.begin(), arrivals.end());
        std::vector<int16_t> played;
        size_t next = 0;
        const pj_int64_t startUs = FixtureNowUs();
        g_fixtureSimUs = startUs;
        g_fixtureSimulated = true;
        for (double now = 0; now < ms; now += frameMs) {
            g_fixtureSimUs = startUs + pj_int64_t(now * 1000);
            for (; next < arrivals.size() && arrivals[next].first <= now; ++next) {
                const RtpPacket& p = pkts[arrivals[next].second];
                std::vector<uint8_t> pkt = MakeRtp(p.pt, p.seq, p.ts, 0x1234abcd, p.payload, p.marker);
                PjMediaCore::StreamReceiveRtp(m_stream, pkt.data(), pkt.size());
            }
            std::vector<int16_t> f = Get();
            if (f.empty()) f.assign(Spf(), 0);
            for (size_t k = 0; k < f.size(); k += ch) played.push_back(f[k]);
            if (m_onRead) m_onRead(now);
        }
        return played;
    }
    std::vector<int16_t> PlayOnClock(const std::vector<RtpPacket>& pkts, unsigned rtpClock, unsigned ms)
    {
        return PlayOnClock(pkts, rtpClock, ms, [](size_t) { return 0.0; });
    }
    std::vector<RtpView> Receive(size_t n)
    {
        std::vector<RtpView> r;
        std::vector<uint8_t> buf;
        while (r.size() < n && m_peer.Recv(buf)) r.push_back(ParseRtp(buf));
        return r;
    }
    pjmedia_stream_rx_counters Counters() const
    {
        pjmedia_stream_rx_counters c{};
        EXPECT_EQ(pjmedia_stream_get_rx_counters(m_stream, &c), PJ_SUCCESS);
        return c;
    }
    // Waits until the stream has taken n RTP packets (event wait, generous deadline).
    bool WaitPackets(unsigned n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const pjmedia_stream_rx_counters c = Counters();
            if (c.packets + c.bad_packets + c.bad_pt + c.bad_seq + c.strangers + c.probation + c.comfort_noise >= n) return true;
            std::this_thread::yield();
        }
        return false;
    }

    pjmedia_transport* m_tp = nullptr;
    pjmedia_stream* m_stream = nullptr;
    pjmedia_port* m_port = nullptr;
    pjmedia_stream_info m_info{};
    uint16_t m_ourPort = 0;
    std::function<void(double)> m_onRead;  // PlayOnClock: after each read, with the clock's ms
    std::function<void(pjmedia_stream_info&)> m_tune;  // Start: the information before the stream is made
    std::string m_remoteHost = "127.0.0.1";  // the remote SDP's c= address
    UdpSock m_peer;
};

}  // namespace PjTest
