// Our RTP and RTCP against implementations we did not write: a Python decoder
// written from RFC 3550, GStreamer's rtpbin sending RTCP to us, and
// GStreamer's SDP parser reading our printed SDP.
#include <gst/sdp/sdp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "Child.h"
#include "CoreFixture.h"
#include "NetHelpers.h"

#ifndef KT_TOOLS_DIR
#error "KT_TOOLS_DIR must name the tools folder"
#endif

namespace {

// Each non-empty line the script prints becomes one JSON value, so the result has one entry per
// framed packet. A failed run is recorded without stopping the test, which is why callers assert
// the size before they index.
std::vector<nlohmann::json> Decode(const std::string& kind, const std::string& file)
{
    PjTest::TempDir dir;
    const std::string out = dir.File("out.json");
    EXPECT_TRUE(PjTest::Run(KT_PYTHON " " KT_TOOLS_DIR "/rtppeer/rtpcheck.py " + kind + " " + file + " > " + out));
    std::vector<nlohmann::json> res;
    const auto bytes = PjTest::ReadFile(out);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) res.push_back(nlohmann::json::parse(line));
    return res;
}

// Puts a 16-bit big-endian length before the packet, so packets of different sizes can share one
// file: 172 bytes are preceded by 0x00 0xAC. A packet may be at most 65535 bytes, as higher bits
// of n would be lost.
void AppendFramed(std::vector<uint8_t>& s, const void* p, size_t n)
{
    s.push_back(uint8_t(n >> 8));
    s.push_back(uint8_t(n));
    s.insert(s.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}

TEST(RtpInterop, PythonDecoderReadsOurRtpAndRtcp)
{
    pjmedia_rtp_session s;
    // Both counters start just below their wrap. The timestamp is advanced before a header is
    // written, so the first packet carries 4294967000 + 160 = 4294967160; the next sum,
    // 4294967320, less 2^32 gives 24. The sequence number is used first and then advanced: 65535,
    // 0, 1.
    ASSERT_EQ(pjmedia_rtp_session_init2(&s, 8, 0xCAFEBABE, 65535, 4294967000u), PJ_SUCCESS);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        const void* hdr;
        int len;
        pjmedia_rtp_encode_rtp(&s, 8, i == 0, 160, 160, &hdr, &len);
        std::vector<uint8_t> pkt(static_cast<const uint8_t*>(hdr), static_cast<const uint8_t*>(hdr) + len);
        pkt.insert(pkt.end(), 160, uint8_t(0xD5));
        AppendFramed(stream, pkt.data(), pkt.size());
    }
    PjTest::TempDir dir;
    PjTest::WriteFile(dir.File("rtp"), stream);
    const auto rtp = Decode("rtp", dir.File("rtp"));
    ASSERT_EQ(rtp.size(), 3u);
    const unsigned seqs[] = {65535, 0, 1};
    const uint32_t tss[] = {4294967160u, 24u, 184u};  // the timestamp wraps too
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rtp[i]["v"], 2);
        EXPECT_EQ(rtp[i]["pt"], 8);
        EXPECT_EQ(rtp[i]["m"], i == 0 ? 1 : 0);
        EXPECT_EQ(rtp[i]["seq"], seqs[i]);
        EXPECT_EQ(rtp[i]["ts"], tss[i]);
        EXPECT_EQ(rtp[i]["ssrc"], 0xCAFEBABEu);
        // The payload comes back as text with two characters per byte, so 160 bytes make 320.
        EXPECT_EQ(rtp[i]["payload"].get<std::string>().size(), 320u);
    }

    // SR + SDES, then RR + SDES + BYE, from two sessions that exchanged media.
    pjmedia_rtcp_session a;
    pjmedia_rtcp_init(&a, "alice@example", 8000, 160, 0x0A0A0A0A);
    for (unsigned i = 0; i < 10; ++i) pjmedia_rtcp_tx_rtp2(&a, 160, i * 160);
    // Sequence numbers 500 to 519 with 507 left out: 20 expected and 19 received, so the report
    // block must show one lost and 519 as the highest.
    for (unsigned seq = 0; seq < 20; ++seq)
        if (seq != 7) pjmedia_rtcp_rx_rtp2(&a, 500 + seq, seq * 160, 160, 9000 + seq * 160);
    std::vector<uint8_t> rtcp;
    void* pkt;
    int len;
    pjmedia_rtcp_build_rtcp(&a, &pkt, &len);
    AppendFramed(rtcp, pkt, size_t(len));
    uint8_t bye[512];
    // Holds the buffer's capacity going in and the length written coming out.
    size_t byeLen = sizeof(bye);
    // Must follow the first report: that one took account of the ten packets sent, and with no
    // packet sent in between, this compound opens with a receiver report instead of a second
    // sender report.
    ASSERT_EQ(pjmedia_rtcp_build_rtcp_bye(&a, bye, &byeLen, nullptr), PJ_SUCCESS);
    AppendFramed(rtcp, bye, byeLen);
    PjTest::WriteFile(dir.File("rtcp"), rtcp);
    const auto r = Decode("rtcp", dir.File("rtcp"));
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].size(), 2u);
    EXPECT_EQ(r[0][0]["pt"], 200);
    EXPECT_EQ(r[0][0]["ssrc"], 0x0A0A0A0Au);
    EXPECT_EQ(r[0][0]["packets"], 10);
    EXPECT_EQ(r[0][0]["octets"], 1600);
    ASSERT_EQ(r[0][0]["blocks"].size(), 1u);
    EXPECT_EQ(r[0][0]["blocks"][0]["lost"], 1);
    // The fraction lost is an 8-bit fixed-point share: 1 of 20 in 256ths is 12.8, cut to 12.
    EXPECT_EQ(r[0][0]["blocks"][0]["fraction"], 256 / 20);
    EXPECT_EQ(r[0][0]["blocks"][0]["ext_seq"], 519);
    EXPECT_EQ(r[0][1]["pt"], 202);
    // SDES item type 1 is the CNAME; it is a string here because JSON object keys are strings.
    EXPECT_EQ(r[0][1]["chunks"][0]["items"]["1"], "alice@example");
    ASSERT_EQ(r[1].size(), 3u);
    EXPECT_EQ(r[1][0]["pt"], 201);  // nothing sent since the SR
    EXPECT_EQ(r[1][2]["pt"], 203);
    EXPECT_EQ(r[1][2]["ssrcs"][0], 0x0A0A0A0Au);
}

class Interop : public PjTest::CoreFixture
{
};

// Shared by the transport's callback and the waiting test. The mutex guards the session as well as
// the counts, so the test must hold it while reading the statistics.
struct RtcpSink {
    std::mutex m;
    std::condition_variable cv;
    pjmedia_rtcp_session sess;
    int good = 0, bad = 0;
    static void OnRtcp(void* u, void* pkt, pj_ssize_t size)
    {
        auto* self = static_cast<RtcpSink*>(u);
        std::lock_guard<std::mutex> lock(self->m);
        (pjmedia_rtcp_rx_rtcp(&self->sess, pkt, size_t(size)) == PJ_SUCCESS ? self->good : self->bad)++;
        self->cv.notify_all();
    }
};

TEST_F(Interop, WeParseRtcpOfGStreamersRtpbin)
{
    pjmedia_transport* tp = nullptr;
    ASSERT_EQ(pjmedia_transport_udp_create3(m_endpt, PJ_AF_INET, "rtcp-test", nullptr, 0, 0, &tp), PJ_SUCCESS);
    pjmedia_transport_info info;
    pjmedia_transport_get_info(tp, &info);
    // The transport was created with port 0, so the real port is read back here. GStreamer sends
    // RTP to it and RTCP to the port above.
    const unsigned port = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
    RtcpSink sink;
    // The session has to be ready before the attach below, since a callback may use it from then
    // on.
    pjmedia_rtcp_init(&sink.sess, "us", 8000, 160, 0x12345678);
    PjTest::UdpSock peer;
    pj_sockaddr rem;
    pj_str_t lo = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_init(PJ_AF_INET, &rem, &lo, peer.Port());
    // The peer socket just lends a remote port for the attach; nothing is read from it. RTP has no
    // callback, so audio packets do not touch the sink.
    ASSERT_EQ(pjmedia_transport_attach(tp, &sink, &rem, nullptr, sizeof(rem), nullptr, &RtcpSink::OnRtcp), PJ_SUCCESS);
    // The RTCP sink may get its first packet seconds after the audio starts: async=false keeps the
    // pipeline from waiting for it, and sync=false sends each report at once.
    PjTest::Child gst("exec gst-launch-1.0 -q rtpbin name=rb audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! "
                      "rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(port) +
                      " rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(port + 1) +
                      " sync=false async=false");
    {
        // GStreamer's first report comes after its randomised initial interval (a few seconds).
        std::unique_lock<std::mutex> lock(sink.m);
        // A report that fails to parse ends the wait too, so the failure shows at once and not
        // after 20 s. The lock stays held through the checks, so a later report cannot change the
        // counts midway.
        ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(20), [&] { return sink.good > 0 || sink.bad > 0; }));
        EXPECT_EQ(sink.bad, 0);
        EXPECT_EQ(sink.sess.stat.rx_sr, 1u);
        EXPECT_EQ(sink.sess.stat.rx_sdes, 1u);
        EXPECT_NE(std::string(sink.sess.peer_cname).find('@'), std::string::npos);  // GStreamer's user@host
        EXPECT_NE(sink.sess.peer_ssrc, 0u);
        EXPECT_GT(sink.sess.peer_sr_pkt, 0u);
    }
    gst.Stop();
    // Closed while the sink is still in scope, as the transport holds a pointer to it for its
    // callback.
    pjmedia_transport_close(tp);
}

TEST_F(Interop, GStreamersSdpParserReadsOurPrint)
{
    // The session id needs more than 32 bits, the video stream is refused with port 0, and its own
    // connection line carries a TTL.
    const std::string text =
        "v=0\r\no=- 3912345678901234567 2 IN IP4 192.168.1.10\r\ns=call\r\nc=IN IP4 192.168.1.10\r\nb=AS:84\r\n"
        "t=0 0\r\na=tool:x\r\nm=audio 4000 RTP/AVP 106 0 101\r\na=rtpmap:106 opus/48000/2\r\n"
        "a=fmtp:106 useinbandfec=1\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\na=sendrecv\r\n"
        "m=video 0 RTP/AVP 96\r\nc=IN IP4 10.0.0.1/127\r\n";
    pj_pool_t* pool = pjmedia_endpt_create_pool(m_endpt, "sdp", 4096, 1024);
    // The parser takes a writable buffer, so it gets a copy, which stays alive until the session
    // has been printed.
    std::string copy = text;
    pjmedia_sdp_session* s = nullptr;
    ASSERT_EQ(pjmedia_sdp_parse(pool, copy.data(), copy.size(), &s), PJ_SUCCESS);
    char buf[4096];
    const int n = pjmedia_sdp_print(s, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    GstSDPMessage* msg = nullptr;
    ASSERT_EQ(gst_sdp_message_new(&msg), GST_SDP_OK);
    // The length is passed explicitly, so the parser reads exactly the n bytes that were printed.
    ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(buf), guint(n), msg), GST_SDP_OK);
    EXPECT_STREQ(gst_sdp_message_get_version(msg), "0");
    // GStreamer keeps the id as text, so a digit lost to a narrower number type would show here.
    EXPECT_STREQ(gst_sdp_message_get_origin(msg)->sess_id, "3912345678901234567");
    EXPECT_STREQ(gst_sdp_message_get_session_name(msg), "call");
    EXPECT_STREQ(gst_sdp_message_get_connection(msg)->address, "192.168.1.10");
    ASSERT_EQ(gst_sdp_message_medias_len(msg), 2u);
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, 0);
    EXPECT_STREQ(gst_sdp_media_get_media(m), "audio");
    EXPECT_EQ(gst_sdp_media_get_port(m), 4000u);
    EXPECT_STREQ(gst_sdp_media_get_proto(m), "RTP/AVP");
    ASSERT_EQ(gst_sdp_media_formats_len(m), 3u);
    EXPECT_STREQ(gst_sdp_media_get_format(m, 2), "101");
    EXPECT_STREQ(gst_sdp_media_get_attribute_val_n(m, "rtpmap", 0), "106 opus/48000/2");
    EXPECT_STREQ(gst_sdp_media_get_attribute_val(m, "fmtp"), "106 useinbandfec=1");
    EXPECT_STREQ(gst_sdp_media_get_attribute_val(m, "ptime"), "20");
    const GstSDPMedia* v = gst_sdp_message_get_media(msg, 1);
    EXPECT_EQ(gst_sdp_media_get_port(v), 0u);
    // The 127 comes from the "/127" after the address, so our print must keep that suffix.
    EXPECT_EQ(gst_sdp_media_get_connection(v, 0)->ttl, 127u);
    // The strings and media read above belong to the message, so it is freed after the last check.
    gst_sdp_message_free(msg);
    pj_pool_release(pool);
}

}  // namespace
