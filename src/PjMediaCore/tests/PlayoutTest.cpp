// The stream's playout on a simulated clock: a jittery link costs little more
// than its own losses, the delay comes back down when jitter ends, and the
// changes that follow a drifting sender spare speech.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "AudioTestKit.h"
#include "JitterTrace.h"
#include "StreamHarness.h"
#include "Utils/Core/G711.h"

namespace {

class Playout : public PjTest::StreamFixture
{
protected:
    // 20 ms PCMU packets of 8 kHz audio, timestamps from 0.
    static std::vector<PjTest::RtpPacket> Packets(const std::vector<int16_t>& pcm)
    {
        std::vector<PjTest::RtpPacket> pkts;
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
            PjTest::RtpPacket p;
            p.seq = uint16_t(at / 160);
            p.ts = uint32_t(at);
            p.pt = 0;
            for (size_t i = 0; i < 160; ++i) p.payload.push_back(Utils::LinearToUlaw(pcm[at + i]));
            pkts.push_back(std::move(p));
        }
        return pkts;
    }
    double HeldMs() const { return double(PjMediaCore::StreamGetPlayoutStats(m_stream).heldSamples) / 8.0; }
};

// The link of the jitter buffer's own test (normal jitter of 30 ms, 3 % loss,
// 1 % reordering) through the whole receive path.
TEST_F(Playout, AJitteryLinkCostsLittleMoreThanItsOwnLosses)
{
    const std::vector<int16_t> tone = PjTest::Tone(1000, 8000, 3000 * 160);
    const std::vector<PjTest::RtpPacket> all = Packets(tone);
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const PjTest::JitterTrace t = PjTest::MakeJitterTrace(seed, 3000);
        std::vector<PjTest::TracePacket> bySeq = t.arrivals;
        std::sort(bySeq.begin(), bySeq.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
        std::vector<PjTest::RtpPacket> pkts;
        for (const auto& p : bySeq) pkts.push_back(all[p.seq]);
        Start("0", "", "0", "");
        const double d0 = bySeq[0].arriveMs - bySeq[0].sendMs;
        PlayOnClock(pkts, 8000, unsigned(bySeq.back().sendMs), [&](size_t i) {
            return bySeq[i].arriveMs - bySeq[i].sendMs - d0;
        });
        const pjmedia_stream_rx_counters c = Counters();
        std::printf("seed %u: lost %u, missing %u, empty %u, late %u\n", seed, t.lost, c.lost_frames, c.empty_reads,
                    c.jb_discarded);
        // The start may wait a frame or two for the first packets.
        EXPECT_LE(c.lost_frames + c.empty_reads, t.lost * 6 / 5 + 2);
        Stop();
    }
}

// 5 s on time, 10 s with up to 60 ms of added delay, a tail of two steps up
// that ease off, then on time again: 20 s after the jitter the delay is what it
// was before, whatever the jitter's draw (the tail of an episode is no clock drift).
TEST_F(Playout, TheDelayComesBackDownAfterJitterEndsWhateverTheDraw)
{
    const std::vector<int16_t> tone = PjTest::Tone(630, 8000, 2250 * 160);
    const std::vector<PjTest::RtpPacket> pkts = Packets(tone);
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        Start("0", "", "0", "");
        double before = 0, after = 0;
        unsigned nb = 0, na = 0;
        m_onRead = [&](double now) {
            if (now >= 2000 && now < 5000) before += HeldMs(), ++nb;
            if (now >= 40000 && now < 45000) after += HeldMs(), ++na;
        };
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> jitter(0, 60);
        PlayOnClock(pkts, 8000, 45000, [&](size_t i) {
            if (i >= 250 && i < 750) return jitter(rng);
            // The episode's tail: twice the delay steps up by 30 ms for 2 s and eases off over 2 s.
            for (size_t at : {800u, 1100u}) {
                if (i >= at && i < at + 100) return 30.0;
                if (i >= at + 100 && i < at + 200) return 30.0 * double(at + 200 - i) / 100.0;
            }
            return 0.0;
        });
        m_onRead = nullptr;
        before /= nb;
        after /= na;
        std::printf("seed %u: held %.1f ms before the jitter, %.1f ms 25 s after it ended\n", seed, before, after);
        EXPECT_NEAR(after, before, 10.0);
        Stop();
    }
}

// A sender that leaves its silences out (1 s of tone, 1 s unsent, the next
// talkspurt marked, its sequence numbers running on): the gaps are no lateness,
// so the delay stays where steady arrivals put it.
TEST_F(Playout, SilenceLeftOutIsNoLateness)
{
    const std::vector<PjTest::RtpPacket> tone = Packets(PjTest::Tone(630, 8000, 1500 * 160));
    std::vector<PjTest::RtpPacket> pkts;
    for (size_t i = 0; i < tone.size(); ++i) {
        if ((i / 50) % 2) continue;  // the second of every two
        PjTest::RtpPacket p = tone[i];
        p.seq = uint16_t(pkts.size());
        pkts.push_back(std::move(p));
    }
    Start("0", "", "0", "");
    double most = 0;
    m_onRead = [&](double now) {
        if (now > 5000) most = std::max(most, HeldMs());
    };
    PlayOnClock(pkts, 8000, 30000);
    m_onRead = nullptr;
    const pjmedia_jb_state st = [&] {
        pjmedia_jb_state j{};
        pjmedia_stream_get_stat_jbuf(m_stream, &j);
        return j;
    }();
    std::printf("held at most %.1f ms, prefetch %u\n", most, st.prefetch);
    EXPECT_LE(most, 30.0);
    EXPECT_EQ(st.prefetch, 1u);
    EXPECT_EQ(Counters().jb_discarded, 0u);
}

// Speech looped with pauses from a sender whose clock is 1 % or 0.5 % off ours: the
// changes that keep the delay go to quiet entries, or where the speech matches
// itself well, about a pitch period at a time.
TEST_F(Playout, DriftChangesSpareSpeech)
{
    unsigned rate = 0;
    const std::vector<int16_t> speech16 = PjTest::ReadWav(std::string(KT_TEST_DATA_DIR) + "/speech16k.wav", &rate);
    ASSERT_EQ(rate, 16000u);
    std::vector<int16_t> loop;
    while (loop.size() < 56u * 8000) {
        for (size_t i = 0; i + 1 < speech16.size(); i += 2) loop.push_back(int16_t((speech16[i] + speech16[i + 1]) / 2));
        loop.insert(loop.end(), 8000 * 2 / 5, 0);  // a pause of 400 ms
    }
    const std::vector<PjTest::RtpPacket> pkts = Packets(loop);
    for (const double ppm : {10000.0, -10000.0, 5000.0, -5000.0}) {
        SCOPED_TRACE(ppm);
        Start("0", "", "0", "");
        PlayOnClock(pkts, 8000, 56000, [&](size_t i) { return double(pkts[i].ts) / 8.0 * ppm * 1e-6; });
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        const unsigned changes = st.shortened + st.stretched;
        std::printf("%+.0f ppm: %u changes, %u in loud entries, %u poor matches, at most %.1f ms in one loud entry, "
                    "%u dry reads, held %.1f ms\n",
                    ppm, changes, st.loudChanges, st.poorMatches, double(st.maxLoudChangeSamples) / 8.0, st.emptyReads,
                    HeldMs());
        EXPECT_GT(changes, 0u);
        EXPECT_LE(st.loudChanges * 4, changes);  // most go to the pauses
        EXPECT_EQ(st.poorMatches, 0u);
        EXPECT_LE(st.maxLoudChangeSamples, 8u * 25 / 2);  // a pitch period (80 Hz at the lowest)
        EXPECT_LE(st.emptyReads, 2u);  // late frames before the drift shows
        EXPECT_EQ(st.jbDiscarded, 0u);
        EXPECT_LE(HeldMs(), 60.0);
        Stop();
    }
}

}  // namespace
