// The media core's RTP stream with the adapter's Opus: an SDP with the standard
// "opus/48000/2" rtpmap, a plain socket peer sending libopus packets (with in-band
// FEC and a dropped packet), the stream's own playback path and sending path, and
// what they allocate.
#include <opus.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "Opus/tests/OpusTestPackets.h"
#include "PjMediaCore/tests/AudioCheck.h"
#include "PjMediaCore/tests/DeviceTicks.h"
#include "PjMediaCore/tests/StreamHarness.h"
#include "PjOpus/PjOpusCodec.h"
#include "TestSupport/AllocCount.h"

namespace {

constexpr double c_freq = 800;
const char* const c_opusAttrs = "a=rtpmap:106 opus/48000/2\r\n";

class OpusStream : public PjTest::StreamFixture
{
protected:
    void SetUp() override
    {
        m_adapter = PjOpus::CreateOpusCodec({m_logs.R(), nullptr, {}});
        StreamFixture::SetUp();
    }
    void TearDown() override
    {
        if (!m_down) StreamFixture::TearDown();  // the endpoint goes first, then the adapter
        m_adapter.reset();
    }
    // Sends 1 s of tone as 20 ms Opus packets (one read per packet, the network one
    // packet ahead), leaving out the dropped ones; returns the first channel played.
    std::vector<int16_t> Exchange(const std::set<unsigned>& dropped)
    {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
        std::vector<int16_t> played;
        unsigned sent = 0;
        auto send = [&](unsigned i) {
            const auto pcm = PjTest::Tone(c_freq, 48000, 960, 8192, i * 960);
            std::vector<uint8_t> pkt(1500);
            pkt.resize(size_t(opus_encode(enc, pcm.data(), 960, pkt.data(), 1500)));
            if (dropped.count(i)) return;
            m_peer.SendTo(m_ourPort, PjTest::MakeRtp(106, uint16_t(100 + i), 5000 + i * 960, 0x1234, pkt));
            ++sent;
        };
        send(0);
        for (unsigned i = 0; i < 50; ++i) {
            send(i + 1);
            EXPECT_TRUE(WaitPackets(sent));
            const std::vector<int16_t> f = Get();
            for (size_t k = 0; k < f.size(); k += 2) played.push_back(f[k]);
        }
        opus_encoder_destroy(enc);
        return played;
    }
    // The decoding statistics the codec printed when the stream went.
    std::string CodecStats()
    {
        StreamFixture::TearDown();
        m_down = true;
        for (const auto& l : m_logs.Lines())
            if (l.find("|Stats:\n") != std::string::npos) return l;
        return {};
    }

    KtLogV2::TestSupport::CapturingRoot m_logs;
    std::unique_ptr<PjOpus::IOpusCodec> m_adapter;
    bool m_down = false;
};

TEST_F(OpusStream, PlaysPeerAudioAndRecoversADroppedPacketFromFec)
{
    Start("106", c_opusAttrs, "106", std::string(c_opusAttrs) + "a=fmtp:106 useinbandfec=1\r\n");
    EXPECT_EQ(Spf(), 1920u);  // 20 ms of 2 channels
    const auto played = Exchange({25});
    ASSERT_GE(played.size(), 48000u);
    EXPECT_NEAR(PjTest::Frequency(played.data() + 9600, played.size() - 14400, 48000), c_freq, 8);
    const std::string stats = CodecStats();
    EXPECT_NE(stats.find("recover (FEC)"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\n    jb no frame = 0 "), std::string::npos) << stats;
    EXPECT_NE(stats.find("    bad seq = 0 (0.0%)\nrecover"), std::string::npos) << stats;
    // The dropped packet comes back from the FEC data of the next one; the start-up
    // read finds the first packet, which carries none.
    EXPECT_NE(stats.find("\nrecover (FEC) = 2 (4.0%)\n    ok = 1 (50.0%)\n    failed = 1 "), std::string::npos)
        << stats;
}

TEST_F(OpusStream, WithoutUseinbandfecTheLossIsConcealed)
{
    Start("106", c_opusAttrs, "106", c_opusAttrs);
    Exchange({25});
    const std::string stats = CodecStats();
    // The start-up read and the dropped packet, both concealed.
    EXPECT_NE(stats.find("\nrecover (PLC) = 2 (4.0%)\n    ok = 2 (100.0%)\n"), std::string::npos) << stats;
}

TEST_F(OpusStream, SendsMonoOpusThePeerDecodes)
{
    Start("106", c_opusAttrs, "106", c_opusAttrs);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> got;
    for (unsigned i = 0; i < 25; ++i) {
        const auto mono = PjTest::Tone(c_freq, 48000, 960, 8192, i * 960);
        std::vector<int16_t> stereo;
        for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
        Put(stereo.data(), stereo.size());
        const auto pkts = Receive(1);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].pt, 106u);
        EXPECT_EQ(pkts[0].payload[0] & 0x4, 0);  // mono on the wire
        std::vector<int16_t> pcm(960);
        ASSERT_EQ(opus_decode(dec, pkts[0].payload.data(), opus_int32(pkts[0].payload.size()), pcm.data(), 960, 0), 960);
        got.insert(got.end(), pcm.begin(), pcm.end());
    }
    opus_decoder_destroy(dec);
    EXPECT_NEAR(PjTest::Frequency(got.data() + 4800, got.size() - 4800, 48000), c_freq, 8);
}

} // namespace

namespace {

// The device thread's side of an Opus call allocates nothing once running, whatever the
// network does: jitter that makes playback shorten and stretch its audio (so a port frame
// may end in any part of a 2.5 ms step), losses concealed or recovered from FEC.
TEST_F(OpusStream, PlaybackAndSendingAllocateNothingPerFrameThroughJitterAndLoss)
{
    if (!TestSupport::AllocCountAvailable()) GTEST_SKIP() << "the sanitizer's allocator stays in place";
    for (const bool fec : {false, true}) {
        SCOPED_TRACE(fec ? "in-band FEC" : "concealment");
        Stop();
        Start("106", c_opusAttrs, "106", std::string(c_opusAttrs) + (fec ? "a=fmtp:106 useinbandfec=1\r\n" : ""));
        // 20 s of 20 ms packets: jitter of up to 60 ms for the first 10 s, on time after;
        // a loss every 41st.
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fec ? 20 : 0));
        const unsigned packets = 1000;
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<std::vector<unsigned>> arrivals(packets + 8);
        for (unsigned i = 0; i < packets; ++i) {
            const auto pcm = PjTest::Tone(c_freq, 48000, 960, 8192, i * 960);
            std::vector<uint8_t> pkt(1500);
            pkt.resize(size_t(opus_encode(enc, pcm.data(), 960, pkt.data(), 1500)));
            pkts.push_back(PjTest::MakeRtp(106, uint16_t(100 + i), 5000 + i * 960, 0x1234, pkt));
            if (i % 41 == 40) continue;
            const unsigned late = i < 500 ? (i * 7 % 4) : 0;  // in port frames of 20 ms
            arrivals[i + late].push_back(i);
        }
        opus_encoder_destroy(enc);
        // Reception is left out: the packets' arrival is the network thread's work.
        const unsigned allocs = PjTest::DeviceTickAllocations(m_stream, m_port, pkts, arrivals, packets, 100, false);
        EXPECT_EQ(allocs, 0u);
        const pjmedia_stream_rx_counters rx = Counters();
        EXPECT_GT(rx.lost_frames, 10u);
        EXPECT_EQ(rx.decode_errors, 0u);
        EXPECT_GT(PjMediaCore::StreamGetPlayoutStats(m_stream).shortened, 0u);  // the jitter moved playback
    }
}

}  // namespace
