// The playout delay follows the arrivals: GStreamer's PCMU packets of noise
// played on a simulated clock, arriving on time, then with 60 ms of jitter,
// then on time again. The delay from the peer's clock to what we play is found
// by matching the played noise against the packets decoded on their own. And
// a sender whose clock drifts against ours is followed without cuts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "CodecHarness.h"
#include "StreamHarness.h"

namespace {

constexpr unsigned c_rate = 8000;

// Lag (samples) of played against sent around played sample `at`: the best
// normalised match of a 100 ms window over lags up to 300 ms.
long Lag(const std::vector<int16_t>& played, const std::vector<int16_t>& sent, size_t at)
{
    const size_t w = c_rate / 10;
    long best = -1;
    double bestC = -2;
    for (long lag = 0; lag <= long(c_rate * 3 / 10); ++lag) {
        if (long(at) < lag || at + w > played.size() || at - size_t(lag) + w > sent.size()) continue;
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < w; ++i) {
            const double a = played[at + i], b = sent[at - size_t(lag) + i];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    return bestC > 0.9 ? best : -1;
}

// Median delay in ms over played seconds [from, to).
double MedianDelayMs(const std::vector<int16_t>& played, const std::vector<int16_t>& sent, unsigned from, unsigned to)
{
    std::vector<long> lags;
    for (size_t at = size_t(from) * c_rate; at < size_t(to) * c_rate; at += c_rate / 4) {
        const long l = Lag(played, sent, at);
        if (l >= 0) lags.push_back(l);
    }
    if (lags.size() < 2 * (to - from)) return -1000;  // the noise was not found
    std::nth_element(lags.begin(), lags.begin() + long(lags.size() / 2), lags.end());
    return double(lags[lags.size() / 2]) * 1000.0 / c_rate;
}

class PlayoutDelay : public PjTest::StreamFixture
{
};

TEST_F(PlayoutDelay, ReturnsToWhatArrivalsNeedAfterJitterCalms)
{
    // 45 s of noise in 20 ms packets.
    const auto pkts = PjTest::GstRtpPackets("audiotestsrc wave=white-noise volume=0.25 num-buffers=2250 "
                                            "samplesperbuffer=160 ! audio/x-raw,format=S16LE,channels=1,rate=8000 ! mulawenc ! "
                                            "rtppcmupay min-ptime=20000000 max-ptime=20000000");
    ASSERT_GE(pkts.size(), 2240u);
    // What the peer sent, on its own clock.
    std::vector<int16_t> sent;
    {
        PjTest::OpenCodec dec(m_endpt, "PCMU");
        ASSERT_TRUE(dec.Ok());
        // Each packet at its timestamp (GStreamer leaves a gap now and then).
        for (auto p : pkts) {
            sent.resize(size_t(uint32_t(p.ts - pkts[0].ts)));
            ASSERT_EQ(dec.DecodePacket(p.payload, sent), PJ_SUCCESS);
        }
    }
    Start("0", "", "0", "");
    // 5 s on time, 10 s with up to 60 ms of delay (reordering too), 30 s on time.
    uint32_t rng = 12345;
    const auto played = PlayOnClock(pkts, 8000, 45000, [&](size_t i) {
        rng = rng * 1103515245u + 12345u;
        return i >= 250 && i < 750 ? double((rng >> 8) % 6001) / 100.0 : 0.0;
    });
    const double before = MedianDelayMs(played, sent, 2, 5);
    const double during = MedianDelayMs(played, sent, 10, 15);
    const double after = MedianDelayMs(played, sent, 40, 45);
    std::printf("playout delay: %.1f ms on time, %.1f ms with jitter, %.1f ms 25 s after it\n", before, during, after);
    EXPECT_GE(before, 0.0);
    EXPECT_GT(during, before + 20);  // the jitter was absorbed
    EXPECT_NEAR(after, before, 10.0);
    const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
    EXPECT_GT(st.shortened, 0u);
}

// GStreamer's tone from a sender 0.1 % slower or faster than our device for
// two simulated minutes: no received frame dropped, the buffer never runs dry
// after the first late frame, the delay stays bounded, and no 20 ms block
// across a frame boundary loses the tone (what a listener hears as a click).
TEST_F(PlayoutDelay, FollowsClockDriftWithoutCuts)
{
    // 630 Hz: 12.6 cycles a frame, so a dropped or repeated frame jumps in phase.
    const auto pkts = PjTest::GstRtpPackets(PjTest::GstSine(630, 8000, 6000, 160) +
                                            " ! mulawenc ! rtppcmupay min-ptime=20000000 max-ptime=20000000");
    ASSERT_GE(pkts.size(), 5900u);
    // GStreamer leaves a packet out now and then: each is a loss to conceal.
    unsigned gaps = 0;
    for (size_t i = 1; i < pkts.size(); ++i) gaps += pkts[i].ts - pkts[i - 1].ts != 160;
    for (const double ppm : {1000.0, -1000.0}) {
        SCOPED_TRACE(ppm);
        Start("0", "", "0", "");
        // The sender's 20 ms last 20 x (1 + ppm) ms of ours.
        const auto played = PlayOnClock(pkts, 8000, 119000, [&](size_t i) {
            return double(uint32_t(pkts[i].ts - pkts[0].ts)) / 8.0 * ppm * 1e-6;
        });
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        EXPECT_EQ(st.jbDiscarded, 0u);
        EXPECT_LE(st.emptyReads, gaps + 1);  // a loss, or the first late frame
        EXPECT_LE(st.heldSamples, 8u * 40);
        unsigned disturbed = 0;
        for (size_t at = 8000 + 80; at + 160 <= played.size(); at += 160)
            disturbed += PjTest::ToneShare(played.data() + at, 160, 8000, 630, 0.02) < 0.9;
        EXPECT_LE(disturbed, 2 * (gaps + 1)) << gaps << " packets left out";
        ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        m_stream = nullptr;
        pjmedia_transport_close(m_tp);
        m_tp = nullptr;
    }
}

}  // namespace
