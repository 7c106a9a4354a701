// Peers choose their packet duration: GStreamer's payloaders at 10, 20, 30 and
// 60 ms, played through the stream's receive path, jitter buffer and port on a
// simulated clock. What we play must be the peer's tone, without stale or
// missing samples.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "StreamHarness.h"

namespace {

constexpr double c_freq = 600;

struct DurationCase {
    const char* codec;
    unsigned ptimeMs;
    const char* media;   // payload type of the SDPs
    unsigned rate;       // audio sample rate
    unsigned rtpClock;
    const char* encode;  // GStreamer encoder and payloader
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.codec << "_" << c.ptimeMs << "ms"; }

class PacketDurations : public PjTest::StreamFixture, public ::testing::WithParamInterface<DurationCase>
{
protected:
    // GStreamer's tone (3 s by default; in 10 ms buffers) in packets of the case's duration.
    std::vector<PjTest::RtpPacket> GstPackets(const DurationCase& c, unsigned buffers = 300)
    {
        const std::string ns = std::to_string(c.ptimeMs * 1000000ull);
        return PjTest::GstRtpPackets(PjTest::GstSine(int(c_freq), c.rate, buffers, c.rate / 100) + " ! " + c.encode +
                                     " min-ptime=" + ns + " max-ptime=" + ns);
    }
};

TEST_P(PacketDurations, ThePeersToneIsPlayedWhole)
{
    const DurationCase& c = GetParam();
    const auto pkts = GstPackets(c);
    ASSERT_EQ(pkts.size(), 3000u / c.ptimeMs);
    ASSERT_EQ(pkts[1].ts - pkts[0].ts, c.rtpClock * c.ptimeMs / 1000);
    Start(c.media, "", c.media, "");
    // Every packet comes a little late or early (up to a quarter of its duration).
    const auto played = PlayOnClock(pkts, c.rtpClock, 3000, [&](size_t i) { return double((i * 7) % 5) * c.ptimeMs / 16; });
    // The start-up (prefetch) and the end (the peer stopped) are left out.
    const size_t skip = c.rate / 5;
    ASSERT_GT(played.size(), 2 * skip + c.rate);
    const double share = PjTest::ToneShare(played.data() + skip, played.size() - 2 * skip - c.rate / 10, c.rate, c_freq);
    std::printf("tone share %s %u ms: %.4f\n", c.codec, c.ptimeMs, share);
    EXPECT_GE(share, 0.99);
    pjmedia_stream_rx_counters rx{};
    ASSERT_EQ(pjmedia_stream_get_rx_counters(m_stream, &rx), PJ_SUCCESS);
    EXPECT_EQ(rx.parse_errors, 0u);
    EXPECT_EQ(rx.jb_discarded, 0u);
}

TEST_P(PacketDurations, ABunchAfterAStallIsKeptWhole)
{
    // A loaded sender stalls now and then and sends what it owes at once: every
    // 1.5 s, 150 ms of packets arrive together at the stall's end. The buffer keeps
    // what came, whatever each packet holds; the player shortens the delay smoothly.
    const DurationCase& c = GetParam();
    const auto pkts = GstPackets(c, 600);
    Start(c.media, "", c.media, "");
    constexpr double period = 1500, stall = 150;
    PlayOnClock(pkts, c.rtpClock, 6000, [&](size_t i) {
        const double in = std::fmod(double(uint32_t(pkts[i].ts - pkts[0].ts)) * 1000.0 / c.rtpClock + 500, period);
        return in < stall ? stall - in : 0.0;
    });
    const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
    EXPECT_EQ(st.jbDiscarded, 0u);
    EXPECT_GT(st.shortened, 0u);
}

const DurationCase kDurationCases[] = {
    {"PCMU", 10, "0", 8000, 8000, "mulawenc ! rtppcmupay"},  {"PCMU", 20, "0", 8000, 8000, "mulawenc ! rtppcmupay"},
    {"PCMU", 30, "0", 8000, 8000, "mulawenc ! rtppcmupay"},  {"PCMU", 60, "0", 8000, 8000, "mulawenc ! rtppcmupay"},
    {"G722", 10, "9", 16000, 8000, "avenc_g722 ! rtpg722pay"}, {"G722", 20, "9", 16000, 8000, "avenc_g722 ! rtpg722pay"},
    {"G722", 30, "9", 16000, 8000, "avenc_g722 ! rtpg722pay"}, {"G722", 60, "9", 16000, 8000, "avenc_g722 ! rtpg722pay"},
};

auto CaseName(const ::testing::TestParamInfo<DurationCase>& info)
{
    return std::string(info.param.codec) + "_" + std::to_string(info.param.ptimeMs) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Peers, PacketDurations, ::testing::ValuesIn(kDurationCases), CaseName);

// Packets longer than the codec frame: the buffer holds several entries of each,
// so one packet's entries arrive between two reads even when nothing is late.
using LongPackets = PacketDurations;

TEST_P(LongPackets, ALatePacketLeavesAMarginForTheNext)
{
    // Every 4 s one packet comes 8 ms late. Its entries arrive alone, as on time
    // ones do, so nothing but the empty read shows the lateness: the first is
    // concealed, and the margin kept after it must cover the next ones.
    const DurationCase& c = GetParam();
    const auto pkts = GstPackets(c, 1200);
    Start(c.media, "", c.media, "");
    PlayOnClock(pkts, c.rtpClock, 12000, [&](size_t i) {
        const double t = double(uint32_t(pkts[i].ts - pkts[0].ts)) * 1000.0 / c.rtpClock;
        return t > 0 && std::fmod(t, 4000) < c.ptimeMs ? 8.0 : 0.0;
    });
    const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
    EXPECT_EQ(st.emptyReads, 1u);
    EXPECT_EQ(st.jbDiscarded, 0u);
}

const DurationCase kLongCases[] = {
    {"PCMU", 30, "0", 8000, 8000, "mulawenc ! rtppcmupay"},
    {"PCMU", 60, "0", 8000, 8000, "mulawenc ! rtppcmupay"},
    {"G722", 60, "9", 16000, 8000, "avenc_g722 ! rtpg722pay"},
};

INSTANTIATE_TEST_SUITE_P(Peers, LongPackets, ::testing::ValuesIn(kLongCases), CaseName);

}  // namespace
