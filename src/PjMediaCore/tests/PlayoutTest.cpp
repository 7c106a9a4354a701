// The stream's playout on a simulated clock: a jittery link costs little more
// than its own losses, the delay comes back down when jitter ends, and the
// changes that follow a drifting sender spare speech; a loaded device's read
// jitter is covered, and the delay steps back down without cutting talk.
#include <atomic>
#include <cmath>
#include <map>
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

enum class Gap { ComfortNoise, UnnumberedNoise, Nothing };

// How a talkspurt after a silence played.
struct Spurt {
    double before, heard, after;  // ms from arrival to play: A's end, B's start, B's end
    unsigned whole, blocks;       // B's 10 ms blocks of its tone that played whole
};

class Playout : public PjTest::StreamFixture
{
protected:
    Spurt TalkAfterSilence(Gap gap, unsigned silenceMs, size_t aPackets, size_t bPackets, double slow, double jitterMs);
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

// A talkspurt of a few seconds whose first second was jittery: the delay comes
// down within it only where the tone matches itself, so no 100 ms block of it
// loses its phase, however little is left to take out (a 500 Hz tone at 8 kHz:
// a period of 16 samples, shorter than the least change). (Only loud audio of
// more than 5 s, noise that never matches itself, takes any cut.)
TEST_F(Playout, ALongTalkspurtComesDownWithoutAPhaseJump)
{
    const std::vector<int16_t> tone = PjTest::Tone(500, 8000, 240 * 160);
    const std::vector<PjTest::RtpPacket> pkts = Packets(tone);
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        Start("0", "", "0", "");
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> jitter(0, 60);
        const std::vector<int16_t> out =
            PlayOnClock(pkts, 8000, 5000, [&](size_t i) { return i < 50 ? jitter(rng) : 0.0; });
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        // The blocks from 1.5 s to 4.5 s into the tone (its end is concealment's).
        double worst = 1;
        size_t from = 0;
        while (from < out.size() && std::abs(out[from]) < 100) ++from;
        for (size_t at = from + 12000; at < from + 36000 && at + 800 <= out.size(); at += 800) {
            worst = std::min(worst, PjTest::ToneShare(out.data() + at, 800, 8000, 500));
        }
        std::printf("seed %u: %u shortened, %u poor matches, worst block %.3f, held %.1f ms\n", seed, st.shortened,
                    st.poorMatches, worst, HeldMs());
        EXPECT_EQ(st.poorMatches, 0u);
        EXPECT_GE(worst, 0.9);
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

// The first played sample (from `from`) after which 80 samples carry mostly freq.
size_t ToneStart(const std::vector<int16_t>& played, size_t from, double freq)
{
    for (size_t at = from; at + 80 <= played.size(); ++at)
        if (std::abs(played[at]) > 1000 && PjTest::ToneShare(played.data() + at, 80, 8000, freq, 0.01) > 0.9) return at;
    return played.size();
}

// A sender that leaves its silences out (voice activity detection): talkspurt A of
// aPackets of 20 ms, a silence, talkspurt B of bPackets marked at its start. In the
// silence RFC 3389 comfort noise every 100 ms (its packets take sequence numbers),
// comfort noise that takes none, or nothing. The sender's clock is slow against
// ours (its 20 ms last 20 x (1 + slow) ms of ours); a jitter of 0..jitterMs. Each
// talkspurt ends with 200 ms of another tone, whose start shows the delay at which
// the talk played (a packet's arrival to its play).
Spurt Playout::TalkAfterSilence(Gap gap, unsigned silenceMs, size_t aPackets, size_t bPackets,
                       double slow, double jitterMs)
{
    const std::vector<int16_t> talk = [] {
        std::vector<int16_t> a = PjTest::Tone(1000, 8000, 7800 * 8);
        const std::vector<int16_t> b = PjTest::Tone(500, 8000, 200 * 8, 8000.0, a.size());
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }();
    std::vector<PjTest::RtpPacket> voice;
    for (size_t at = 0; at + 160 <= talk.size(); at += 160) {
        PjTest::RtpPacket p;
        p.pt = 0;
        for (size_t i = 0; i < 160; ++i) p.payload.push_back(Utils::LinearToUlaw(talk[at + i]));
        voice.push_back(std::move(p));
    }
    std::vector<PjTest::RtpPacket> pkts;
    uint16_t seq = 0;
    for (size_t i = voice.size() - aPackets; i < voice.size(); ++i) {
        PjTest::RtpPacket p = voice[i];
        p.seq = seq++;
        p.ts = uint32_t(pkts.size() * 160);
        pkts.push_back(std::move(p));
    }
    const uint32_t silenceTs = uint32_t(pkts.size() * 160);
    const size_t aChange = pkts.size() - 10;
    for (unsigned at = 0; gap != Gap::Nothing && at < silenceMs; at += 100) {
        PjTest::RtpPacket cn;
        cn.pt = 13;
        cn.payload = {0x40};  // -64 dBov
        cn.ts = silenceTs + at * 8;
        cn.seq = gap == Gap::ComfortNoise ? seq++ : uint16_t(seq - 1);
        pkts.push_back(std::move(cn));
    }
    const size_t bFirst = pkts.size();
    const uint32_t bTs = silenceTs + silenceMs * 8;
    for (size_t i = voice.size() - bPackets; i < voice.size(); ++i) {
        PjTest::RtpPacket p = voice[i];
        p.seq = seq++;
        p.ts = bTs + uint32_t((i + bPackets - voice.size()) * 160);
        p.marker = i + bPackets == voice.size();
        pkts.push_back(std::move(p));
    }
    const size_t bChange = pkts.size() - 10;
    std::vector<double> delay(pkts.size());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, jitterMs);
    for (size_t i = 0; i < pkts.size(); ++i) delay[i] = double(pkts[i].ts) / 8.0 * slow + u(rng);
    const auto arrival = [&](size_t i) { return double(pkts[i].ts) / 8.0 + delay[i]; };
    Start("0 13", "a=rtpmap:13 CN/8000\r\n", "0 13", "a=rtpmap:13 CN/8000\r\n");
    const std::vector<int16_t> played =
        PlayOnClock(pkts, 8000, unsigned(arrival(pkts.size() - 1)) + 500, [&](size_t i) { return delay[i]; });
    const size_t aPlayed = ToneStart(played, size_t(arrival(aChange) * 8), 500);
    const size_t bStart = ToneStart(played, size_t(arrival(bFirst) * 8), 1000);
    const size_t bPlayed = ToneStart(played, size_t(arrival(bChange) * 8), 500);
    Spurt r{};
    r.before = double(aPlayed) / 8.0 - arrival(aChange);
    r.heard = double(bStart) / 8.0 - arrival(bFirst);
    r.after = double(bPlayed) / 8.0 - arrival(bChange);
    if (bPlayed >= played.size()) r.after = 1e9;
    // The talkspurt's tone, in 10 ms blocks from its start to its tone change.
    for (size_t at = bStart; at + 80 <= bStart + (bPackets * 20 - 200) * 8; at += 80, ++r.blocks)
        r.whole += at + 80 <= played.size() && PjTest::ToneShare(played.data() + at, 80, 8000, 1000, 0.01) >= 0.9;
    return r;
}

// The talkspurt after a silence left out plays whole, at once, at the delay the
// talk before it had: 3 s of talk, the silence, 8 s of talk, 0..30 ms of jitter.
TEST_F(Playout, ATalkspurtAfterASilenceLeftOutPlaysWholeAtOnce)
{
    for (Gap gap : {Gap::ComfortNoise, Gap::UnnumberedNoise, Gap::Nothing})
        for (unsigned ms : {300u, 1000u, 2000u, 60000u}) {
            SCOPED_TRACE(std::to_string(int(gap)) + " gap of " + std::to_string(ms) + " ms");
            const Spurt s = TalkAfterSilence(gap, ms, 150, 400, 0, 30);
            const pjmedia_stream_rx_counters rx = Counters();
            std::printf("gap %d of %5u ms: delay %.1f ms before, heard after %.1f ms, %.1f ms at its end; "
                        "whole blocks %u of %u; concealed %u, empty %u\n",
                        int(gap), ms, s.before, s.heard, s.after, s.whole, s.blocks, rx.concealed, rx.empty_reads);
            ASSERT_LT(s.after, 1e9);
            EXPECT_GE(s.whole, s.blocks * 99 / 100);
            EXPECT_LE(s.heard, 100.0);
            EXPECT_NEAR(s.heard, s.before, 20.0);
            Stop();
        }
}

// A sender slower than our clock by 0.1 % or 1 % leaves a silence of 10 s or 60 s
// out: the lateness its clock built up over the silence is the next talkspurt's
// reference, not network delay. 8 s of talk, the silence, 5 s of talk, 0..20 ms
// of jitter: the talkspurt plays whole, and at its end at the delay of the talk
// before it.
TEST_F(Playout, DriftOverASilenceIsNoLateness)
{
    for (double slow : {0.001, 0.01})
        for (unsigned ms : {10000u, 60000u}) {
            SCOPED_TRACE(std::to_string(slow * 100) + " % slow, silence of " + std::to_string(ms) + " ms");
            const Spurt s = TalkAfterSilence(Gap::Nothing, ms, 400, 250, slow, 20);
            const pjmedia_stream_rx_counters rx = Counters();
            std::printf("%.1f %% slow, silence of %5u ms: delay %.1f ms before, heard after %.1f ms, %.1f ms at its "
                        "end; whole blocks %u of %u; concealed %u, empty %u\n",
                        slow * 100, ms, s.before, s.heard, s.after, s.whole, s.blocks, rx.concealed, rx.empty_reads);
            ASSERT_LT(s.after, 1e9);
            EXPECT_GE(s.whole, s.blocks * 99 / 100);
            EXPECT_NEAR(s.heard, s.before, 20.0);
            EXPECT_NEAR(s.after, s.before, 20.0);
            Stop();
        }
}

// 61 hostile packets mid-call from the played source, in its numbering and on its
// clock, in place of its audio: payloads of wrong sizes (a byte, seven, 125 ms,
// 187.5 ms, a frame and a byte). Within 2 s of the last one the delay is back
// within 40 ms of where it was.
TEST_F(Playout, HostilePacketsMidCallLeaveTheDelayAlone)
{
    const std::vector<PjTest::RtpPacket> tone = Packets(PjTest::Tone(1000, 8000, 1000 * 160));
    std::vector<PjTest::RtpPacket> pkts;
    std::vector<double> arrive;  // ms
    std::mt19937 rng(76);
    uint16_t seq = 0;
    constexpr size_t kFrom = 500, kHostile = 61;
    for (size_t i = 0; i < tone.size(); ++i) {
        PjTest::RtpPacket p = tone[i];
        p.seq = seq++;
        if (i >= kFrom && i < kFrom + kHostile) {
            const size_t sizes[] = {1, 7, 1000, 1500, 161};
            p.payload.assign(sizes[(i - kFrom) % 5], 0xFF);
        }
        arrive.push_back(double(p.ts) / 8.0 + (rng() % 5));
        pkts.push_back(std::move(p));
    }
    const double hostileEnd = double(tone[kFrom + kHostile].ts) / 8.0;
    Start("0", "", "0", "");
    double before = 0, most = 0;
    unsigned nb = 0;
    m_onRead = [&](double now) {
        if (now >= hostileEnd - 4000 && now < hostileEnd - 1500) before += HeldMs(), ++nb;
        if (now >= hostileEnd + 2000) most = std::max(most, HeldMs());
    };
    // PlayOnClock places arrivals by timestamp: give each its time through the delay.
    PlayOnClock(pkts, 8000, 20000, [&](size_t i) { return arrive[i] - double(uint32_t(pkts[i].ts - pkts[0].ts)) / 8.0; });
    m_onRead = nullptr;
    before /= nb;
    const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
    std::printf("held %.1f ms before, at most %.1f ms from 2 s after; %u shortenings, %u stretchings\n", before, most,
                st.shortened, st.stretched);
    EXPECT_LE(most, before + 40);
}

// A tone for 58 s from a sender whose clock is slower than ours by 1 % or 2 %: the
// buffer drains steadily and is met by stretching before it runs dry, so no
// more 20 ms blocks are disturbed than at 0.5 % either way.
TEST_F(Playout, ASlowSenderIsStretchedBeforeTheBufferRunsDry)
{
    const std::vector<PjTest::RtpPacket> pkts = Packets(PjTest::Tone(630, 8000, 2900 * 160));
    std::map<double, unsigned> disturbed, steadyDisturbed, dry;
    for (const double slow : {0.005, -0.005, 0.01, 0.02}) {
        SCOPED_TRACE(slow);
        Start("0", "", "0", "");
        // The sender's 20 ms last 20 x (1 + slow) ms of ours.
        const std::vector<int16_t> played =
            PlayOnClock(pkts, 8000, 58000, [&](size_t i) { return double(pkts[i].ts) / 8.0 * slow; });
        // Blocks across the frame boundaries, after the first second, and from
        // the fifth on (the drift has shown by then).
        unsigned n = 0, steady = 0;
        for (size_t at = 8000 + 80; at + 160 <= played.size() && at < size_t(57000 * 8); at += 160) {
            const bool bad = PjTest::ToneShare(played.data() + at, 160, 8000, 630, 0.02) < 0.9;
            n += bad;
            steady += bad && at >= 5 * 8000;
        }
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        disturbed[slow] = n;
        steadyDisturbed[slow] = steady;
        dry[slow] = st.emptyReads;
        std::printf("%+.1f %% slow: %u blocks disturbed (%u from 5 s), %u empty reads, %u stretchings, %u shortenings, held %.1f ms\n",
                    slow * 100, n, steady, st.emptyReads, st.stretched, st.shortened, HeldMs());
        Stop();
    }
    // Once the drift shows, no more than at 0.5 %; before, while the first late
    // frames show it, a few dry reads more.
    const auto most = [](std::map<double, unsigned>& m) { return std::max(m[0.005], m[-0.005]); };
    for (const double slow : {0.01, 0.02}) {
        SCOPED_TRACE(slow);
        EXPECT_LE(steadyDisturbed[slow], most(steadyDisturbed));
        EXPECT_LE(disturbed[slow], most(disturbed) + 4);
        EXPECT_LE(dry[slow], most(dry) + 3);
    }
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

namespace {

// The tests' wall clock (µs), read by the stream as the time of each device read
// (and by its RTCP timer, on the worker thread).
std::atomic<pj_int64_t> g_wallUs{0};
pj_int64_t WallNow() { return g_wallUs.load(); }

// How a clean link with a loaded device played.
struct LoadedRun {
    unsigned emptyInTalk = 0;      // reads that found nothing while the sender talked on
    unsigned removedInTalk = 0;    // samples taken out while a talkspurt after a pause played
    double before = 0, heard = 0;  // ms from arrival to play: the first talkspurt's end, the next one's start
    unsigned blocks = 0, whole = 0;  // that talkspurt's 10 ms blocks, and those whose tone played whole
};

}  // namespace

class LoadedDevice : public Playout
{
protected:
    // A clean link on a loaded machine: 20 ms PCMU packets of a tone, each arriving
    // 2.5..7 ms after its place on the sender's clock (shifted by phaseMs), read in
    // 10 ms port frames by a device whose reads come up to 2.5 ms ahead of their
    // place (7.5..12.5 ms apart), on the stream's injected clock. The sender talks
    // 2 s, pauses 0.3 s (nothing sent, the next talkspurt marked), talks 2 s,
    // pauses 1 s, for 30 s; the first talkspurt's first second comes up to
    // episodeMs later still.
    LoadedRun Run(double phaseMs, uint32_t seed, double episodeMs);
};

LoadedRun LoadedDevice::Run(double phaseMs, uint32_t seed, double episodeMs)
{
    // Talkspurts: their first 20 ms slot on the sender's clock, 100 packets each.
    constexpr size_t kSpurt = 100;
    std::vector<size_t> spurts;
    for (size_t slot = 0; slot < 1500; slot += kSpurt + (spurts.size() % 2 ? 15 : 50)) spurts.push_back(slot);
    const std::vector<int16_t> tone = PjTest::Tone(1000, 8000, 1600 * 160);
    const std::vector<int16_t> end = PjTest::Tone(500, 8000, 1600 * 160);  // each talkspurt's last 200 ms
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> late(2.5, 7.0), early(0, 2.5), episode(0, episodeMs);
    struct Arrival {
        double at;
        std::vector<uint8_t> pkt;
        size_t spurt;
    };
    std::vector<Arrival> arrivals;
    uint16_t seq = 0;
    for (size_t k = 0; k < spurts.size(); ++k)
        for (size_t i = 0; i < kSpurt; ++i) {
            const size_t slot = spurts[k] + i;
            std::vector<uint8_t> payload;
            for (size_t j = 0; j < 160; ++j)
                payload.push_back(Utils::LinearToUlaw((i + 10 < kSpurt ? tone : end)[slot * 160 + j]));
            const double extra = k == 0 && i < 50 && episodeMs > 0 ? episode(rng) : 0;
            arrivals.push_back({double(slot) * 20 + phaseMs + late(rng) + extra,
                                PjTest::MakeRtp(0, seq++, uint32_t(slot * 160), 0x1234abcd, payload, i == 0), k});
        }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.at < b.at; });
    g_wallUs = 0;
    g_pjmediaRtcpClockForTest = &WallNow;
    m_tune = [](pjmedia_stream_info& si) { si.param->info.frm_ptime = 10; };  // the device's 10 ms
    Start("0", "", "0", "");
    m_tune = nullptr;
    g_pjmediaRtcpClockForTest = nullptr;
    LoadedRun r;
    std::vector<int16_t> played;
    size_t next = 0;
    unsigned empty = 0;
    unsigned long removed = 0;
    for (unsigned k = 0; next < arrivals.size(); ++k) {
        const double read = k * 10.0 - early(rng);
        for (; next < arrivals.size() && arrivals[next].at <= read; ++next) {
            g_wallUs = pj_int64_t(arrivals[next].at * 1000);
            PjMediaCore::StreamReceiveRtp(m_stream, arrivals[next].pkt.data(), arrivals[next].pkt.size());
        }
        g_wallUs = pj_int64_t(read * 1000);
        std::vector<int16_t> f = Get();
        if (f.empty()) f.assign(Spf(), 0);
        played.insert(played.end(), f.begin(), f.end());
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        // Dry while the talkspurt of the last arrival goes on.
        if (st.emptyReads > empty && next > 0 && next < arrivals.size() && arrivals[next].spurt == arrivals[next - 1].spurt)
            ++r.emptyInTalk;
        empty = st.emptyReads;
        // Taken out while a talkspurt after a pause plays (up to 100 ms after its last slot).
        for (size_t s = 1; s < spurts.size(); ++s)
            if (k * 10.0 >= double(spurts[s]) * 20 && k * 10.0 < double(spurts[s] + kSpurt) * 20 + 100)
                r.removedInTalk += unsigned(st.removedSamples - removed);
        removed = st.removedSamples;
    }
    // The first talkspurt's tone change, and the next one's start, against their arrivals.
    const double aChange = double(spurts[0] + kSpurt - 10) * 20, bFirst = double(spurts[1]) * 20;
    const size_t aPlayed = ToneStart(played, size_t(aChange * 8), 500);
    const size_t bStart = ToneStart(played, size_t(bFirst * 8), 1000);
    r.before = double(aPlayed) / 8.0 - aChange - phaseMs;
    r.heard = double(bStart) / 8.0 - bFirst - phaseMs;
    for (size_t at = bStart; at + 80 <= bStart + (kSpurt - 10) * 160; at += 80, ++r.blocks)
        r.whole += at + 80 <= played.size() && PjTest::ToneShare(played.data() + at, 80, 8000, 1000, 0.01) >= 0.9;
    Stop();
    return r;
}

// On a clean link the jitter of a loaded device's own reads is covered too: over
// 20 phases of the sender's clock against the device's and 3 draws, no read in
// talk finds the buffer empty. After a first talkspurt on a clean link, or one
// whose first second came up to 40 ms later still, no talkspurt after a pause
// loses audio to the delay's step back down, and the one after a 0.3 s pause
// plays whole at about the delay of the talk before it.
TEST_F(LoadedDevice, ACleanLinkRunsDryInNoTalkAndTheStepDownCutsNone)
{
    for (const double episodeMs : {0.0, 40.0}) {
        unsigned dry = 0, most = 0, runs = 0, removed = 0;
        double lo = 1e9, hi = -1e9, heardLo = 1e9, heardHi = -1e9;
        for (uint32_t seed : {1u, 2u, 3u}) {
            if (episodeMs > 0 && seed > 1) break;
            for (unsigned phase = 0; phase < 20; ++phase) {
                SCOPED_TRACE("episode " + std::to_string(episodeMs) + " ms, seed " + std::to_string(seed) +
                             ", phase " + std::to_string(phase));
                const LoadedRun r = Run(double(phase), seed, episodeMs);
                dry += r.emptyInTalk;
                most = std::max(most, r.emptyInTalk);
                removed += r.removedInTalk;
                lo = std::min(lo, r.before), hi = std::max(hi, r.before);
                heardLo = std::min(heardLo, r.heard), heardHi = std::max(heardHi, r.heard);
                ++runs;
                if (episodeMs == 0) EXPECT_EQ(r.emptyInTalk, 0u);
                EXPECT_EQ(r.removedInTalk, 0u);
                EXPECT_GE(r.whole, r.blocks * 99 / 100);
                EXPECT_LE(r.heard, r.before + 20);
            }
        }
        std::printf("episode of %2.0f ms, %u runs: %u empty reads in talk (at most %u in one run), %u samples taken "
                    "out of talkspurts after a pause; delay %.1f..%.1f ms before the 0.3 s pause, heard after "
                    "%.1f..%.1f ms\n",
                    episodeMs, runs, dry, most, removed, lo, hi, heardLo, heardHi);
    }
}
