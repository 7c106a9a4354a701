// RTP and RTCP sessions and the UDP transport.
#include <fcntl.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CoreFixture.h"
#include "NetHelpers.h"
#include "PjMediaCore/EventLoop.h"

namespace {

// Takes ints so that byte literals need no cast; each value keeps just its low eight bits.
std::vector<uint8_t> Packet(std::initializer_list<int> bytes)
{
    std::vector<uint8_t> v;
    for (int b : bytes) v.push_back(uint8_t(b));
    return v;
}

TEST(Rtp, EncodeGivesSequenceTimestampMarkerAndSsrc)
{
    pjmedia_rtp_session s;
    // The session starts at sequence 65534 and timestamp 1000. The first packet carries 65534
    // itself but timestamp 1160, because the timestamp advances by the packet's length before the
    // header is written.
    ASSERT_EQ(pjmedia_rtp_session_init2(&s, 0, 0xA1B2C3D4, 65534, 1000), PJ_SUCCESS);
    // tsLen moves the clock and can differ from the payload length. The third packet has payload
    // type 101 and length 0, so it repeats timestamp 1320 while its sequence number still goes on,
    // wrapping from 65535 to 0. The fourth then has sequence 1 and timestamp 1320 + 160 = 1480.
    const struct {
        int pt, m, tsLen;
        uint16_t seq;
        uint32_t ts;
    } steps[] = {{0, 1, 160, 65534, 1160}, {0, 0, 160, 65535, 1320}, {101, 0, 0, 0, 1320}, {0, 0, 160, 1, 1480}};
    for (const auto& st : steps) {
        const void* hdr;
        int len;
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&s, st.pt, st.m, 160, st.tsLen, &hdr, &len), PJ_SUCCESS);
        // 12 bytes is the fixed RTP header without CSRCs or an extension; the payload is not part
        // of what the encoder returns.
        ASSERT_EQ(len, 12);
        const uint8_t* b = static_cast<const uint8_t*>(hdr);
        // 0x80 is version 2 in the top two bits, with padding, extension and CSRC count all zero.
        EXPECT_EQ(b[0], 0x80);
        // The marker is the top bit of the second byte and the payload type fills the lower seven.
        EXPECT_EQ(b[1], (st.m ? 0x80 : 0) | st.pt);
        EXPECT_EQ(b[2] << 8 | b[3], st.seq);
        EXPECT_EQ(uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7], st.ts);
        EXPECT_EQ(uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11], 0xA1B2C3D4u);
    }
}

TEST(Rtp, DecodeChecksEveryLength)
{
    // V=2, CC=1, X=1, P=1: header 12 + CSRC 4 + extension 4+4, payload 3, padding 2.
    const std::vector<uint8_t> good = Packet({0xB1, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, /*csrc*/ 1, 2, 3, 4,
                                              /*ext*/ 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, /*payload*/ 7, 8, 9, /*pad*/ 0, 2});
    // Each refused row makes one length field promise more than the packet holds or breaks a rule.
    // 0x8F announces 15 CSRCs, 60 bytes, where four follow. The extension length counts 32-bit
    // words, so 0xFFFF is far past the end. The last padding byte counts itself, so 0 is invalid,
    // 2 may use up a two-byte payload and 3 is one too many.
    const struct {
        const char* what;
        std::vector<uint8_t> pkt;
        pj_status_t status;
        unsigned payload;
    } cases[] = {
        {"complete", good, PJ_SUCCESS, 3},
        {"plain", Packet({0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5}), PJ_SUCCESS, 1},
        {"header only", Packet({0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), PJ_SUCCESS, 0},
        {"short", Packet({0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), PJMEDIA_RTP_EINLEN, 0},
        {"version 1", Packet({0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5}), PJMEDIA_RTP_EINVER, 0},
        {"CSRCs past the end", Packet({0x8F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 5, 5, 5}), PJMEDIA_RTP_EINLEN, 0},
        {"extension header cut", Packet({0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE}), PJMEDIA_RTP_EINLEN, 0},
        {"extension longer than packet",
         Packet({0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}), PJMEDIA_RTP_EINLEN, 0},
        {"padding 0", Packet({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 0}), PJMEDIA_RTP_EINLEN, 0},
        {"padding beyond payload", Packet({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 3}), PJMEDIA_RTP_EINLEN, 0},
        {"padding is all the payload", Packet({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 2}), PJ_SUCCESS, 0},
    };
    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A heap copy of exactly the packet: ASan sees any read past it.
        std::vector<uint8_t> pkt = c.pkt;
        const pjmedia_rtp_hdr* hdr;
        const void* payload;
        // 99 matches no expected payload length, so a successful decode that forgets to set the
        // length fails the comparison below.
        unsigned len = 99;
        ASSERT_EQ(pjmedia_rtp_decode_rtp(&s, pkt.data(), int(pkt.size()), &hdr, &payload, &len), c.status);
        if (c.status == PJ_SUCCESS) {
            EXPECT_EQ(len, c.payload);
            EXPECT_LE(static_cast<const uint8_t*>(payload) + len, pkt.data() + pkt.size());
        }
    }
    // The full packet is decoded once more to look at its contents. Payload byte 7 proves that
    // both the CSRC and the extension were skipped. The vector has to outlive every read through
    // hdr and payload.
    std::vector<uint8_t> pkt = good;
    const pjmedia_rtp_hdr* hdr;
    const void* payload;
    unsigned len;
    ASSERT_EQ(pjmedia_rtp_decode_rtp(&s, pkt.data(), int(pkt.size()), &hdr, &payload, &len), PJ_SUCCESS);
    EXPECT_EQ(static_cast<const uint8_t*>(payload)[0], 7);
    EXPECT_EQ(hdr->cc, 1u);
    EXPECT_EQ(ntohl(hdr->ssrc), 3u);
}

// One session takes all the packets below, and each expectation depends on the state the earlier
// ones left, so the order of the calls matters.
TEST(Rtp, SourceValidation)
{
    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 1);
    // Sequence and SSRC are put in network order, because the session reads the header as it would
    // arrive from the wire.
    auto hdr = [](uint16_t seq, uint32_t ssrc, int pt = 0) {
        pjmedia_rtp_hdr h{};
        h.v = 2;
        h.pt = unsigned(pt);
        h.seq = htons(seq);
        h.ssrc = htonl(ssrc);
        return h;
    };
    // Feeds one header to the session and returns the flags it raised; payload type 0 matches the
    // one given at init, so only the call that passes 8 raises badpt.
    auto update = [&](uint16_t seq, uint32_t ssrc, int pt = 0) {
        pjmedia_rtp_hdr h = hdr(seq, ssrc, pt);
        pjmedia_rtp_status st;
        pjmedia_rtp_session_update2(&s, &h, &st, PJ_TRUE);
        return st;
    };
    EXPECT_TRUE(update(65534, 7).status.flag.probation);  // a new source is on probation
    pjmedia_rtp_status st = update(65535, 7);
    EXPECT_EQ(st.status.value, 0);
    st = update(0, 7);  // wrap
    EXPECT_EQ(st.status.value, 0);
    // Wraps are counted in steps of 65536, so cycles plus the 16-bit sequence gives an extended
    // number that keeps rising: 65535 is followed by 65536 + 0.
    EXPECT_EQ(s.seq_ctrl.cycles, 65536u);
    EXPECT_TRUE(update(0, 7).status.flag.dup);
    EXPECT_TRUE(update(65530, 7).status.flag.outorder);  // late, within the misorder window
    EXPECT_TRUE(update(1, 7, 8).status.flag.badpt);
    // A big jump is bad once; the same jump continued is a restart.
    EXPECT_TRUE(update(30000, 7).status.flag.bad);
    // 30001 directly follows the sequence that was just refused. That is what tells a sender that
    // restarted from a single wild packet.
    EXPECT_TRUE(update(30001, 7).status.flag.restart);
    EXPECT_EQ(update(30002, 7).status.value, 0);
    // A new SSRC is adopted and validated again.
    st = update(100, 9);
    EXPECT_TRUE(st.status.flag.badssrc);
    EXPECT_TRUE(st.status.flag.probation);
    // The session has switched to SSRC 9, and one more packet in sequence, 101, is enough to end
    // the probation of the new source.
    EXPECT_EQ(s.peer_ssrc, 9u);
    EXPECT_EQ(update(101, 9).status.value, 0);
}

// One steady clock for both ends of a report exchange, moved by the test.
std::atomic<int64_t> g_fakeNowUs{0};
// A plain function, because clock_us takes a function pointer. It returns microseconds. The value
// is shared by the tests here, so each of them sets its own start time before it builds a session.
int64_t FakeNow() { return g_fakeNowUs.load(); }

// Reads a big-endian 32-bit word at a byte offset, byte by byte, so the offset needs no alignment.
// In a receiver report offset 8 is the source of the first block and 12 its loss word; in a sender
// report 16 is the RTP timestamp.
uint32_t Word(const void* pkt, size_t at)
{
    const uint8_t* b = static_cast<const uint8_t*>(pkt) + at;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Session a plays the receiver of b's stream and b the sender. A sender report goes from b to a
// and a receiver report comes back, with the fake clock moved between the steps. pkt and len are
// reused, so each compound is consumed before the next one is built.
TEST(Rtcp, ReportsRoundTripAndCountLossAndJitter)
{
    g_fakeNowUs = 1000000;
    pjmedia_rtcp_session a, b;
    pjmedia_rtcp_init(&a, "alice@test", 8000, 160, 0x1111);
    pjmedia_rtcp_init(&b, "bob@test", 8000, 160, 0x2222);
    a.clock_us = b.clock_us = &FakeNow;
    // a receives b's stream: 200 packets, 5 and 6 lost, every odd one 40
    // samples late: each transit difference is 40, so the estimate (RFC 3550
    // A.8) moves a sixteenth of the way at the first and settles at 40.
    pjmedia_rtcp_rx_source(&a, 0x2222);
    for (unsigned seq = 0; seq < 200; ++seq) {
        // The gap goes from an even packet, 4, to an odd one, 7, so received packets keep
        // alternating between on time and late and each transit difference stays 40.
        if (seq == 5 || seq == 6) continue;
        // Arrival is in samples of the 8000 Hz clock. Arrival minus timestamp is 100000 for even
        // packets and 100040 for odd ones.
        const int64_t arrival = 100000 + seq * 160 + (seq % 2 ? 40 : 0);
        pjmedia_rtcp_rx_rtp2(&a, 1000 + seq, seq * 160, 160, arrival);
        // After the first difference the estimate is 2.5, which is reported as 2.
        if (seq == 1) EXPECT_EQ(a.stat.rx.jitter, 2u);  // 40 / 16
    }
    EXPECT_EQ(a.stat.rx.pkt, 198u);
    EXPECT_NEAR(double(a.stat.rx.jitter), 40.0, 1.0);
    // The receiver report names the source of the RTP before any SR came.
    void* pkt;
    int len;
    pjmedia_rtcp_build_rtcp(&a, &pkt, &len);
    // A receiver report with one block takes 8 + 24 = 32 bytes, so a longer compound has another
    // RTCP packet behind it.
    ASSERT_GT(len, 32);
    // RTCP packet type 201 is a receiver report and 200, further down, a sender report.
    EXPECT_EQ(static_cast<uint8_t*>(pkt)[1], 201);
    EXPECT_EQ(Word(pkt, 8), 0x2222u);
    // The fraction is in 256ths: 2 lost of 200 expected gives 512 / 200 = 2 in whole numbers.
    // Building this report also closes the interval, which the second report of a depends on.
    EXPECT_EQ(static_cast<uint8_t*>(pkt)[12], 2u * 256 / 200);  // fraction lost

    // b sent 12 packets, the last (timestamp 11 * 160) 30 ms before its SR: the
    // SR's timestamp is the media clock at the SR's NTP time, one packet and
    // 240 samples later.
    for (int i = 0; i < 12; ++i) pjmedia_rtcp_tx_rtp2(&b, 160, 5000 + uint32_t(i) * 160);
    // 30 ms at 8000 Hz are 240 samples.
    g_fakeNowUs += 30000;
    pjmedia_rtcp_build_rtcp(&b, &pkt, &len);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<uint8_t*>(pkt)[1], 200);  // SR first
    // 5000 + 1760 + 160 + 240 = 7160.
    EXPECT_EQ(Word(pkt, 16), 5000u + 11 * 160 + 160 + 240);
    // 25 ms on the way, 100 ms at a, 25 ms back: a round trip of 50 ms.
    g_fakeNowUs += 25000;
    // Session a has to keep the time stamp of this report and the moment it came, because its next
    // report block returns both to b for the round trip.
    ASSERT_EQ(pjmedia_rtcp_rx_rtcp(&a, pkt, size_t(len)), PJ_SUCCESS);
    EXPECT_EQ(a.stat.rx_sr, 1u);
    EXPECT_EQ(a.stat.rx_sdes, 1u);
    EXPECT_EQ(a.peer_ssrc, 0x2222u);
    EXPECT_STREQ(a.peer_cname, "bob@test");
    // The sender report carries b's own totals: 12 packets and 1920 payload bytes.
    EXPECT_EQ(a.peer_sr_pkt, 12u);
    EXPECT_EQ(a.peer_sr_bytes, 12u * 160);
    g_fakeNowUs += 100000;
    // a has sent nothing: an RR whose block tells b about the loss.
    pjmedia_rtcp_build_rtcp(&a, &pkt, &len);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<uint8_t*>(pkt)[1], 201);
    // The low five bits of the first byte hold the number of report blocks.
    EXPECT_EQ(static_cast<uint8_t*>(pkt)[0] & 0x1F, 1);  // one report block
    g_fakeNowUs += 25000;
    ASSERT_EQ(pjmedia_rtcp_rx_rtcp(&b, pkt, size_t(len)), PJ_SUCCESS);
    // 150 ms have passed since b built its sender report. The block says that a held it for 100
    // ms, and b subtracts that, which leaves 50.
    EXPECT_EQ(b.stat.rtt_ms, 50u);
    EXPECT_EQ(b.stat.tx.loss, 2u);
    // The fraction covers only the interval since a's first report, while the loss count of 2 is
    // cumulative and therefore still there.
    EXPECT_EQ(b.stat.tx.fraction, 0u);  // nothing came since the previous report
    EXPECT_EQ(b.stat.tx.jitter, a.stat.rx.jitter);
    // BYE after the report.
    uint8_t buf[256];
    // n is the capacity of the buffer on the way in and the length of the packet on the way out.
    // With a capacity of 10 the last call must refuse rather than write a cut packet.
    size_t n = sizeof(buf);
    pj_str_t reason = pj_str(const_cast<char*>("bye"));
    ASSERT_EQ(pjmedia_rtcp_build_rtcp_bye(&a, buf, &n, &reason), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtcp_rx_rtcp(&b, buf, n), PJ_SUCCESS);
    EXPECT_EQ(b.stat.rx_bye, 1u);
    n = 10;
    EXPECT_EQ(pjmedia_rtcp_build_rtcp_bye(&a, buf, &n, nullptr), PJ_ETOOSMALL);
}

TEST(Rtcp, AnotherSourceStartsItsStatisticsOverAndItsReportsAreNotMixedIn)
{
    g_fakeNowUs = 5000000;
    pjmedia_rtcp_session a, b, c;
    pjmedia_rtcp_init(&a, "a", 8000, 160, 0x1111);
    pjmedia_rtcp_init(&b, "b", 8000, 160, 0x2222);
    pjmedia_rtcp_init(&c, "c", 8000, 160, 0x3333);
    a.clock_us = b.clock_us = c.clock_us = &FakeNow;
    pjmedia_rtcp_rx_source(&a, 0x2222);
    // Odd packets come 80 samples late, so there is some jitter that the later change of source
    // has to clear.
    for (unsigned seq = 0; seq < 10; ++seq) pjmedia_rtcp_rx_rtp2(&a, seq, seq * 160, 160, seq * 160 + (seq % 2) * 80);
    EXPECT_GT(a.stat.rx.jitter, 0u);
    // An SR of a source we do not play leaves the LSR alone.
    pjmedia_rtcp_tx_rtp2(&c, 160, 0);
    void* pkt;
    int len;
    // Having sent a packet, c opens its compound with a sender report, which is the kind that
    // could overwrite a's rx_lsr.
    pjmedia_rtcp_build_rtcp(&c, &pkt, &len);
    ASSERT_EQ(pjmedia_rtcp_rx_rtcp(&a, pkt, size_t(len)), PJ_SUCCESS);
    EXPECT_EQ(a.rx_lsr, 0u);
    EXPECT_EQ(a.peer_ssrc, 0x2222u);
    // Events count for the sequence, not for the jitter.
    const unsigned jitter = a.stat.rx.jitter;
    // The events go on from sequence 9 without a gap, so the packet count rises from 10 to 20.
    for (unsigned seq = 10; seq < 20; ++seq) pjmedia_rtcp_rx_event(&a, seq, 4);
    EXPECT_EQ(a.stat.rx.jitter, jitter);
    EXPECT_EQ(a.stat.rx.pkt, 20u);
    // The source changes: its statistics start from nothing.
    pjmedia_rtcp_rx_source(&a, 0x4444);
    pjmedia_rtcp_rx_rtp2(&a, 7000, 0, 160, 100);
    pjmedia_rtcp_rx_rtp2(&a, 7001, 160, 160, 260);
    // Both packets have a transit of 100 samples, so the new source adds no jitter of its own and
    // a value above zero would be left over from the old one. In the same way, measuring 7000
    // against the old sequence 19 would show up as a huge loss below.
    EXPECT_EQ(a.stat.rx.jitter, 0u);
    pjmedia_rtcp_build_rtcp(&a, &pkt, &len);
    ASSERT_GT(len, 32);
    EXPECT_EQ(Word(pkt, 8), 0x4444u);
    // The top byte of this word is the fraction lost; the mask leaves the 24-bit cumulative count.
    EXPECT_EQ(Word(pkt, 12) & 0xFFFFFF, 0u);  // nothing lost of the new source
    // A malformed compound is refused by the check without touching a session.
    const std::vector<uint8_t> cut = Packet({0x81, 201, 0, 1, 0, 0, 0, 1});
    uint32_t sender = 0;
    // The header announces one report block, but the packet ends after the eight bytes of the
    // header and SSRC.
    EXPECT_EQ(pjmedia_rtcp_check(cut.data(), cut.size(), &sender), PJMEDIA_RTCP_EINPKT);
    pjmedia_rtcp_build_rtcp(&b, &pkt, &len);
    // Session b has neither sent nor received media, and its compound must still be well formed
    // and name its sender.
    EXPECT_EQ(pjmedia_rtcp_check(pkt, size_t(len), &sender), PJ_SUCCESS);
    EXPECT_EQ(sender, 0x2222u);
}

TEST(Rtcp, MalformedCompoundPacketsAreRefused)
{
    // The RTCP length field counts 32-bit words minus one: 1 means 8 bytes, and 5 means 24, more
    // than the 8 that are there. In the last row the first packet is valid on its own, yet the
    // damaged second one makes the whole compound refused.
    const struct {
        const char* what;
        std::vector<uint8_t> pkt;
    } cases[] = {
        {"empty", {}},
        {"three bytes", Packet({0x80, 201, 0})},
        {"version 1", Packet({0x40, 201, 0, 1, 0, 0, 0, 1})},
        {"length beyond the packet", Packet({0x80, 201, 0, 5, 0, 0, 0, 1})},
        {"RR with a block that does not fit", Packet({0x81, 201, 0, 1, 0, 0, 0, 1})},
        {"SR too short", Packet({0x80, 200, 0, 1, 0, 0, 0, 1})},
        {"SDES item past the end", Packet({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 200, 0, 0})},
        {"SDES without end", Packet({0x81, 202, 0, 1, 0, 0, 0, 1})},
        {"second packet cut", Packet({0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 203})},
    };
    for (const auto& c : cases) {
        // A new session for each packet, so that a count of 1 in rx_bad comes from this packet
        // alone.
        pjmedia_rtcp_session s;
        pjmedia_rtcp_init(&s, "x", 8000, 160, 1);
        // For the empty row data() may be null with size 0; it must be refused and counted like
        // the others.
        std::vector<uint8_t> pkt = c.pkt;
        EXPECT_EQ(pjmedia_rtcp_rx_rtcp(&s, pkt.data(), pkt.size()), PJMEDIA_RTCP_EINPKT) << c.what;
        EXPECT_EQ(s.stat.rx_bad, 1u) << c.what;
    }
    // The bounds are 0.5 and 1.5 times 5000 ms. Two calls may give different values, and each
    // checks one bound.
    EXPECT_GE(pjmedia_rtcp_next_interval_ms(), 2500u);
    EXPECT_LE(pjmedia_rtcp_next_interval_ms(), 7500u);
}

// ---------------------------------------------------------------- UDP transport
class Transport : public PjTest::CoreFixture
{
protected:
    // Binds to no particular local address. Port 0 leaves the choice of the pair to the transport.
    // On success the caller has to close *tp.
    pj_status_t Create(int port, pjmedia_transport** tp)
    {
        return pjmedia_transport_udp_create3(m_endpt, PJ_AF_INET, "udpMediaTransp", nullptr, port, 0, tp);
    }
};

TEST_F(Transport, BindsBothPortsOrNone)
{
    const uint16_t p = PjTest::SparePort(true);
    ASSERT_NE(p, 0);
    pjmedia_transport* tp = nullptr;
    {
        // The block limits how long the port is held: it must be free again before the next case
        // and before the successful Create.
        PjTest::UdpSock holdRtp(p, true);
        ASSERT_TRUE(holdRtp.Ok());
        EXPECT_EQ(Create(p, &tp), PJ_STATUS_FROM_OS(EADDRINUSE));
        EXPECT_EQ(tp, nullptr);
    }
    {
        // Here the RTP port can be bound and the RTCP port cannot, so the transport has to undo
        // its first bind.
        PjTest::UdpSock holdRtcp(uint16_t(p + 1), true);
        ASSERT_TRUE(holdRtcp.Ok());
        EXPECT_EQ(Create(p, &tp), PJ_STATUS_FROM_OS(EADDRINUSE));
        // The RTP port it took for a moment is free again.
        PjTest::UdpSock again(p, true);
        EXPECT_TRUE(again.Ok());
    }
    ASSERT_EQ(Create(p, &tp), PJ_SUCCESS);
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    ASSERT_EQ(pjmedia_transport_get_info(tp, &info), PJ_SUCCESS);
    EXPECT_NE(info.sock_info.rtp_sock, PJ_INVALID_SOCKET);
    EXPECT_EQ(pj_sockaddr_get_port(&info.sock_info.rtp_addr_name), p);
    EXPECT_EQ(pj_sockaddr_get_port(&info.sock_info.rtcp_addr_name), p + 1);
    EXPECT_TRUE(pj_sockaddr_has_addr(&info.sock_info.rtp_addr_name));  // the host's address, not 0.0.0.0
    // Without the close-on-exec flag a program started by this process would inherit the socket
    // and keep the port taken after close.
    EXPECT_EQ(fcntl(info.sock_info.rtp_sock, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    {
        PjTest::UdpSock clash(p, true);
        EXPECT_FALSE(clash.Ok());
    }
    ASSERT_EQ(pjmedia_transport_close(tp), PJ_SUCCESS);
    // Both ports must be free as soon as close returns. The two sockets keep holding them, so the
    // port 0 case below has to find a different pair.
    PjTest::UdpSock a(p, true), b(uint16_t(p + 1), true);
    EXPECT_TRUE(a.Ok());
    EXPECT_TRUE(b.Ok());
    // Port 0: any free pair.
    ASSERT_EQ(Create(0, &tp), PJ_SUCCESS);
    pjmedia_transport_get_info(tp, &info);
    EXPECT_EQ(pj_sockaddr_get_port(&info.sock_info.rtcp_addr_name), pj_sockaddr_get_port(&info.sock_info.rtp_addr_name) + 1);
    pjmedia_transport_close(tp);
}

// Collects what the transport delivers. The mutex guards the two lists, which the callbacks fill
// while the test thread reads; offWorker is atomic because it is set outside the lock. endpt must
// be set before attach, since Add uses it on every packet.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> rtp, rtcp;
    std::atomic<bool> offWorker{false};
    pjmedia_endpt* endpt = nullptr;
    static void Rtp(void* u, void* pkt, pj_ssize_t size) { static_cast<Received*>(u)->Add(true, pkt, size); }
    static void Rtcp(void* u, void* pkt, pj_ssize_t size) { static_cast<Received*>(u)->Add(false, pkt, size); }
    // Stores its own copy of the bytes, so the test can read them after the callback has returned.
    void Add(bool isRtp, void* pkt, pj_ssize_t size)
    {
        if (!pjmedia_endpt_get_ioqueue(endpt)->OnWorker()) offWorker = true;
        std::lock_guard<std::mutex> lock(m);
        (isRtp ? rtp : rtcp).emplace_back(static_cast<uint8_t*>(pkt), static_cast<uint8_t*>(pkt) + size);
        cv.notify_all();
    }
    // Waits for running totals, as the lists are never emptied: a test that has seen 10 packets
    // and expects 10 more waits for 20. Returns false after ten seconds.
    bool Wait(size_t nRtp, size_t nRtcp)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return rtp.size() >= nRtp && rtcp.size() >= nRtcp; });
    }
};

std::vector<std::string> g_logLines;
std::mutex g_rtpLogMutex;
// Locks because lines can be logged on the loop's worker while the test thread runs, and builds
// the string from the given length.
void RtpLogFn(int, const char* data, int len)
{
    std::lock_guard<std::mutex> lock(g_rtpLogMutex);
    g_logLines.emplace_back(data, size_t(len));
}

pj_sockaddr Loopback(uint16_t port)
{
    pj_sockaddr a;
    pj_str_t lo = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_init(PJ_AF_INET, &a, &lo, port);
    return a;
}

TEST_F(Transport, ReceivesOnTheWorkerAndFollowsThePeer)
{
    pjmedia_transport* tp = nullptr;
    ASSERT_EQ(Create(0, &tp), PJ_SUCCESS);
    pjmedia_transport_info info;
    pjmedia_transport_get_info(tp, &info);
    const uint16_t ourRtp = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);

    // sdpPeer owns the announced address and never sends, natPeer is the real peer on another
    // port, stray is an unrelated source, and peerRtcp receives the RTCP.
    PjTest::UdpSock sdpPeer, natPeer, stray, peerRtcp;
    Received rx;
    rx.endpt = m_endpt;
    pj_sockaddr rem = Loopback(sdpPeer.Port()), remRtcp = Loopback(peerRtcp.Port());
    ASSERT_EQ(pjmedia_transport_attach(tp, &rx, &rem, &remRtcp, sizeof(rem), &Received::Rtp, &Received::Rtcp), PJ_SUCCESS);
    pj_log_set_log_func(&RtpLogFn);
    g_logLines.clear();

    // Before anything arrives we send to the SDP's address.
    std::vector<uint8_t> out = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 42}, got;
    ASSERT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(sdpPeer.Recv(got));
    EXPECT_EQ(got, out);
    ASSERT_EQ(pjmedia_transport_send_rtcp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(peerRtcp.Recv(got));

    // The peer speaks from another port (behind NAT) before its SDP address: we follow at once.
    natPeer.SendTo(ourRtp, out);
    // The destination moves on the worker when the packet is handled, so the test waits for the
    // delivery before it sends; otherwise the send could still go to the old address.
    ASSERT_TRUE(rx.Wait(1, 0));
    ASSERT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(natPeer.Recv(got));
    // A stray source needs ten packets in a row; nine do not move us.
    for (int i = 0; i < 9; ++i) stray.SendTo(ourRtp, out);
    ASSERT_TRUE(rx.Wait(10, 0));
    ASSERT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(natPeer.Recv(got));
    // The real peer interrupts the run; the stray starts again from one.
    natPeer.SendTo(ourRtp, out);
    for (int i = 0; i < 9; ++i) stray.SendTo(ourRtp, out);
    // 10 so far, 1 from natPeer and 9 from stray make 20. Stray has sent 18 by now, but only 9
    // since the interruption.
    ASSERT_TRUE(rx.Wait(20, 0));
    ASSERT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(natPeer.Recv(got));
    stray.SendTo(ourRtp, out);  // the tenth in a row
    ASSERT_TRUE(rx.Wait(21, 0));
    ASSERT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_TRUE(stray.Recv(got));
    EXPECT_FALSE(rx.offWorker.load());

    // An oversized datagram is dropped and counted.
    stray.SendTo(ourRtp, std::vector<uint8_t>(3000, 0x80));
    // A normal packet follows the oversized one from the same socket. Once it is delivered as
    // number 22, the big one has already been handled and the counters can be read.
    stray.SendTo(ourRtp, out);
    ASSERT_TRUE(rx.Wait(22, 0));
    pjmedia_transport_udp_stat st;
    ASSERT_EQ(pjmedia_transport_udp_get_stat(tp, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rx_dropped, 1u);
    // One switch to natPeer and one to stray; the interrupted runs must not count.
    EXPECT_EQ(st.rtp_switches, 2u);
    pj_log_set_log_func(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_rtpLogMutex);
        int switches = 0;
        const std::string to1 = "to 127.0.0.1:" + std::to_string(natPeer.Port());
        const std::string from2 = "from 127.0.0.1:" + std::to_string(natPeer.Port()) + " to 127.0.0.1:" + std::to_string(stray.Port());
        for (const auto& l : g_logLines) {
            if (l.find("Remote RTP address switched") == std::string::npos) continue;
            ++switches;
            EXPECT_TRUE(l.find(to1) != std::string::npos || l.find(from2) != std::string::npos) << l;
        }
        EXPECT_EQ(switches, 2);
    }
    // After detach no callback comes.
    pjmedia_transport_detach(tp, &rx);
    // Read after detach has returned, so no callback may still be adding to the list; a packet
    // sent from here on must leave the count as it is.
    size_t before;
    {
        std::lock_guard<std::mutex> lock(rx.m);
        before = rx.rtp.size();
    }
    stray.SendTo(ourRtp, out);
    EXPECT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), PJ_EINVALIDOP);
    ASSERT_EQ(pjmedia_transport_close(tp), PJ_SUCCESS);
    std::lock_guard<std::mutex> lock(rx.m);
    EXPECT_EQ(rx.rtp.size(), before);
}

}  // namespace

namespace {
// A receiver that asks for every packet's sender to become the destination.
struct Mover {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> fromPeer;
    static void Rtp(pjmedia_tp_cb_param* p)
    {
        auto* self = static_cast<Mover*>(p->user_data);
        // Asked for on every packet, even when the sender is already the destination; such a
        // request must not count as another switch.
        p->rem_switch = PJ_TRUE;
        std::lock_guard<std::mutex> lock(self->m);
        // from_peer compares the sender with the destination before this packet's move: false for
        // the first packet of a new sender, true for its second.
        self->fromPeer.push_back(p->from_peer != PJ_FALSE);
        self->cv.notify_all();
    }
    bool Wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return fromPeer.size() >= n; });
    }
};

// The receiver decides every move; a destination without an address (hold) is
// never sent to, also after a move.
TEST_F(Transport, ReceiverMovesTheDestinationAndHoldSendsNothing)
{
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(host);
        const bool hold = std::string(host) == "0.0.0.0";
        pjmedia_transport* tp = nullptr;
        ASSERT_EQ(Create(0, &tp), PJ_SUCCESS);
        pjmedia_transport_info info;
        pjmedia_transport_get_info(tp, &info);
        const uint16_t ourRtp = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
        PjTest::UdpSock sdpPeer, other;
        pj_sockaddr rem;
        pj_str_t h = pj_str(const_cast<char*>(host));
        pj_sockaddr_init(PJ_AF_INET, &rem, &h, sdpPeer.Port());
        Mover mv;
        // No RTCP address and no RTCP callback are given. Outside hold the RTCP send below must
        // still find a destination.
        ASSERT_EQ(pjmedia_transport_attach2(tp, &mv, &rem, nullptr, sizeof(rem), &Mover::Rtp, nullptr), PJ_SUCCESS);
        const std::vector<uint8_t> out = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 42};
        std::vector<uint8_t> got;
        EXPECT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), hold ? PJ_EINVALIDOP : PJ_SUCCESS);
        EXPECT_EQ(sdpPeer.Recv(got, 0), !hold);
        other.SendTo(ourRtp, out);
        other.SendTo(ourRtp, out);
        ASSERT_TRUE(mv.Wait(2));
        EXPECT_EQ(mv.fromPeer, (std::vector<bool>{false, true}));
        // In the hold round the move has been made and counted, yet sending stays refused: the
        // receiver's request does not end the hold.
        EXPECT_EQ(pjmedia_transport_send_rtp(tp, out.data(), out.size()), hold ? PJ_EINVALIDOP : PJ_SUCCESS);
        EXPECT_EQ(other.Recv(got, 0), !hold);
        EXPECT_EQ(pjmedia_transport_send_rtcp(tp, out.data(), out.size()), hold ? PJ_EINVALIDOP : PJ_SUCCESS);
        pjmedia_transport_udp_stat st;
        ASSERT_EQ(pjmedia_transport_udp_get_stat(tp, &st), PJ_SUCCESS);
        EXPECT_EQ(st.rtp_switches, 1u);
        ASSERT_EQ(pjmedia_transport_close(tp), PJ_SUCCESS);
    }
}
}  // namespace
