// Codec instance over the media core's jitter buffer with scripted packets:
// decode, FEC recovery, concealment, the proxy's read-ahead, loss feedback.
#include <opus.h>

#include <set>

#include <gtest/gtest.h>

#include "Opus/tests/OpusTestPackets.h"
#include "PjOpus/tests/CodecHelpers.h"
#include "Utils/Core/TimerTicks.h"
#include "TestSupport/FatalAssertion.h"

namespace {

using PjOpusTest::OpenOpus;

class OpusCodec : public PjOpusTest::OpusFixture
{
protected:
    void TearDown() override
    {
        PjOpus::SetRawConfigForTest(nullptr);
        Utils::SetTickSourceForTest(nullptr);
        OpusFixture::TearDown();
    }
    // Packets of the voice signal from an encoder with FEC on (or off).
    std::vector<std::vector<unsigned char>> Packets(unsigned count, bool fec, const char* id = "opus/48000/1")
    {
        OpenOpus enc(m_mgr, id, fec);
        std::vector<std::vector<unsigned char>> out;
        for (unsigned i = 0; i < count; ++i)
            out.push_back(enc.Encode(PjOpusTest::Voice(enc.m_param.info.clock_rate, i, enc.FrameSamples())));
        return out;
    }
    // Plays the packets in real time (one put, one read), skipping the lost ones;
    // returns every played frame.
    std::vector<std::vector<short>> Run(OpenOpus& rx, const std::vector<std::vector<unsigned char>>& pkts,
                                        const std::set<unsigned>& lost)
    {
        std::vector<std::vector<short>> played;
        int seq = 0;
        // The network runs two packets ahead of playback, so a lost packet shows as
        // a hole (a missing frame) rather than as an empty buffer.
        auto put = [&](unsigned i) {
            if (i >= pkts.size()) return;
            if (lost.count(i)) ++seq;
            else EXPECT_EQ(rx.Put(pkts[i], seq), PJ_SUCCESS);
        };
        put(0);
        put(1);
        for (unsigned i = 0; i < pkts.size(); ++i) {
            put(i + 2);
            played.emplace_back();
            m_types.push_back(rx.Play(played.back()));
        }
        return played;
    }
    std::vector<int> m_types;
};

// libopus' own concealment of the lost packets (mono, 48 kHz), in 20 ms entries.
std::vector<std::vector<short>> LibopusConcealed(const std::vector<std::vector<unsigned char>>& pkts, unsigned spf,
                                                 const std::set<unsigned>& lost)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<std::vector<short>> out;
    std::vector<short> pcm(spf);
    for (unsigned i = 0; i < pkts.size(); ++i) {
        const bool gone = lost.count(i) != 0;
        EXPECT_EQ(opus_decode(dec, gone ? nullptr : pkts[i].data(), gone ? 0 : opus_int32(pkts[i].size()), pcm.data(),
                              int(spf), 0),
                  int(spf));
        for (unsigned k = 0; k < spf; k += 960) out.emplace_back(pcm.begin() + k, pcm.begin() + k + 960);
    }
    opus_decoder_destroy(dec);
    return out;
}

TEST_F(OpusCodec, FecRecoveryBeatsConcealment)
{
    Install();
    const auto pkts = Packets(60, true);
    // The second codec's peer did not ask for FEC (our encoder sends none): what the
    // peer's packets carry is decoded all the same.
    OpenOpus ref(m_mgr, "opus/48000/1", true), fec(m_mgr, "opus/48000/1", true), unasked(m_mgr, "opus/48000/1", false);
    ASSERT_TRUE(fec.Impl().EncoderFec());
    ASSERT_FALSE(unasked.Impl().EncoderFec());
    const auto a = Run(ref, pkts, {});
    const auto b = Run(fec, pkts, {30});
    const auto c = Run(unasked, pkts, {30});

    // With a read-ahead of 2 the frame of packet 30 plays one read later.
    const double snrFec = PjOpusTest::SnrDb(a[31], b[31]);
    const double snrPlc = PjOpusTest::SnrDb(a[31], LibopusConcealed(pkts, 960, {30})[30]);
    EXPECT_GE(PjOpusTest::SnrDb(a[31], c[31]), snrFec - 0.5);
    std::cerr << "lost frame: FEC " << snrFec << " dB, concealment " << snrPlc << " dB\n";
    // The lost frame comes from the next packet's redundant copy of it: decoding that
    // packet's own audio in its place is barely better than concealment (about 2 dB here,
    // 3 to 4 dB above it), the redundancy reaches well above both.
    EXPECT_GT(snrFec, 6.0) << "FEC " << snrFec << " dB, concealment " << snrPlc << " dB";
    EXPECT_GT(snrFec, snrPlc + 6) << "FEC " << snrFec << " dB, concealment " << snrPlc << " dB";
    EXPECT_GT(PjOpusTest::SnrDb(a[40], b[40]), 10.0);  // in step again afterwards

    const auto& s = fec.Impl().Stats();
    EXPECT_EQ(s.badSeq, 0u);
    EXPECT_EQ(s.fecOk + 1, s.fecAttempts);
    EXPECT_EQ(s.fecFailed, 1u);  // the start-up read: the first packet carries no FEC data
    // The start-up read (no FEC data seen yet) concealed; the lost frame from FEC.
    EXPECT_EQ(unasked.Impl().Stats().concealCalls, 1u);
    EXPECT_EQ(unasked.Impl().Stats().fecOk, 1u);
}

// A lost packet of 40 or 60 ms (one SILK frame, two or three 20 ms entries) is
// recovered from the next packet's FEC for its whole duration, as at 20 ms.
TEST_F(OpusCodec, FecRecoversLostPacketsOfEveryDuration)
{
    Install();
    for (const unsigned ms : {20u, 40u, 60u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms packets");
        const unsigned spf = 48 * ms, parts = ms / 20, count = 64;
        // A low-rate voice encoder sends SILK, with FEC for the frame before.
        const auto pkts = PjOpusTest::SilkPackets(count, spf, 24000, 25,
                                                  [&](unsigned i) { return PjOpusTest::Voice(48000, i, spf); });
        ASSERT_LT(pkts[10][0] >> 3, 12) << "not SILK";
        ASSERT_EQ(Opus::SamplesPerFrame48k(pkts[10].data()), spf);
        std::set<unsigned> lost;  // every 8th packet
        for (unsigned i = 8; i + 2 < count; i += 8) lost.insert(i);
        // Plays in real time, the network two packets ahead; entries numbered and
        // stamped as the stream does.
        auto run = [&](OpenOpus& rx, const std::set<unsigned>& loss) {
            std::vector<std::vector<short>> played;
            auto put = [&](unsigned i) {
                if (i >= count || loss.count(i)) return;
                std::vector<pjmedia_frame> frames(8);
                unsigned n = unsigned(frames.size());
                pj_timestamp ts;
                ts.u64 = pj_uint64_t(i) * spf;
                std::vector<unsigned char> pkt = pkts[i];
                ASSERT_EQ(rx.Codec()->op->parse(rx.Codec(), pkt.data(), pkt.size(), &ts, &n, frames.data()), PJ_SUCCESS);
                ASSERT_EQ(n, parts);
                for (unsigned k = 0; k < n; ++k) {
                    pj_bool_t discarded = 0;
                    pjmedia_jbuf_put_frame3(rx.Jb(), frames[k].buf, frames[k].size, frames[k].bit_info,
                                            int(i * parts + k), pj_uint32_t(frames[k].timestamp.u64), &discarded);
                }
            };
            put(0);
            put(1);
            for (unsigned i = 0; i < count; ++i) {
                put(i + 2);
                for (unsigned k = 0; k < parts; ++k) {
                    played.emplace_back();
                    rx.Play(played.back());
                }
            }
            return played;
        };
        OpenOpus ref(m_mgr, "opus/48000/1", true), fec(m_mgr, "opus/48000/1", true);
        const auto a = run(ref, {}), b = run(fec, lost), c = LibopusConcealed(pkts, spf, lost);
        // The lost packets' audio (one read late: the proxy's read-ahead) against the
        // same reads without loss.
        std::vector<short> ra, rb, rc;
        for (unsigned i : lost)
            for (unsigned k = 0; k < parts; ++k) {
                const unsigned e = i * parts + k + 1;
                ra.insert(ra.end(), a[e].begin(), a[e].end());
                rb.insert(rb.end(), b[e].begin(), b[e].end());
                rc.insert(rc.end(), c[e - 1].begin(), c[e - 1].end());
            }
        const double snrFec = PjOpusTest::SnrDb(ra, rb), snrPlc = PjOpusTest::SnrDb(ra, rc);
        std::cerr << ms << " ms packets, every 8th lost: FEC " << snrFec << " dB, concealment " << snrPlc
                  << " dB, gain " << snrFec - snrPlc << " dB\n";
        EXPECT_GT(snrFec, snrPlc + 3);
        // FEC counts only what FEC data recovered: the entries of the lost packets
        // (a packet after a quiet one may carry none), not the start-up read.
        const auto& s = fec.Impl().Stats();
        EXPECT_GE(s.fecOk, (lost.size() - 1) * parts);
        EXPECT_LE(s.fecOk, lost.size() * parts);
        EXPECT_EQ(s.fecBadSeq, 0u);
        EXPECT_EQ(s.badSeq, 0u);
    }
}

// The stream asks concealment for what is left of a port frame, which need not be a
// whole number of Opus's 2.5 ms steps: the decoder makes the whole steps that fit.
TEST_F(OpusCodec, ConcealmentOfAnyLengthMakesTheWholeStepsThatFit)
{
    Install();
    const struct {
        const char* id;
        unsigned askedSamples, madeSamples;  // all channels
    } cases[] = {
        {"opus/48000/1", 960, 960},  {"opus/48000/1", 528, 480}, {"opus/48000/1", 121, 120},
        {"opus/48000/2", 1056, 960}, {"opus/48000/1", 119, 0},   {"opus/48000/2", 239, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " asked " + std::to_string(c.askedSamples));
        OpenOpus rx(m_mgr, c.id, false);
        std::vector<short> out(c.askedSamples, 1);
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), out.size() * 2, {}, 0};
        CodecExtRecover r{rx.Codec(), unsigned(out.size() * 2), &o, rx.Jb()};
        const pj_status_t st = g_pjmediaCodecExtOpHook(rx.Codec())->recover(&r);
        if (c.madeSamples == 0) {
            EXPECT_NE(st, PJ_SUCCESS);
            continue;
        }
        EXPECT_EQ(st, PJ_SUCCESS);
        EXPECT_EQ(o.size, c.madeSamples * 2);
        EXPECT_EQ(rx.Impl().Stats().concealOk, 1u);
    }
}

TEST_F(OpusCodec, LossPatternsAndTheirOutcome)
{
    Install({{"tracing", "1"}});
    const auto pkts = Packets(30, true);
    const struct {
        const char* what;
        std::set<unsigned> lost;
        unsigned fecOk, noFrame;
    } cases[] = {
        // The start-up read finds frame 0, which has no FEC data: not a recovery.
        {"no loss", {}, 0, 0},
        {"one lost frame: FEC of the next", {15}, 1, 0},
        {"two in a row: the first has no next frame", {15, 16}, 1, 1},
        {"two apart", {4, 15}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenOpus rx(m_mgr, "opus/48000/1", true);
        Run(rx, pkts, c.lost);
        const auto& s = rx.Impl().Stats();
        EXPECT_EQ(s.fecOk, c.fecOk);
        EXPECT_EQ(s.fecNoFrame, c.noFrame);
        EXPECT_EQ(s.fecBadSeq, 0u);
        EXPECT_EQ(s.badSeq, 0u);
        EXPECT_EQ(s.decodeCalls, 30u - 1 - unsigned(c.lost.size()));
    }
    EXPECT_GE(Count("ExtRecover: MISSING"), 1);
    EXPECT_GE(Count("ExtRecover: FEC OK (seq 16 expected 15)"), 1);
}

TEST_F(OpusCodec, BadSequenceResynchronisesAndFecBadSequenceConceals)
{
    Install({{"JbWrapPreCache", "0"}});
    const auto pkts = Packets(4, true);
    OpenOpus rx(m_mgr, "opus/48000/1", true);
    EXPECT_EQ(Count("proxy is disabled"), 2);  // the sending codec and this one
    std::vector<short> out(960);
    auto decode = [&](const std::vector<unsigned char>& pkt, int seq) {
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<unsigned char*>(pkt.data()), pkt.size(), {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
        CodecExtDecode d{rx.Codec(), &in, 1920, &o, seq, 0, rx.Jb()};
        return g_pjmediaCodecExtOpHook(rx.Codec())->decode(&d);
    };
    EXPECT_EQ(decode(pkts[0], 10), PJ_SUCCESS);
    EXPECT_EQ(decode(pkts[1], 15), PJ_SUCCESS);  // played although out of sequence
    EXPECT_EQ(decode(pkts[2], 16), PJ_SUCCESS);  // in step again
    EXPECT_EQ(rx.Impl().Stats().badSeq, 1u);
    EXPECT_EQ(rx.Impl().Stats().decodedOk, 2u);

    // The next frame in the buffer is not the one after the lost frame.
    int seq = 40;
    rx.Put(pkts[3], seq);
    pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
    CodecExtRecover r{rx.Codec(), 1920, &o, rx.Jb()};
    EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->recover(&r), PJ_SUCCESS);
    EXPECT_EQ(rx.Impl().Stats().fecBadSeq, 1u);

    // An empty buffer: no next frame, concealed, still success.
    pjmedia_jbuf_reset(rx.Jb());
    EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->recover(&r), PJ_SUCCESS);
    EXPECT_EQ(rx.Impl().Stats().fecNoFrame, 1u);
}

TEST_F(OpusCodec, ProxyReadAheadDepths)
{
    const auto run = [&](const char* preCache, std::vector<int>& types, std::vector<int>& peeks) {
        Install({{"JbWrapPreCache", preCache}});
        const auto pkts = Packets(4, true);
        {
            OpenOpus rx(m_mgr, "opus/48000/1", true);
            int seq = 0;
            for (const auto& p : pkts) {
                rx.Put(p, seq);
                const CodecExtJbGet g = rx.JbGet();
                types.push_back(g.m_frameType * 100 + (g.m_frameType == 1 ? g.m_seq : 0));
                const auto peek = rx.Impl().Jb().Peek(rx.Jb());
                peeks.push_back(peek.m_frameType * 100 + (peek.m_frameType == 1 ? peek.m_seq : 0));
                if (g.m_frameType != 1) EXPECT_EQ(g.m_size, 0u);
            }
        }
        TearDown();
        m_endpt = nullptr;
    };
    std::vector<int> t2, p2, t1, p1, t0, p0;
    run("2", t2, p2);
    EXPECT_EQ(t2, (std::vector<int>{200, 100, 101, 102}));
    EXPECT_EQ(p2, (std::vector<int>{100, 101, 102, 103}));
    // The chunk size of the pool is the frame plus the shared array's count record.
    EXPECT_EQ(Count("pool status: curr 1; max 2; size 10"), 1);
    run("1", t1, p1);
    EXPECT_EQ(t1, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(p1, (std::vector<int>{200, 200, 200, 200}));
    run("0", t0, p0);
    EXPECT_EQ(t0, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(p0, (std::vector<int>{300, 300, 300, 300}));  // the jitter buffer itself: nothing after
}

TEST_F(OpusCodec, LostNReportsMissingAndFecRecoversIt)
{
    Install({{"JbWrapLostN", "5"}});
    const auto pkts = Packets(21, true);
    OpenOpus rx(m_mgr, "opus/48000/1", true);
    Run(rx, pkts, {});
    const auto& s = rx.Impl().Stats();
    // Every 5th read, but the one in the voice's quiet stretch (around frame 10)
    // finds no FEC data after it, nor does the start-up read.
    EXPECT_EQ(s.fecOk, 3u);
    EXPECT_EQ(s.fecFailed, 2u);
    EXPECT_EQ(s.decodeCalls, 20u - 4u);
}

// A pool that never has memory.
class NoMemoryProxy : public PjOpus::JbProxy::Proxy
{
public:
    using Proxy::Proxy;
    Utils::RawMemPool::Block NewBlock() override { throw std::bad_alloc(); }
};

TEST_F(OpusCodec, PoolWithoutMemoryAnswersMissingAndLogsOnce)
{
    Install();
    const auto pkts = Packets(3, true);
    OpenOpus rx(m_mgr, "opus/48000/1", true);
    rx.Impl().Jb().SetProxy(std::make_unique<NoMemoryProxy>(rx.Impl().Jb().GetLog(), 2, 0, false));
    int seq = 0;
    for (const auto& p : pkts) {
        rx.Put(p, seq);
        const CodecExtJbGet g = rx.JbGet();
        EXPECT_EQ(g.m_frameType, PJMEDIA_JB_MISSING_FRAME);
        EXPECT_EQ(g.m_size, 0u);
    }
    EXPECT_EQ(pjmedia_jbuf_get_state(rx.Jb(), nullptr), PJ_EINVAL);
    EXPECT_EQ(Count("pool has no memory"), 1);
}

TEST_F(OpusCodec, ParseSplitsIntoEntriesOfUpTo20Ms)
{
    Install();
    OpenOpus rx(m_mgr, "opus/48000/1", true);
    const auto f20 = OpusTest::EncodeFrames(3, 960);
    const auto f10 = OpusTest::EncodeFrames(4, 480);
    const auto f60 = OpusTest::EncodeFrames(1, 2880);
    // A low-rate voice encoder at 60 ms makes one SILK frame of 60 ms.
    const auto silk60 = PjOpusTest::SilkPackets(2, 2880, 12000, 0, [](unsigned i) {
        return OpusTest::Tone(48000, 2880, 440.0, 8000.0, i * 2880);
    });
    ASSERT_LT(silk60[1][0] >> 3, 12) << "not SILK";
    ASSERT_EQ(silk60[1][0] & 3, 0);
    const struct {
        const char* what;
        std::vector<unsigned char> pkt;
        unsigned cap;
        pj_status_t st;
        std::vector<unsigned> entryMs;  // what each entry decodes to
    } cases[] = {
        {"one 20 ms frame", f20[0], 8, PJ_SUCCESS, {20}},
        {"two 20 ms frames", OpusTest::Join({f20[0], f20[1]}), 8, PJ_SUCCESS, {20, 20}},
        {"three 20 ms frames, room for two", OpusTest::Join({f20[0], f20[1], f20[2]}), 2, PJMEDIA_CODEC_EUNSUP, {}},
        {"one 10 ms frame: a shorter entry", f10[0], 8, PJ_SUCCESS, {10}},
        {"two 10 ms frames: one entry", OpusTest::Join({f10[0], f10[1]}), 8, PJ_SUCCESS, {20}},
        {"four 10 ms frames: two entries", OpusTest::Join({f10[0], f10[1], f10[2], f10[3]}), 8, PJ_SUCCESS, {20, 20}},
        {"three 10 ms frames: 20 ms and 10 ms", OpusTest::Join({f10[0], f10[1], f10[2]}), 8, PJ_SUCCESS, {20, 10}},
        {"60 ms as three 20 ms frames", f60[0], 8, PJ_SUCCESS, {20, 20, 20}},
        {"one 60 ms SILK frame: three parts", silk60[1], 8, PJ_SUCCESS, {20, 20, 20}},
        {"not Opus", {0x03, 0x00}, 8, PJMEDIA_CODEC_EUNSUP, {}},
    };
    unsigned dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> pkt = c.pkt;
        std::vector<pjmedia_frame> frames(c.cap);
        unsigned n = c.cap;
        pj_timestamp ts;
        ts.u64 = 1000;
        ASSERT_EQ(rx.Codec()->op->parse(rx.Codec(), pkt.data(), pkt.size(), &ts, &n, frames.data()), c.st);
        if (c.st != PJ_SUCCESS) {
            if (std::string(c.what) != "not Opus") ++dropped;
            EXPECT_EQ(rx.Impl().Stats().droppedPackets, dropped);
            continue;
        }
        ASSERT_EQ(n, c.entryMs.size());
        for (unsigned i = 0; i < n; ++i) {
            EXPECT_EQ(frames[i].timestamp.u64, 1000u + i * 960u);
            EXPECT_EQ(frames[i].bit_info & 0xFF, i);
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, frames[i].buf, frames[i].size, {}, frames[i].bit_info};
            std::vector<short> out(960);
            pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
            CodecExtDecode d{rx.Codec(), &in, 1920, &o, 0, pj_uint32_t(frames[i].timestamp.u64), rx.Jb()};
            EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->decode(&d), PJ_SUCCESS);
            EXPECT_EQ(o.size, 96u * c.entryMs[i]);
        }
    }
    EXPECT_EQ(rx.Impl().Stats().multiFramePackets, 6u);
    EXPECT_NE(rx.Impl().Stats().ToString().find("\nDropped packets: 1"), std::string::npos);
}

unsigned g_tick = 0;
unsigned Tick() { return g_tick; }

TEST_F(OpusCodec, FecTunerFollowsTheWorstRecentLoss)
{
    Install({{"tracing", "true"}});
    Utils::SetTickSourceForTest(&Tick);
    OpenOpus tx(m_mgr, "opus/48000/1", true);
    void* codec = tx.Codec()->codec_data;
    const auto pcm = PjOpusTest::Voice(48000, 0, 960);
    auto planned = [&] {
        int v = -1;
        tx.Impl().EncoderForTest()->Ctl(OPUS_GET_PACKET_LOSS_PERC_REQUEST, &v);
        return v;
    };
    EXPECT_EQ(planned(), 15);
    const struct { unsigned at; int loss; int expect; } steps[] = {
        {0, 30, 30}, {5000, 10, 30}, {10000, 5, 30}, {23000, 0, 10}, {24000, 60, 40}, {25000, 50, 40},
    };
    for (const auto& s : steps) {
        g_tick = 100000 + s.at;
        m_adapter->PutRtcpLoss(codec, s.loss);
        tx.Encode(pcm);
        EXPECT_EQ(planned(), s.expect) << "at " << s.at;
    }
    EXPECT_EQ(m_adapter->GetCodecInfo(codec)->text, "EncFec=40%");
    EXPECT_EQ(Count("Added RTCP loss 10% to queue"), 1);
    EXPECT_EQ(Count("Loss 30% -> 10%; queue {10%, 5%, 0%}"), 1);

    // Two bitrate changes between frames: the last one is applied, once.
    EXPECT_TRUE(m_adapter->SetEncoderBitrate(codec, 16000));
    EXPECT_TRUE(m_adapter->SetEncoderBitrate(codec, 24000));
    tx.Encode(pcm);
    tx.Encode(pcm);
    EXPECT_EQ(Count("Set encoder bitrate"), 1);
    EXPECT_EQ(Count("Set encoder bitrate '24000' OK"), 1);
    int br = 0;
    tx.Impl().EncoderForTest()->Ctl(OPUS_GET_BITRATE_REQUEST, &br);
    EXPECT_EQ(br, 24000);
}

TEST_F(OpusCodec, WithoutFecOptionReportsAreDiscarded)
{
    Install({{"FecLoss", "-1"}});
    OpenOpus tx(m_mgr, "opus/48000/1", true);
    EXPECT_FALSE(tx.Impl().EncoderFec());
    EXPECT_EQ(tx.m_param.setting.plc, 0u);
    void* codec = tx.Codec()->codec_data;
    m_adapter->PutRtcpLoss(codec, 30);
    tx.Encode(PjOpusTest::Voice(48000, 0, 960));
    EXPECT_EQ(Factory()->Queue().Size(), 0u);
    EXPECT_EQ(m_adapter->GetCodecInfo(codec)->text, "NoFEC");
}

TEST_F(OpusCodec, StatisticsText)
{
    PjOpus::DecodeStats s;
    EXPECT_EQ(s.ToString(),
              "decode = 0 (N/A)\n    ok = 0 (N/A)\n    bad seq = 0 (N/A)\nrecover (FEC) = 0 (N/A)\n"
              "    ok = 0 (N/A)\n    failed = 0 (N/A)\n    jb no frame = 0 (N/A)\n    bad seq = 0 (N/A)\n"
              "lost series: N/A\nFEC OK series: N/A\nMultiparsed frames: 0");

    // 50 decoded, 2 concealed, 48 decoded, without FEC.
    Install();
    const auto pkts = Packets(100, false);
    OpenOpus rx(m_mgr, "opus/48000/1", false);
    std::vector<short> out(960);
    int seq = 0;
    auto decode = [&](unsigned i) {
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<unsigned char*>(pkts[i].data()), pkts[i].size(), {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
        CodecExtDecode d{rx.Codec(), &in, 1920, &o, seq++, 0, rx.Jb()};
        EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->decode(&d), PJ_SUCCESS);
    };
    for (unsigned i = 0; i < 50; ++i) decode(i);
    for (unsigned i = 0; i < 2; ++i) {
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
        CodecExtRecover r{rx.Codec(), 1920, &o, rx.Jb()};
        EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->recover(&r), PJ_SUCCESS);
    }
    for (unsigned i = 52; i < 100; ++i) decode(i);
    EXPECT_EQ(rx.Impl().Stats().ToString(),
              "decode = 98 (98.0%)\n    ok = 98 (100.0%)\n    bad seq = 0 (0.0%)\nrecover (PLC) = 2 (2.0%)\n"
              "    ok = 2 (100.0%)\nlost series: avg 2.000, count 1, max 2 frames\nFEC OK series: N/A\n"
              "Multiparsed frames: 0");
    m_logs.Clear();
    rx.Release();
    EXPECT_EQ(Count("Stats:\ndecode = 98 (98.0%)"), 1);
    EXPECT_EQ(Count("Encoder stats:\nin: -//-"), 1);
    EXPECT_EQ(Count("Decoder stats:\nin: avg/min/max "), 1);
    EXPECT_EQ(Count("Change FEC failures: 0"), 1);
}

TEST_F(OpusCodec, CorruptFrameFacility)
{
    Install();
    const auto pkts = Packets(3, false);
    const struct { const char* value; int warnings; int ignored; } cases[] = {
        {"1", 1, 0}, {"abc", 0, 1}, {"-", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        m_logs.Clear();
        const std::string v = c.value;
        PjOpus::SetRawConfigForTest([v](const std::string& key) -> boost::optional<std::string> {
            if (key == "OpusDecodeCorruptFrameNum") return v;
            return boost::none;
        });
        OpenOpus rx(m_mgr, "opus/48000/1", false);
        std::vector<short> out(960);
        for (unsigned i = 0; i < 3; ++i) {
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<unsigned char*>(pkts[i].data()), pkts[i].size(), {}, 0};
            pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 1920, {}, 0};
            CodecExtDecode d{rx.Codec(), &in, 1920, &o, int(i), 0, rx.Jb()};
            g_pjmediaCodecExtOpHook(rx.Codec())->decode(&d);
        }
        EXPECT_EQ(Count("Frame 1 was corrupted in Decode()"), c.warnings);
        EXPECT_EQ(Count("OpusDecodeCorruptFrameNum ignored"), c.ignored);
    }
}

TEST_F(OpusCodec, ModifyRefusedAndOtherCodecsHaveNoExtendedOps)
{
    Install();
    OpenOpus rx(m_mgr, "opus/48000/2", true);
    EXPECT_EQ(rx.Codec()->op->modify(rx.Codec(), &rx.m_param), PJMEDIA_CODEC_EUNSUP);
    EXPECT_NE(g_pjmediaCodecExtOpHook(rx.Codec()), nullptr);  // still open
    EXPECT_EQ(Count("FEC for encoder is ON"), 1);

    const pjmedia_codec_info* g722 = Find("G722");
    ASSERT_NE(g722, nullptr);
    pjmedia_codec* other = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, g722, &other), PJ_SUCCESS);
    EXPECT_EQ(g_pjmediaCodecExtOpHook(other), nullptr);
    pjmedia_codec_mgr_dealloc_codec(m_mgr, other);

    // A 2-channel stream gets mono from the encoder and decodes to both channels.
    const auto pkt = rx.Encode(PjOpusTest::Voice(48000, 0, 1920));
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(pkt[0] & 0x4, 0);  // TOC stereo bit clear
    std::vector<short> out(1920);
    pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<unsigned char*>(pkt.data()), pkt.size(), {}, 0};
    pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 3840, {}, 0};
    CodecExtDecode d{rx.Codec(), &in, 3840, &o, 0, 0, rx.Jb()};
    EXPECT_EQ(g_pjmediaCodecExtOpHook(rx.Codec())->decode(&d), PJ_SUCCESS);
    EXPECT_EQ(o.size, 3840u);
}

} // namespace

namespace {

class OpusCodecDeath : public PjOpusTest::OpusFixture {};

TEST_F(OpusCodecDeath, MisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the endpoint runs a worker thread
    Install();
    const pjmedia_codec_info* ci = Find("opus/48000/1");
    pjmedia_codec* c = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, ci, &c), PJ_SUCCESS);
    unsigned char pkt[3] = {0x08, 0x01, 0x02};
    pjmedia_frame frames[2];
    unsigned n = 2;
    pj_timestamp ts{};
    EXPECT_EXIT(c->op->parse(c, pkt, 3, &ts, &n, frames), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("p.m_clockRate", "PjOpusCodecInstance.cpp", "OpParse"));
    EXPECT_EXIT(c->op->decode(c, nullptr, 0, nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("Unimplemented!", "PjOpusCodecInstance.cpp", "OpDecode"));
    EXPECT_EXIT(g_pjmediaCodecExtOpHook(nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("pC", "PjOpusCodecInstance.cpp", "GetCodecExtendedOp"));
    c->op->close(c);
    EXPECT_EXIT(c->op->close(c), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!p->m_closed", "PjOpusCodecInstance.cpp", "Self"));
    ASSERT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, c), PJ_SUCCESS);
}

} // namespace
