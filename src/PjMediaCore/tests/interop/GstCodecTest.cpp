// Our codecs against GStreamer's: payloads GStreamer encodes are decoded by
// ours, and ours are decoded by GStreamer; tone frequency and level are checked
// both ways. Packets travel as RFC 4571 files (rtpstreampay/rtpstreamdepay),
// so no real-time network run is needed.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "CodecHarness.h"
#include "CoreFixture.h"

namespace {

// One row drives both test directions: the rates and pt build and check the RTP side, while the
// encode and decode strings are pasted unchanged into GStreamer pipelines.
struct GstCase {
    const char* id;        // our codec
    unsigned rate;         // audio sample rate
    // Kept apart from rate because the two can differ: G722 carries 16000 Hz audio on an 8000 Hz
    // RTP clock.
    unsigned rtpClock;     // RTP clock rate
    unsigned pt;
    const char* encodingName;
    const char* encode;    // GStreamer encoder and payloader
    const char* decode;    // GStreamer depayloader and decoder
    // Applied in both directions, so a gain beyond this many dB fails just as a loss does.
    double maxLevelLossDb;
};

// A pt written inside an encode string must equal the row's pt field, since the decoding test
// compares it with every packet received.
const GstCase kCases[] = {
    {"PCMU", 8000, 8000, 0, "PCMU", "mulawenc ! rtppcmupay", "rtppcmudepay ! mulawdec", 0.5},
    {"PCMA", 8000, 8000, 8, "PCMA", "alawenc ! rtppcmapay", "rtppcmadepay ! alawdec", 0.5},
    {"GSM", 8000, 8000, 3, "GSM", "gsmenc ! rtpgsmpay", "rtpgsmdepay ! gsmdec", 3.0},
    {"G722", 16000, 8000, 9, "G722", "avenc_g722 ! rtpg722pay", "rtpg722depay ! avdec_g722", 1.0},
    {"speex/8000", 8000, 8000, 97, "SPEEX", "speexenc ! rtpspeexpay pt=97", "rtpspeexdepay ! speexdec", 3.0},
    {"speex/16000", 16000, 16000, 98, "SPEEX", "speexenc ! rtpspeexpay pt=98", "rtpspeexdepay ! speexdec", 3.0},
    {"speex/32000", 32000, 32000, 99, "SPEEX", "speexenc ! rtpspeexpay pt=99", "rtpspeexdepay ! speexdec", 3.0},
    {"L16/16000/1", 16000, 16000, 112, "L16",
     "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay pt=112", "rtpL16depay ! audioconvert", 0.1},
};

constexpr double kFreq = 800;
// A quarter of the 16-bit full scale: 0.25 * 32768 = 8192. Both tests are measured against it, so
// the GStreamer source and our own tone must share this peak.
constexpr double kAmp = 8192;  // audiotestsrc volume=0.25

class GstCodecs : public PjTest::CodecFixture, public ::testing::WithParamInterface<GstCase>
{
protected:
    // Frequency and level of the audio after the first 200 ms.
    static void CheckTone(const std::vector<int16_t>& pcm, unsigned rate, double maxLossDb)
    {
        // Guards the unsigned subtraction below, which removes a quarter of a second in total. At
        // 8000 Hz, 8000 samples lose 1600 at the start and 400 at the end, leaving 6000 to
        // measure.
        ASSERT_GT(pcm.size(), rate / 2);
        const int16_t* p = pcm.data() + rate / 5;
        const size_t n = pcm.size() - rate / 5 - rate / 20;  // decoders may fade the last frame
        EXPECT_NEAR(PjTest::Frequency(p, n, rate), kFreq, kFreq * 0.01);
        // The RMS of a sine is its peak over the square root of 2: 8192 gives about 5793, or 75.3
        // dB relative to one sample step.
        const double expectDb = 20 * std::log10(kAmp / std::sqrt(2.0));
        EXPECT_NEAR(20 * std::log10(PjTest::Rms(p, n)), expectDb, maxLossDb);
    }
};

TEST_P(GstCodecs, GStreamerEncodesWeDecode)
{
    const GstCase& c = GetParam();
    // c.rate / 50 is 20 ms of samples, for example 160 at 8000 Hz.
    const auto packets = PjTest::GstRtpPackets(PjTest::GstSine(int(kFreq), c.rate, 50, c.rate / 50) + " ! " + c.encode);
    ASSERT_GE(packets.size(), 40u);

    PjTest::OpenCodec codec(m_endpt, c.id);
    ASSERT_TRUE(codec.Ok());
    std::vector<int16_t> audio;
    for (auto p : packets) {
        ASSERT_EQ(p.pt, c.pt);
        ASSERT_EQ(codec.DecodePacket(p.payload, audio), PJ_SUCCESS) << "seq " << p.seq;
    }
    CheckTone(audio, c.rate, c.maxLevelLossDb);
}

TEST_P(GstCodecs, WeEncodeGStreamerDecodes)
{
    const GstCase& c = GetParam();
    PjTest::OpenCodec codec(m_endpt, c.id);
    ASSERT_TRUE(codec.Ok());
    const unsigned frame = codec.FrameSamples();
    const std::vector<int16_t> tone = PjTest::Tone(kFreq, c.rate, c.rate, kAmp);
    std::vector<uint8_t> stream;
    // Takes whole frames only, so a shorter remainder is never encoded. With 160-sample frames,
    // 8000 samples give i from 0 to 49.
    for (unsigned i = 0; (i + 1) * frame <= tone.size(); ++i) {
        std::vector<uint8_t> pkt;
        ASSERT_EQ(codec.Encode(&tone[i * frame], frame, pkt), PJ_SUCCESS);
        // The timestamp advances by 20 ms of RTP clock, not by the sample count: G722 steps 160
        // although 20 ms of its audio is 320 samples. This fits the audio only while a frame lasts
        // 20 ms.
        PjTest::AppendRtp(stream, uint8_t(c.pt), uint16_t(1000 + i), 5000 + i * (c.rtpClock / 50), pkt.data(),
                          pkt.size(), i == 0);
    }
    PjTest::TempDir dir;
    PjTest::WriteFile(dir.File("out.rtps"), stream);
    // A plain file carries no media description, so the caps must supply what the depayloader
    // needs; L16 also needs its channel count.
    const std::string caps = "application/x-rtp-stream,media=audio,clock-rate=" + std::to_string(c.rtpClock) +
                             ",encoding-name=" + c.encodingName + ",payload=" + std::to_string(c.pt) +
                             (std::string(c.encodingName) == "L16" ? ",channels=1" : "");
    // The timeout keeps a stalled pipeline from hanging the test. Nothing here resamples, so the
    // WAV keeps the decoder's own rate, which is compared with the row's below.
    const std::string cmd = "timeout 60 gst-launch-1.0 -q filesrc location=" + dir.File("out.rtps") + " ! \"" + caps +
                            "\" ! rtpstreamdepay ! " + c.decode +
                            " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! filesink location=" +
                            dir.File("out.wav");
    ASSERT_TRUE(PjTest::Run(cmd)) << cmd;
    unsigned rate = 0;
    const std::vector<int16_t> pcm = PjTest::ReadWavPcm(dir.File("out.wav"), &rate);
    EXPECT_EQ(rate, c.rate);
    CheckTone(pcm, c.rate, c.maxLevelLossDb);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstCodecs, ::testing::ValuesIn(kCases), [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
    // unique: "L16/16000/1" becomes "L16_16000_1".
    std::string n = info.param.id;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
