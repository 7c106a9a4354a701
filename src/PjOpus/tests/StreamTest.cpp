// The media core's RTP stream with the adapter's Opus: an SDP with the standard
// "opus/48000/2" rtpmap, a plain socket peer sending libopus packets (with in-band
// FEC and a dropped packet), the stream's own playback path and sending path, and
// what they allocate; a DTX sender's talkspurts after its pauses.
#include <opus.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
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

// The remote SDP's useinbandfec says what the peer decodes, not what it sends: the FEC
// data its packets carry is decoded all the same.
TEST_F(OpusStream, WithoutUseinbandfecThePeersFecIsDecodedStill)
{
    Start("106", c_opusAttrs, "106", c_opusAttrs);
    Exchange({25});
    const std::string stats = CodecStats();
    // The start-up read (before any packet) concealed; the dropped packet from FEC.
    EXPECT_NE(stats.find("\nrecover (PLC) = 1 (2.0%)\n    ok = 1 (100.0%)\nrecover (FEC) = 1 (2.0%)\n    ok = 1 (100.0%)\n"),
              std::string::npos)
        << stats;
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

namespace {

// Speech (the media core's test sample, looped) as a softphone sends it: libopus at
// 24 kbit/s with in-band FEC, mono, packets of ms.
std::vector<std::vector<unsigned char>> SpeechPackets(unsigned ms, unsigned count)
{
    const std::string ours = KT_TEST_DATA_DIR;  // the sample lives with the media core's tests
    unsigned rate = 0;
    const std::vector<int16_t> speech =
        PjTest::ReadWavPcm(ours.substr(0, ours.rfind("/PjOpus/")) + "/PjMediaCore/tests/data/speech16k.wav", &rate);
    EXPECT_EQ(rate, 16000u);
    EXPECT_FALSE(speech.empty());
    if (speech.empty()) return {};
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
    const size_t frame = 16 * ms;
    std::vector<int16_t> in(frame);
    std::vector<std::vector<unsigned char>> out;
    for (unsigned i = 0; i < count; ++i) {
        for (size_t k = 0; k < frame; ++k) in[k] = speech[(i * frame + k) % speech.size()];
        std::vector<unsigned char> pkt(1500);
        pkt.resize(size_t(std::max(0, opus_encode(enc, in.data(), int(frame), pkt.data(), 1500))));
        out.push_back(pkt);
    }
    opus_encoder_destroy(enc);
    return out;
}

// libopus on the same packets, first channel at 48 kHz: every packet (lost none), or
// a lost one from the FEC data of the next packet in hand (concealed when that one is
// lost too), or every lost one concealed.
enum class RefLoss { None, Fec, Conceal };
std::vector<int16_t> LibopusDecode(const std::vector<std::vector<unsigned char>>& pkts, unsigned spf,
                                   const std::set<unsigned>& lost, RefLoss mode)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> out, pcm(2 * spf);
    for (unsigned i = 0; i < pkts.size(); ++i) {
        int n;
        if (mode == RefLoss::None || !lost.count(i))
            n = opus_decode(dec, pkts[i].data(), opus_int32(pkts[i].size()), pcm.data(), int(spf), 0);
        else if (mode == RefLoss::Fec && i + 1 < pkts.size() && !lost.count(i + 1))
            n = opus_decode(dec, pkts[i + 1].data(), opus_int32(pkts[i + 1].size()), pcm.data(), int(spf), 1);
        else
            n = opus_decode(dec, nullptr, 0, pcm.data(), int(spf), 0);
        EXPECT_EQ(n, int(spf));
        for (unsigned k = 0; k < spf; ++k) out.push_back(pcm[2 * k]);
    }
    opus_decoder_destroy(dec);
    return out;
}

// Signal-to-noise ratio (dB) of the lost packets' audio in x against the clean decode,
// x shifted by offset[j] samples for the j-th lost packet.
double LostSnrDb(const std::vector<int16_t>& clean, const std::vector<int16_t>& x, const std::vector<unsigned>& lost,
                 unsigned spf, const std::vector<long>& offset)
{
    double s = 0, n = 0;
    for (size_t j = 0; j < lost.size(); ++j)
        for (size_t k = size_t(lost[j]) * spf; k < size_t(lost[j] + 1) * spf; ++k) {
            const long at = long(k) + offset[j];
            const double v = at >= 0 && size_t(at) < x.size() ? x[size_t(at)] : 0;
            s += double(clean[k]) * clean[k];
            n += (clean[k] - v) * (clean[k] - v);
        }
    return 10 * std::log10((s + 1) / (n + 1));
}

// Where the audio before each lost packet (or, with after, the audio after it) plays
// in x: the shift (samples) at which those 60 ms match the clean decode best, searched
// around the last one.
std::vector<long> Alignment(const std::vector<int16_t>& clean, const std::vector<int16_t>& x,
                            const std::vector<unsigned>& lost, unsigned spf, bool after = false)
{
    std::vector<long> offsets;
    long last = 0;
    const long ctx = 2880, reach = 4800;
    for (size_t j = 0; j < lost.size(); ++j) {
        const long end = after ? long(lost[j] + 1) * spf + ctx : long(lost[j]) * spf, begin = std::max(0L, end - ctx);
        // Coarse steps on every 4th sample, then each shift around the best.
        auto search = [&](long from, long to, long step, long every, long& best) {
            double bestErr = 1e300;
            for (long d = from; d <= to; d += step) {
                if (begin + d < 0 || size_t(end + d) > x.size()) continue;
                double e = 0;
                for (long k = begin; k < end && e < bestErr; k += every) {
                    const double v = double(x[size_t(k + d)]) - clean[size_t(k)];
                    e += v * v;
                }
                if (e < bestErr) bestErr = e, best = d;
            }
        };
        long coarse = last, best = last;
        search(j ? last - reach : 0, j ? last + reach : 20 * 960, 8, 4, coarse);
        search(coarse - 8, coarse + 8, 1, 1, best);
        offsets.push_back(best);
        last = best;
    }
    return offsets;
}

struct FecFigures {
    double stream = 0, libopus = 0, concealed = 0;  // SNR (dB) of the lost packets' audio
    // Lost packets after the first (which shows that losses happen) whose next packet came
    // with FEC data; packets recovered from FEC.
    unsigned withFec = 0, recovered = 0;
    unsigned lostEntries = 0, recoveries = 0;  // 20 ms entries lost; recoveries (FEC or concealed) played
    PjMediaCore::PlayoutStats playout;
    std::string stats;
    struct Loss {
        unsigned packet;
        double stream, libopus;  // SNR (dB) of its audio
    };
    double fromFirst = 0, libopusFromFirst = 0;  // SNR (dB) of the losses in each
    std::vector<Loss> each;  // every loss whose next packet came, from the first on
    std::vector<long> inHand;  // after each read: audio held less the counted changes' net
    std::vector<long> net;     // after each read: samples added less those removed, counted
};

class OpusStreamFec : public OpusStream
{
protected:
    // 10 s of speech in ms packets on a steady link into the stream on the test's clock,
    // the packets in lost left out.
    FecFigures Run(unsigned ms, const std::set<unsigned>& lost, bool remoteUseinbandfec = true)
    {
        const unsigned spf = 48 * ms, count = 10000 / ms;
        const auto pkts = SpeechPackets(ms, count);
        FecFigures f;
        if (pkts.size() != count) return f;
        Start("106", c_opusAttrs, "106",
              std::string(c_opusAttrs) + (remoteUseinbandfec ? "a=fmtp:106 useinbandfec=1\r\n" : ""));
        std::vector<PjTest::RtpPacket> sent;
        for (unsigned i = 0; i < count; ++i)
            if (!lost.count(i))
                sent.push_back({106, uint16_t(100 + i), 5000 + i * spf, {pkts[i].begin(), pkts[i].end()}});
        // After each read: the audio in hand less what the counted changes added to it.
        m_onRead = [&](double) {
            const auto p = PjMediaCore::StreamGetPlayoutStats(m_stream);
            f.inHand.push_back(long(p.heldSamples) + long(p.removedSamples) - long(p.insertedSamples) +
                               long(p.jbDiscarded) * 960);
            f.net.push_back(long(p.insertedSamples) - long(p.removedSamples));
        };
        const std::vector<int16_t> played = PlayOnClock(sent, 48000, 10000);
        m_onRead = nullptr;
        f.playout = PjMediaCore::StreamGetPlayoutStats(m_stream);
        Stop();  // the codec prints its statistics as it goes
        for (const auto& l : m_logs.Lines())
            if (l.find("|Stats:\n") != std::string::npos) f.stats = l;

        // Judged by their audio: the losses after the first second whose next packet
        // arrived, and whose turn came before the end.
        std::vector<unsigned> judged;
        for (unsigned i : lost) {
            if (i + 1 >= count || lost.count(i + 1)) continue;
            f.withFec += i != *lost.begin() && Opus::HasFecData(pkts[i + 1].data(), unsigned(pkts[i + 1].size()));
            if (i >= 1000 / ms && i + 500 / ms < count) judged.push_back(i);
        }
        const auto clean = LibopusDecode(pkts, spf, {}, RefLoss::None);
        const std::vector<long> none(judged.size(), 0);
        f.libopus = LostSnrDb(clean, LibopusDecode(pkts, spf, lost, RefLoss::Fec), judged, spf, none);
        f.concealed = LostSnrDb(clean, LibopusDecode(pkts, spf, lost, RefLoss::Conceal), judged, spf, none);
        // Each loss from the first on, alone, beside libopus.
        std::vector<unsigned> each;
        for (unsigned i : lost)
            if (i + 1 < count && !lost.count(i + 1) && i + 500 / ms < count) each.push_back(i);
        const auto fec = LibopusDecode(pkts, spf, lost, RefLoss::Fec);
        // Aligned on the audio before the loss, moved by the changes counted by the time its
        // audio plays (audio played while its turn waited for the next packet, a stretch):
        // the best of the few places those changes give.
        std::vector<unsigned> runStart;  // (not on the concealment of a loss just before)
        for (unsigned i : each) {
            unsigned r = i;
            while (r > 0 && lost.count(r - 1)) --r;
            runStart.push_back(r);
        }
        const auto before = Alignment(clean, played, runStart, spf);
        std::vector<long> offsets;
        for (size_t j = 0; j < each.size(); ++j) {
            const long r0 = std::max(1L, (long(runStart[j]) * spf + before[j]) / 960);  // reads of 20 ms
            double best = -1e9;
            long at = before[j];
            for (long r = r0 - 1; r <= r0 + 4 && r < long(f.net.size()); ++r) {
                const long o = before[j] + f.net[size_t(r)] - f.net[size_t(r0 - 1)];
                const double snr = LostSnrDb(clean, played, {each[j]}, spf, {o});
                if (snr > best) best = snr, at = o;
            }
            offsets.push_back(at);
            f.each.push_back({each[j], best, LostSnrDb(clean, fec, {each[j]}, spf, {0})});
        }
        std::vector<long> judgedAt;  // (judged is the part of each from the first second on)
        for (size_t j = 0; j < each.size(); ++j)
            if (std::find(judged.begin(), judged.end(), each[j]) != judged.end()) judgedAt.push_back(offsets[j]);
        f.stream = LostSnrDb(clean, played, judged, spf, judgedAt);
        f.fromFirst = LostSnrDb(clean, played, each, spf, offsets);
        f.libopusFromFirst = LostSnrDb(clean, fec, each, spf, std::vector<long>(each.size(), 0));
        const auto at = f.stats.find("\n    ok = ", f.stats.find("recover (FEC)"));
        if (at != std::string::npos) f.recovered = unsigned(std::stoul(f.stats.substr(at + 10))) / (ms / 20);
        const auto attempts = f.stats.find("recover (FEC) = ");
        if (attempts != std::string::npos) f.recoveries = unsigned(std::stoul(f.stats.substr(attempts + 16)));
        f.lostEntries = unsigned(lost.size()) * (ms / 20);
        std::printf("%u ms, %zu lost (%u with FEC, %zu judged): FEC recovered %u; SNR stream %.1f dB, libopus "
                    "%.1f dB, concealed %.1f dB; %u recoveries for %u lost entries; shortened %u (%lu samples), "
                    "stretched %u (%lu), empty reads %u\n",
                    ms, lost.size(), f.withFec, judged.size(), f.recovered, f.stream, f.libopus, f.concealed,
                    f.recoveries, f.lostEntries, f.playout.shortened, f.playout.removedSamples, f.playout.stretched,
                    f.playout.insertedSamples, f.playout.emptyReads);
        return f;
    }
};

// Every 8th packet lost, 10 s, packets of 20, 40 and 60 ms: each lost packet comes back
// from the next one's FEC data through the stream as well as libopus decodes it with
// that packet in hand.
TEST_F(OpusStreamFec, EveryEighthPacketLostComesBackFromFecAtEveryDuration)
{
    for (const unsigned ms : {20u, 40u, 60u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms packets");
        std::set<unsigned> lost;
        for (unsigned i = 8; i < 10000 / ms; i += 8) lost.insert(i);
        const FecFigures f = Run(ms, lost);
        EXPECT_GE(f.stream, f.libopus - 2) << f.stats;
        EXPECT_GE(f.stream - f.concealed, f.libopus - f.concealed - 2);
        EXPECT_GE(f.recovered * 10, f.withFec * 9) << f.stats;
        EXPECT_NE(f.stats.find("    bad seq = 0 (0.0%)\nrecover (FEC)"), std::string::npos) << f.stats;
        EXPECT_NE(f.stats.find("    bad seq = 0 (0.0%)\nlost series"), std::string::npos) << f.stats;
    }
}

// The most the audio in hand fell without a counted change: after reads at the same
// place in the packets' cycle and away from the losses (the packets after the last
// loss in, the next not yet due), from the first loss to the last packet's arrival.
long UncountedFall(const std::vector<long>& inHand, const std::set<unsigned>& lost, unsigned ms, double lastMs)
{
    const unsigned cycle = ms / 20;  // reads of 20 ms per packet
    std::vector<long> last(cycle, LONG_MIN);
    long most = 0;
    for (size_t r = 0; r < inHand.size(); ++r) {
        const double now = double(r) * 20;
        bool quiet = !lost.empty() && now > *lost.begin() * double(ms) && now + 60 < lastMs;
        for (unsigned i : lost)
            quiet = quiet && !(i * double(ms) >= now - ms - 20 && i * double(ms) <= now);
        if (!quiet) continue;
        long& prev = last[r % cycle];
        if (prev != LONG_MIN) most = std::max(most, prev - inHand[r]);
        prev = inHand[r];
    }
    return most;
}

// Losses on a steady link from a peer sending FEC: every 5th 20 ms packet, two in a
// row every 10, every 8th of 40 and 60 ms packets. Each loss from the first on plays
// as libopus decodes it with the next packet in hand; a read that found the buffer
// empty and recovered a lost turn plays all of it, so the audio in hand never falls
// without a counted change.
TEST_F(OpusStreamFec, EveryLossFromTheFirstPlaysAsLibopusWithTheNextPacketInHand)
{
    struct Case {
        unsigned ms, every;
        bool pairs, useinbandfec;  // two lost in a row; the remote SDP asks for FEC
    };
    for (const Case c : {Case{20, 5, false, true}, Case{20, 5, false, false}, Case{20, 10, true, true},
                         Case{40, 8, false, true}, Case{60, 8, false, true}, Case{60, 8, false, false}}) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms packets, every " + std::to_string(c.every) +
                     (c.pairs ? " (pairs)" : "") + (c.useinbandfec ? "" : ", no useinbandfec"));
        std::set<unsigned> lost;
        for (unsigned i = c.every; i < 10000 / c.ms; i += c.every) {
            lost.insert(i);
            if (c.pairs) lost.insert(i + 1);
        }
        const FecFigures f = Run(c.ms, lost, c.useinbandfec);
        ASSERT_FALSE(f.each.empty());
        const long fall = UncountedFall(f.inHand, lost, c.ms, 10000 - c.ms);
        std::printf("from the first loss: stream %.1f dB, libopus %.1f dB; uncounted fall %ld samples\n",
                    f.fromFirst, f.libopusFromFirst, fall);
        EXPECT_GE(f.fromFirst, f.libopusFromFirst - 2);
        // Each loss where FEC brings the audio back (libopus 3 dB or more; below that both
        // conceal).
        for (const auto& l : f.each)
            if (l.libopus >= 3)
                EXPECT_GE(l.stream, l.libopus - 2) << "packet " << l.packet;
        EXPECT_EQ(fall, 0);
        EXPECT_NE(f.stats.find("    bad seq = 0 (0.0%)\nrecover ("), std::string::npos) << f.stats;
        EXPECT_NE(f.stats.find("    bad seq = 0 (0.0%)\nlost series"), std::string::npos) << f.stats;
    }
}

// 5 % random loss on a steady link: once losses show, playback keeps the packet that
// carries a lost one's FEC in hand; no turn is concealed and then played again.
TEST_F(OpusStreamFec, RandomLossOnASteadyLinkKeepsTheNextPacketInHand)
{
    for (const unsigned ms : {20u, 40u, 60u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms packets");
        std::mt19937 rng(ms);
        std::set<unsigned> lost;
        for (unsigned i = 10; i < 10000 / ms; ++i)
            if (rng() % 100 < 5) lost.insert(i);
        const FecFigures f = Run(ms, lost);
        EXPECT_GE(f.stream, f.libopus - 2) << f.stats;
        EXPECT_GE(f.recovered * 10, f.withFec * 9) << f.stats;
        // Each lost turn is played once: by one recovery (besides the start-up read and a
        // few reads that found the buffer empty for the rest of a port frame), and every
        // packet decodes in its turn.
        EXPECT_LE(f.recoveries, f.lostEntries + f.lostEntries / 8 + 2) << f.stats;
        EXPECT_NE(f.stats.find("    bad seq = 0 (0.0%)\nrecover (FEC)"), std::string::npos) << f.stats;
    }
}

}  // namespace

namespace {

// A talker through an Opus sender with DTX (libopus, VOIP, 24 kbit/s, 20 ms frames):
// talkspurt A of 2 s, a digital silence, talkspurt B of 1.5 s (a 1 kHz tone whose last
// 200 ms are a 500 Hz tone), then silence. The silence goes on the wire as libopus'
// DTX leaves it (frames of 2 bytes or less not sent), whole, or not at all; the first
// packet of each talkspurt is marked.
enum class DtxGap { Dtx, AllSent, Nothing };

struct DtxSender {
    std::vector<PjTest::RtpPacket> pkts;
    std::vector<unsigned> frameOf;  // the sender's frame each packet carries
    unsigned frames = 0, bFrame = 0, refWhole = 0;  // refWhole: B's whole tone blocks in libopus' decode
};

class OpusStreamDtx : public OpusStream
{
protected:
    static constexpr unsigned c_aMs = 2000, c_bMs = 1500, c_changeMs = 200;
    static constexpr unsigned c_blocks = (c_bMs - c_changeMs) / 10;  // 10 ms blocks of B's 1 kHz tone

    static bool WholeBlock(const std::vector<int16_t>& x, size_t at)
    {
        return at + 480 <= x.size() && PjTest::ToneShare(x.data() + at, 480, 48000, 1000, 0.01) >= 0.9;
    }
    // The first sample from `from` after which 10 ms carry mostly freq.
    static size_t ToneStart(const std::vector<int16_t>& x, size_t from, double freq)
    {
        for (size_t at = from; at + 480 <= x.size(); at += 4)
            if (std::abs(x[at]) + std::abs(x[at + 1]) + std::abs(x[at + 2]) > 1500 &&
                PjTest::ToneShare(x.data() + at, 480, 48000, freq, 0.01) > 0.9)
                return at;
        return x.size();
    }

    static DtxSender Encode(DtxGap gap, unsigned silenceMs)
    {
        DtxSender d;
        d.frames = (c_aMs + silenceMs + c_bMs + 500) / 20;
        d.bFrame = (c_aMs + silenceMs) / 20;
        std::vector<int16_t> signal(size_t(d.frames) * 960, 0);
        for (const auto& [fromMs, ms] : {std::pair{0u, c_aMs}, std::pair{c_aMs + silenceMs, c_bMs}}) {
            const size_t at = size_t(fromMs) * 48, n1 = size_t(ms - c_changeMs) * 48;
            const auto t1 = PjTest::Tone(1000, 48000, n1, 8000, 0);
            const auto t2 = PjTest::Tone(500, 48000, size_t(c_changeMs) * 48, 8000, n1);
            std::copy(t1.begin(), t1.end(), signal.begin() + long(at));
            std::copy(t2.begin(), t2.end(), signal.begin() + long(at + n1));
        }
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc, OPUS_SET_DTX(1));
        OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
        std::vector<int16_t> ref(signal.size());
        bool wasSilent = true;
        for (unsigned i = 0; i < d.frames; ++i) {
            const int16_t* in = signal.data() + size_t(i) * 960;
            const bool silent = std::all_of(in, in + 960, [](int16_t v) { return v == 0; });
            std::vector<uint8_t> pkt(1500);
            pkt.resize(size_t(std::max(0, opus_encode(enc, in, 960, pkt.data(), 1500))));
            const bool send = gap == DtxGap::AllSent || (gap == DtxGap::Dtx && pkt.size() > 2) ||
                              (gap == DtxGap::Nothing && !silent);
            // libopus in order, nothing lost: a frame not sent decodes as missing.
            (void)opus_decode(dec, send ? pkt.data() : nullptr, send ? opus_int32(pkt.size()) : 0,
                        ref.data() + size_t(i) * 960, 960, 0);
            if (send) {
                d.pkts.push_back({106, uint16_t(100 + d.pkts.size()), 5000 + i * 960, pkt, !silent && wasSilent});
                d.frameOf.push_back(i);
            }
            wasSilent = silent;
        }
        opus_encoder_destroy(enc);
        opus_decoder_destroy(dec);
        for (unsigned b = 0; b < c_blocks; ++b) d.refWhole += WholeBlock(ref, size_t(d.bFrame) * 960 + b * 480);
        return d;
    }

    struct Figures {
        unsigned whole = 0;      // B's whole tone blocks played
        unsigned concealed = 0;  // reads concealed from B heard to the end of its 1 kHz tone
        double heardMs = 0;      // B's first frame: from its arrival to its play
    };
    // The packets on the test's clock, each delayed by 0..jitterMs (uniform, seeded).
    Figures Play(const DtxSender& d, double jitterMs, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0, jitterMs);
        std::vector<double> delay(d.pkts.size());
        double bArrival = 0;
        for (size_t i = 0; i < d.pkts.size(); ++i) {
            delay[i] = u(rng);
            if (d.frameOf[i] == d.bFrame) bArrival = d.bFrame * 20.0 + delay[i];
        }
        Start("106", c_opusAttrs, "106", c_opusAttrs);
        std::vector<unsigned> concealed;  // after each read
        m_onRead = [&](double) { concealed.push_back(Counters().concealed); };
        const std::vector<int16_t> played =
            PlayOnClock(d.pkts, 48000, d.frames * 20 + 500, [&](size_t i) { return delay[i]; });
        m_onRead = nullptr;
        Stop();
        Figures f;
        const size_t bStart = ToneStart(played, size_t(bArrival * 48), 1000);
        const size_t bEnd = ToneStart(played, bStart, 500);
        f.heardMs = double(bStart) / 48 - bArrival;
        for (unsigned b = 0; b < c_blocks; ++b) f.whole += WholeBlock(played, bStart + b * 480);
        auto readAt = [&](size_t sample) { return std::min(concealed.size() - 1, sample / 960); };
        f.concealed = concealed[readAt(bEnd)] - concealed[readAt(bStart)];
        return f;
    }
};

// Pauses between words (0.3 s) and longer, 0..30 ms of jitter, every way a DTX sender
// leaves its silence: the next talkspurt waits for the delay before its first frame or
// not at all, and then plays whole, as libopus decodes it in order. A short pause
// teaches no packet duration, and no change of the delay measured before the
// silence is made inside the talkspurt after it.
TEST_F(OpusStreamDtx, ATalkspurtAfterAPausePlaysWholeOnEveryDraw)
{
    const char* names[] = {"dtx", "all sent", "nothing sent"};
    for (const DtxGap gap : {DtxGap::Dtx, DtxGap::AllSent, DtxGap::Nothing})
        for (const unsigned silenceMs : {300u, 1000u, 10000u}) {
            const DtxSender d = Encode(gap, silenceMs);
            unsigned leastWhole = c_blocks, mostConcealed = 0;
            double leastHeard = 1e9, mostHeard = -1e9;
            for (unsigned seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(std::string(names[int(gap)]) + ", " + std::to_string(silenceMs) + " ms, seed " +
                             std::to_string(seed));
                const Figures f = Play(d, 30, seed);
                EXPECT_GE(f.whole + 1, d.refWhole);
                EXPECT_EQ(f.concealed, 0u);
                leastWhole = std::min(leastWhole, f.whole);
                mostConcealed = std::max(mostConcealed, f.concealed);
                leastHeard = std::min(leastHeard, f.heardMs);
                mostHeard = std::max(mostHeard, f.heardMs);
            }
            std::printf("%-12s %5u ms: B whole blocks at least %u of %u (libopus %u), concealed at most %u, "
                        "heard %.0f..%.0f ms after arrival\n",
                        names[int(gap)], silenceMs, leastWhole, c_blocks, d.refWhole, mostConcealed, leastHeard,
                        mostHeard);
        }
}

}  // namespace

namespace {

// Payloads a sender may get wrong, in turn: random bytes; random bytes behind the
// header of a 60 ms frame, twice (both decode, each claiming 60 ms in 20 ms of
// time); a packet of more than 120 ms (seven 20 ms frames); two frames of unequal
// halves (a code 1 packet of odd length); nothing; more than a packet may carry.
std::vector<uint8_t> HostilePayload(unsigned i, std::mt19937& rng)
{
    std::vector<uint8_t> p;
    switch (i % 7) {
    case 0: p.resize(1 + rng() % 200); for (auto& b : p) b = uint8_t(rng()); break;
    case 1:
    case 2: p.resize(20 + rng() % 100); for (auto& b : p) b = uint8_t(rng()); p[0] = uint8_t(11 << 3); break;
    case 3: p = {uint8_t((9 << 3) | 3), 7}; p.resize(2 + 7 * 20, 0x55); break;
    case 4: p = {uint8_t((9 << 3) | 1)}; p.resize(40, 0x33); break;
    case 5: break;
    default: p.assign(1500, 0xFF); break;
    }
    return p;
}

// A call whose first 61 packets are hostile, then 20 ms speech on a steady link: what
// the codec refuses takes no entries and teaches the delay nothing, so from 2 s after
// the first valid packet the delay is within 40 ms of a clean call's.
TEST_F(OpusStream, HostilePayloadsAtACallsStartCostNothing)
{
    constexpr unsigned kHostile = 61, kCount = 600;
    const auto speech = SpeechPackets(20, kCount);
    ASSERT_EQ(speech.size(), kCount);
    double clean = 0;
    for (const bool hostile : {false, true}) {
        SCOPED_TRACE(hostile ? "hostile start" : "clean");
        Stop();
        Start("106", c_opusAttrs, "106", std::string(c_opusAttrs) + "a=fmtp:106 useinbandfec=1\r\n");
        std::mt19937 rng(89);
        std::vector<PjTest::RtpPacket> pkts;
        for (unsigned i = 0; i < kCount; ++i) {
            std::vector<uint8_t> payload(speech[i].begin(), speech[i].end());
            if (hostile && i < kHostile) payload = HostilePayload(i, rng);
            pkts.push_back({106, uint16_t(100 + i), 5000 + i * 960, payload});
        }
        const double validMs = kHostile * 20.0;
        double most = 0, sum = 0;
        unsigned n = 0;
        m_onRead = [&](double now) {
            const double held = double(PjMediaCore::StreamGetPlayoutStats(m_stream).heldSamples) / 48.0;
            if (now >= validMs + 2000) most = std::max(most, held), sum += held, ++n;
        };
        PlayOnClock(pkts, 48000, kCount * 20);
        m_onRead = nullptr;
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(m_stream);
        std::printf("%s: held at most %.1f ms (mean %.1f) from 2 s after the first valid packet; stretched %u (%lu "
                    "samples), shortened %u (%lu), dropped %u, empty reads %u\n",
                    hostile ? "hostile start" : "clean", most, sum / n, st.stretched, st.insertedSamples, st.shortened,
                    st.removedSamples, st.jbDiscarded, st.emptyReads);
        if (!hostile) {
            clean = sum / n;
        } else {
            EXPECT_LE(most, clean + 40);
            EXPECT_EQ(st.jbDiscarded, 0u);  // no valid packet's entries dropped for the hostile ones'
        }
    }
}

}  // namespace

namespace {

// The hold for a peer's FEC lasts while losses come: 10 s with every 5th 20 ms packet
// lost, then 35 s without loss. The audio held goes back to what a call without loss
// holds.
TEST_F(OpusStreamFec, TheHoldGoesBackOnceLossesStop)
{
    constexpr unsigned kCount = 45000 / 20, kLossyEnd = 10000 / 20;
    const auto speech = SpeechPackets(20, kCount);
    ASSERT_EQ(speech.size(), kCount);
    double cleanMs = 0;
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "lossy for 10 s" : "no loss");
        Stop();
        Start("106", c_opusAttrs, "106", std::string(c_opusAttrs) + "a=fmtp:106 useinbandfec=1\r\n");
        std::vector<PjTest::RtpPacket> pkts;
        for (unsigned i = 0; i < kCount; ++i)
            if (!lossy || i >= kLossyEnd || i % 5 != 0 || i == 0)
                pkts.push_back({106, uint16_t(100 + i), 5000 + i * 960, {speech[i].begin(), speech[i].end()}});
        double during = 0, after = 0;
        unsigned nd = 0, na = 0;
        m_onRead = [&](double now) {
            const double held = double(PjMediaCore::StreamGetPlayoutStats(m_stream).heldSamples) / 48.0;
            if (now >= 5000 && now < 10000) during += held, ++nd;
            if (now >= 40000) after += held, ++na;
        };
        PlayOnClock(pkts, 48000, kCount * 20);
        m_onRead = nullptr;
        std::printf("%s: held %.1f ms from 5 to 10 s, %.1f ms from 40 s\n", lossy ? "lossy" : "clean", during / nd,
                    after / na);
        if (!lossy) cleanMs = after / na;
        else EXPECT_LE(after / na, cleanMs + 5);
    }
}

}  // namespace
