// The adapter's Opus against GStreamer's (RFC 7587 payloads): GStreamer's packets,
// also of 40 ms and with in-band FEC and a dropped packet, played through our codec
// and jitter buffer; ours decoded by GStreamer. Packets travel as RFC 4571 files.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/tests/AudioCheck.h"
#include "PjOpus/tests/CodecHelpers.h"

namespace {

constexpr double c_freq = 800;

class GstOpus : public PjOpusTest::OpusFixture
{
protected:
    // GStreamer's Opus RTP packets of 1 s of tone.
    std::vector<PjTest::RtpPacket> GstPackets(const std::string& encOptions)
    {
        return PjTest::GstRtpPackets(PjTest::GstSine(800, 48000, 50, 960) + " ! opusenc " + encOptions +
                                     " ! rtpopuspay pt=106");
    }
    // Plays the payloads through parse, the jitter buffer and the extended
    // operations (one packet ahead), leaving out the lost ones.
    std::vector<short> Play(PjOpusTest::OpenOpus& rx, const std::vector<PjTest::RtpPacket>& pkts,
                            const std::set<unsigned>& lost, unsigned reads)
    {
        std::vector<short> audio, frame;
        int seq = 0;
        unsigned next = 0;
        auto put = [&] {
            if (next >= pkts.size()) return false;
            std::vector<unsigned char> payload(pkts[next].payload.begin(), pkts[next].payload.end());
            if (lost.count(next)) seq += 1;  // a lost 20 ms packet leaves its sequence number
            else EXPECT_EQ(rx.Put(payload, seq), PJ_SUCCESS) << "packet " << next;
            ++next;
            return true;
        };
        // The network keeps two to three 20 ms entries ahead of playback.
        for (unsigned i = 0; i < reads; ++i) {
            while (seq < int(i) + 3 && put()) {}
            rx.Play(frame);
            audio.insert(audio.end(), frame.begin(), frame.end());
        }
        return audio;
    }
    static void CheckTone(const std::vector<short>& pcm, unsigned channels)
    {
        std::vector<int16_t> mono;
        for (size_t i = 0; i < pcm.size(); i += channels) mono.push_back(pcm[i]);
        ASSERT_GT(mono.size(), 24000u);
        const int16_t* p = mono.data() + 9600;
        const size_t n = mono.size() - 9600 - 2400;
        EXPECT_NEAR(PjTest::Frequency(p, n, 48000), c_freq, c_freq * 0.01);
        EXPECT_NEAR(20 * std::log10(PjTest::Rms(p, n)), 20 * std::log10(8192 / std::sqrt(2.0)), 2.0);
    }
};

TEST_F(GstOpus, GStreamerEncodesWePlay)
{
    Install();
    const struct { const char* what; const char* options; unsigned channelsOfStream; unsigned multi; } cases[] = {
        {"20 ms frames, 2-channel stream", "frame-size=20", 2, 0},
        {"40 ms packets split into 20 ms entries", "frame-size=40", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pkts = GstPackets(c.options);
        ASSERT_GE(pkts.size(), 20u);
        EXPECT_EQ(pkts[0].pt, 106);
        PjOpusTest::OpenOpus rx(m_mgr, c.channelsOfStream == 2 ? "opus/48000/2" : "opus/48000/1", false);
        const auto audio = Play(rx, pkts, {}, 50);
        CheckTone(audio, c.channelsOfStream);
        EXPECT_EQ(rx.Impl().Stats().droppedPackets, 0u);
        EXPECT_EQ(rx.Impl().Stats().badSeq, 0u);
        if (c.multi) EXPECT_GE(rx.Impl().Stats().multiFramePackets, 20u);
    }
}

TEST_F(GstOpus, GStreamerFecRecoversDroppedPackets)
{
    Install();
    const auto pkts = GstPackets("frame-size=20 inband-fec=true packet-loss-percentage=20 bitrate=32000");
    ASSERT_GE(pkts.size(), 45u);
    PjOpusTest::OpenOpus withFec(m_mgr, "opus/48000/1", true), withoutFec(m_mgr, "opus/48000/1", false);
    Play(withFec, pkts, {20, 35}, 48);
    Play(withoutFec, pkts, {20, 35}, 48);
    // The start-up read and both drops; only a packet that carries FEC data recovers
    // (the first packet carries none, nor does every later one of a hybrid tone).
    EXPECT_GE(withFec.Impl().Stats().fecOk, 1u);
    EXPECT_EQ(withFec.Impl().Stats().fecOk + withFec.Impl().Stats().fecFailed, 1u + 2u);
    EXPECT_EQ(withFec.Impl().Stats().concealCalls, 0u);
    // Whether the peer sends FEC follows the SDP we sent, not its own: a codec whose
    // remote SDP left useinbandfec out still decodes the FEC that arrives at both drops
    // (only the start-up read, before any packet showed FEC, is concealed).
    EXPECT_EQ(withoutFec.Impl().Stats().fecAttempts, 2u);
    EXPECT_EQ(withoutFec.Impl().Stats().fecOk + withoutFec.Impl().Stats().fecFailed, 2u);
    EXPECT_EQ(withoutFec.Impl().Stats().concealCalls, 1u);
}

TEST_F(GstOpus, WeEncodeGStreamerDecodes)
{
    Install();
    PjOpusTest::OpenOpus tx(m_mgr, "opus/48000/2", true);
    std::vector<uint8_t> stream;
    for (unsigned i = 0; i < 50; ++i) {
        const auto mono = PjTest::Tone(c_freq, 48000, 960, 8192, i * 960);
        std::vector<short> stereo;
        for (short s : mono) stereo.insert(stereo.end(), {s, s});
        const auto pkt = tx.Encode(stereo);
        ASSERT_FALSE(pkt.empty());
        PjTest::AppendRtp(stream, 106, uint16_t(7 + i), 1000 + i * 960, pkt.data(), pkt.size(), i == 0);
    }
    PjTest::TempDir dir;
    PjTest::WriteFile(dir.File("out.rtps"), stream);
    const std::string cmd =
        "timeout 60 gst-launch-1.0 -q filesrc location=" + dir.File("out.rtps") +
        " ! \"application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=OPUS,payload=106\" ! "
        "rtpstreamdepay ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,channels=1,rate=48000 ! wavenc ! filesink location=" + dir.File("out.wav");
    ASSERT_TRUE(PjTest::Run(cmd)) << cmd;
    unsigned rate = 0;
    const std::vector<int16_t> pcm = PjTest::ReadWavPcm(dir.File("out.wav"), &rate);
    EXPECT_EQ(rate, 48000u);
    CheckTone(std::vector<short>(pcm.begin(), pcm.end()), 1);
}

} // namespace
