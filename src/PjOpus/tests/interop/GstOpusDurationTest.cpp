// Opus peers choose their packet duration (RFC 7587): GStreamer's opusenc at
// 10, 20, 40 and 60 ms frames and SILK-only 40 and 60 ms frames, played through
// the media core's stream with our codec on a simulated clock.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioCheck.h"
#include "PjMediaCore/tests/StreamHarness.h"
#include "PjOpus/PjOpusCodec.h"

namespace {

constexpr double c_durationFreq = 600;
const char* const c_opusAttrs = "a=rtpmap:106 opus/48000/2\r\n";

struct OpusCase {
    const char* what;
    const char* options;  // opusenc's
    unsigned ptimeMs;
    unsigned toc;         // the configuration (TOC >> 3) GStreamer must have used
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const OpusCase& c, std::ostream* os) { *os << c.what; }

class OpusDurations : public PjTest::StreamFixture, public ::testing::WithParamInterface<OpusCase>
{
protected:
    void SetUp() override
    {
        m_adapter = PjOpus::CreateOpusCodec({m_logs.R(), nullptr, {}});
        StreamFixture::SetUp();
    }
    void TearDown() override
    {
        StreamFixture::TearDown();  // the endpoint goes first, then the adapter
        m_adapter.reset();
    }
    // 150 buffers of 960 samples make 144000 samples, 3 s at 48000 Hz, which the packet count in
    // the test relies on.
    std::vector<PjTest::RtpPacket> GstPackets(const std::string& options)
    {
        return PjTest::GstRtpPackets(PjTest::GstSine(600, 48000, 150, 960) + " ! opusenc " + options +
                                     " ! rtpopuspay pt=106");
    }

    KtLogV2::TestSupport::CapturingRoot m_logs;
    std::unique_ptr<PjOpus::IOpusCodec> m_adapter;
};

TEST_P(OpusDurations, ThePeersToneIsPlayedWhole)
{
    const OpusCase& c = GetParam();
    const auto pkts = GstPackets(c.options);
    ASSERT_GE(pkts.size(), 3000u / c.ptimeMs - 1);
    EXPECT_EQ(unsigned(pkts[5].payload[0] >> 3), c.toc);
    // The RTP clock of Opus runs at 48 ticks per ms whatever the audio, so 60 ms packets step by
    // 2880.
    EXPECT_EQ(pkts[6].ts - pkts[5].ts, 48u * c.ptimeMs);
    Start("106", c_opusAttrs, "106", c_opusAttrs);
    // The callback cycles through 0, 2, 4, 1 and 3 sixteenths of a packet: at 60 ms 0, 7.5, 15,
    // 3.75 and 11.25, so at most a quarter of the packet's duration.
    const auto played =
        PlayOnClock(pkts, 48000, 3000, [&](size_t i) { return double((i * 7) % 5) * c.ptimeMs / 16; });
    const size_t skip = 48000 / 5;
    ASSERT_GT(played.size(), 2 * skip + 48000u);
    // Leaves out 9600 samples (200 ms) at the start and 14400 (300 ms) at the end; the size
    // asserted above keeps the unsigned subtraction from wrapping.
    const double share = PjTest::ToneShare(played.data() + skip, played.size() - 2 * skip - 4800, 48000, c_durationFreq);
    std::printf("tone share Opus %s: %.4f\n", c.what, share);
    EXPECT_GE(share, 0.99);
    pjmedia_stream_rx_counters rx{};
    ASSERT_EQ(pjmedia_stream_get_rx_counters(m_stream, &rx), PJ_SUCCESS);
    EXPECT_EQ(rx.parse_errors, 0u);
    EXPECT_EQ(rx.jb_discarded, 0u);
}

// A CELT frame lasts 20 ms at most, so the 40 and 60 ms packets hold two or three frames and keep
// configuration 31; SILK has frames of 40 and 60 ms, hence 10 and 11.
const OpusCase kCases[] = {
    {"CELT_10ms", "frame-size=10", 10, 30},
    {"CELT_20ms", "frame-size=20", 20, 31},
    {"CELT_40ms", "frame-size=40", 40, 31},
    {"CELT_60ms", "frame-size=60", 60, 31},
    {"SILK_40ms", "frame-size=40 audio-type=voice bandwidth=wideband bitrate=16000", 40, 10},
    {"SILK_60ms", "frame-size=60 audio-type=voice bandwidth=wideband bitrate=16000", 60, 11},
};

INSTANTIATE_TEST_SUITE_P(Peers, OpusDurations, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
