// The RTP stream against a plain socket peer: what it sends (packets, RFC 4733
// events), what it plays (decoding, concealment and the log lines of the
// playback path, the codec hooks) and what it refuses.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "Utils/Core/G711.h"
#include "CodecHarness.h"
#include "StreamHarness.h"

namespace {

using PjTest::RtpView;

std::mutex g_logMutex;
std::vector<std::string> g_log;
void LogFn(int, const char* data, int len)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(data, size_t(len));
}
int LogCount(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const auto& l : g_log) n += l.find(text) != std::string::npos;
    return n;
}

// A clock of the test's for what the stream times (source silence, RTCP).
std::atomic<int64_t> g_streamNowUs{0};
int64_t StreamNow() { return g_streamNowUs.load(); }

class Stream : public PjTest::StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
        pj_log_set_level(5);
        pj_log_set_log_func(&LogFn);
    }
    void TearDown() override
    {
        StreamFixture::TearDown();
        pj_log_set_log_func(nullptr);
        g_pjmediaCodecExtOpHook = nullptr;
    }
};

TEST_F(Stream, SendsOnePacketPerPtimeWithSteadySequenceAndTimestamps)
{
    const struct {
        const char* what;
        std::string local, localAttrs, remote, remoteAttrs;
        unsigned pt, tsStep, payload, spf;
    } cases[] = {
        {"PCMU", "0", "", "0", "", 0, 160, 160, 160},
        {"PCMA, remote ptime 40", "8", "", "8", "a=ptime:40\r\n", 8, 320, 320, 320},
        {"G722: RTP clock 8000", "9", "", "9", "", 9, 160, 160, 320},
        {"GSM", "3", "", "3", "", 3, 160, 33, 160},
        {"L16 sent with the remote type", "112", "a=rtpmap:112 L16/16000\r\n", "120", "a=rtpmap:120 L16/16000\r\n", 120,
         320, 640, 320},
        {"speex wide band", "98", "a=rtpmap:98 speex/16000\r\n", "98", "a=rtpmap:98 speex/16000\r\n", 98, 320, 0, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.local, c.localAttrs, c.remote, c.remoteAttrs);
        ASSERT_EQ(Spf(), c.spf);
        const std::vector<int16_t> tone = PjTest::Tone(440, c.spf * 50, c.spf * 10);
        // 10 ms pieces: the stream collects a whole packet before it sends.
        for (size_t off = 0; off < tone.size(); off += c.spf / 2) Put(&tone[off], c.spf / 2);
        const std::vector<RtpView> pkts = Receive(10);
        ASSERT_EQ(pkts.size(), 10u);
        for (size_t i = 0; i < pkts.size(); ++i) {
            EXPECT_EQ(pkts[i].v, 2u);
            EXPECT_EQ(pkts[i].pt, c.pt);
            EXPECT_EQ(pkts[i].m, i == 0 ? 1u : 0u);
            EXPECT_EQ(pkts[i].ssrc, m_info.ssrc);
            EXPECT_EQ(uint16_t(pkts[i].seq - pkts[0].seq), i);
            EXPECT_EQ(pkts[i].ts - pkts[0].ts, i * c.tsStep);
            if (c.payload) EXPECT_EQ(pkts[i].payload.size(), c.payload);
        }
        EXPECT_EQ(pkts[0].seq, m_info.rtp_seq);
        ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        m_stream = nullptr;
        pjmedia_transport_close(m_tp);
        m_tp = nullptr;
    }
}

// Time the device skipped (a stall it did not make up with a burst) moves the next
// packet's timestamp on by as much, in the RTP clock, and marks it, as after a silence.
TEST_F(Stream, TimeSkippedBeforeAFrameJumpsTheNextPacketsTimestamp)
{
    const struct {
        const char* what;
        std::string pt, attrs;
        unsigned tsStep, spf, rtpPerSample2;  // RTP units per two samples
    } cases[] = {
        {"PCMU", "0", "", 160, 160, 2},
        {"G722: RTP clock 8000 for 16000 samples a second", "9", "", 160, 320, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.pt, c.attrs, c.pt, c.attrs);
        ASSERT_EQ(Spf(), c.spf);
        const std::vector<int16_t> tone = PjTest::Tone(440, c.spf * 50, c.spf * 4);
        // Two packets, then 10 ms pieces with 300 ms skipped before the fifth piece
        // (between packets) and 100 ms before the eighth (inside the fourth packet).
        const size_t half = c.spf / 2;
        const uint32_t skips[] = {0, 0, 0, 0, 15 * c.spf, 0, 0, 5 * c.spf};
        for (size_t i = 0; i < 8; ++i) {
            pjmedia_frame f{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<int16_t*>(&tone[i * half]), half * 2, {}, skips[i]};
            ASSERT_EQ(pjmedia_port_put_frame(m_port, &f), PJ_SUCCESS);
        }
        const std::vector<RtpView> pkts = Receive(4);
        ASSERT_EQ(pkts.size(), 4u);
        const unsigned skip1 = 15 * c.spf * c.rtpPerSample2 / 2, skip2 = 5 * c.spf * c.rtpPerSample2 / 2;
        EXPECT_EQ(pkts[1].ts - pkts[0].ts, c.tsStep);
        EXPECT_EQ(pkts[2].ts - pkts[1].ts, c.tsStep + skip1);
        EXPECT_EQ(pkts[3].ts - pkts[2].ts, c.tsStep);  // begun before the second skip
        const std::vector<int16_t> more(c.spf, 0);
        Put(more.data(), c.spf);
        const std::vector<RtpView> next = Receive(1);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].ts - pkts[3].ts, c.tsStep + skip2);
        EXPECT_EQ(std::vector<unsigned>({pkts[1].m, pkts[2].m, pkts[3].m, next[0].m}),
                  std::vector<unsigned>({0u, 1u, 0u, 1u}));
        ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        m_stream = nullptr;
        pjmedia_transport_close(m_tp);
        m_tp = nullptr;
    }
}

TEST_F(Stream, Rfc4733DigitsPacketByPacket)
{
    Start("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "0 96", "a=rtpmap:96 telephone-event/8000\r\n");
    const std::vector<int16_t> silence(160, 0);
    Put(silence.data(), 160);  // one audio packet first
    pj_str_t digits = pj_str(const_cast<char*>("1#"));
    ASSERT_EQ(pjmedia_stream_dial_dtmf(m_stream, &digits), PJ_SUCCESS);
    for (int i = 0; i < 25; ++i) Put(silence.data(), 160);
    const std::vector<RtpView> p = Receive(26);
    ASSERT_EQ(p.size(), 26u);
    const uint32_t t0 = p[0].ts;
    for (int d = 0; d < 2; ++d) {
        const uint8_t code = d == 0 ? 1 : 11;
        const uint32_t evTs = t0 + 160 * (1 + 12 * d);
        for (int k = 0; k < 12; ++k) {
            const RtpView& e = p[size_t(1 + 12 * d + k)];
            SCOPED_TRACE("digit " + std::to_string(d) + " packet " + std::to_string(k));
            EXPECT_EQ(e.pt, 96u);
            EXPECT_EQ(e.m, k == 0 ? 1u : 0u);
            EXPECT_EQ(e.ts, evTs);
            ASSERT_EQ(e.payload.size(), 4u);
            EXPECT_EQ(e.payload[0], code);
            EXPECT_EQ(e.payload[1] & 0x3F, 10);                // volume
            EXPECT_EQ(bool(e.payload[1] & 0x80), k >= 9);      // end bit on the last three
            const unsigned duration = unsigned(e.payload[2] << 8 | e.payload[3]);
            EXPECT_EQ(duration, std::min(160u * unsigned(k + 1), 1600u));  // 200 ms at 8000 Hz
        }
    }
    // Audio resumes with the clock that ran on during the events.
    EXPECT_EQ(p[25].pt, 0u);
    EXPECT_EQ(p[25].ts, t0 + 160 * 25);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(uint16_t(p[i].seq - p[i - 1].seq), 1);

    pj_str_t bad = pj_str(const_cast<char*>("12x"));
    EXPECT_EQ(pjmedia_stream_dial_dtmf(m_stream, &bad), PJMEDIA_RTP_EINDTMF);
    pj_str_t lower = pj_str(const_cast<char*>("abcd*"));
    EXPECT_EQ(pjmedia_stream_dial_dtmf(m_stream, &lower), PJ_SUCCESS);
    std::string many(PJMEDIA_DTMF_MAX_QUEUE, '5');
    pj_str_t tooMany = pj_str(many.data());
    EXPECT_EQ(pjmedia_stream_dial_dtmf(m_stream, &tooMany), PJ_ETOOMANY);
}

TEST_F(Stream, NoTelephoneEventInTheRemoteSdpSendsNoEvent)
{
    Start("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "0", "");
    pj_str_t digits = pj_str(const_cast<char*>("1"));
    EXPECT_EQ(pjmedia_stream_dial_dtmf(m_stream, &digits), PJMEDIA_RTP_EREMNORFC2833);
    const std::vector<int16_t> silence(160, 0);
    for (int i = 0; i < 3; ++i) Put(silence.data(), 160);
    for (const RtpView& p : Receive(3)) EXPECT_EQ(p.pt, 0u);
}

std::vector<uint8_t> UlawTone(size_t packet, size_t samples = 160)
{
    const std::vector<int16_t> t = PjTest::Tone(1000, 8000, samples, 8000, packet * samples);
    std::vector<uint8_t> out(samples);
    for (size_t i = 0; i < samples; ++i) out[i] = Utils::LinearToUlaw(t[i]);
    return out;
}

TEST_F(Stream, PlaysThePeersAudioAndConcealsLossWithTheLogLines)
{
    Start("0", "", "0", "");
    std::vector<int16_t> played;
    unsigned sent = 0;
    auto step = [&](std::initializer_list<int> seqs) {
        for (int s : seqs) {
            m_peer.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(1000 + s), uint32_t(s) * 160, 0xABCD, UlawTone(size_t(s))));
            ++sent;
        }
        EXPECT_TRUE(WaitPackets(sent));
        const std::vector<int16_t> f = Get();
        played.insert(played.end(), f.begin(), f.end());
    };
    for (int s = 0; s < 10; ++s) step({s});
    EXPECT_NEAR(PjTest::Frequency(played.data() + 160, played.size() - 160, 8000), 1000, 10);
    // Packet 10 lost: an empty read concealed, then the hole itself concealed.
    {
        const std::vector<int16_t> gap = Get();
        ASSERT_EQ(gap.size(), 160u);
        EXPECT_GT(PjTest::Rms(gap.data(), gap.size()), 1000);  // concealed, not silence
    }
    step({11});
    step({12});
    EXPECT_EQ(LogCount("Jitter buffer empty (prefetch=1), plc invoked"), 1);
    EXPECT_EQ(LogCount("Frame lost, recovered!"), 1);
    EXPECT_EQ(LogCount("Jitter buffer starts returning normal frames (after 1 empty/lost)"), 1);
    // The same events as the counters of the statistics line.
    {
        const pjmedia_stream_rx_counters c = Counters();
        EXPECT_EQ(c.empty_reads, 1u);  // the gap, concealed
        EXPECT_EQ(c.lost_frames, 1u);
        EXPECT_EQ(c.concealed, 2u);
        EXPECT_EQ(c.decode_errors, 0u);
        EXPECT_EQ(c.encode_errors, 0u);
    }
    // Reordered and duplicated packets.
    step({14, 13});
    step({});
    step({15, 15});
    pjmedia_stream_rx_counters c;
    pjmedia_stream_get_rx_counters(m_stream, &c);
    EXPECT_EQ(c.bad_seq, 1u);  // the duplicate
    EXPECT_EQ(c.jb_discarded, 0u);
    pjmedia_rtcp_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(m_stream, &st), PJ_SUCCESS);
    EXPECT_GE(st.rx.pkt, 15u);
}

// ---------------------------------------------------------------- fake codec
struct Fake {
    static bool ownRecover;
    static int jbGets, extDecodes, extRecovers, ownRecovers, ownDecodes;
    static std::vector<int> seqs;
    static pjmedia_codec_op op;
    static pjmedia_codec_op opNoRecover;
    static pjmedia_codec_factory_op fop;
    static pjmedia_codec_factory factory;
    static pjmedia_codec codec;
    static PjmediaCodecExtendedOp ext;

    static void Fill(pjmedia_frame* o, int16_t v, unsigned outSize)
    {
        const size_t n = std::min<size_t>(160, outSize / 2);
        for (size_t i = 0; i < n; ++i) static_cast<int16_t*>(o->buf)[i] = v;
        o->size = n * 2;
        o->type = PJMEDIA_FRAME_TYPE_AUDIO;
    }
    static pj_status_t Parse(pjmedia_codec*, void* pkt, pj_size_t size, const pj_timestamp* ts, unsigned* cnt,
                             pjmedia_frame frames[])
    {
        if (size == 0 || static_cast<uint8_t*>(pkt)[0] == 0xEE) return PJMEDIA_CODEC_EBADBITSTREAM;
        frames[0] = pjmedia_frame{PJMEDIA_FRAME_TYPE_AUDIO, pkt, size, *ts, 0};
        *cnt = 1;
        return PJ_SUCCESS;
    }
    static pj_status_t Decode(pjmedia_codec*, const pjmedia_frame* in, unsigned outSize, pjmedia_frame* o)
    {
        ++ownDecodes;
        Fill(o, int16_t(static_cast<uint8_t*>(in->buf)[0] * 100), outSize);
        return PJ_SUCCESS;
    }
    static pj_status_t Recover(pjmedia_codec*, unsigned outSize, pjmedia_frame* o)
    {
        ++ownRecovers;
        Fill(o, 7, outSize);
        return PJ_SUCCESS;
    }
    static pj_status_t Open(pjmedia_codec*, pjmedia_codec_param*) { return PJ_SUCCESS; }
    static pj_status_t Ok(pjmedia_codec*) { return PJ_SUCCESS; }
    static pj_status_t Init(pjmedia_codec*, pj_pool_t*) { return PJ_SUCCESS; }
    static pj_status_t Encode(pjmedia_codec*, const pjmedia_frame* in, unsigned, pjmedia_frame* o)
    {
        static_cast<uint8_t*>(o->buf)[0] = 1;
        o->size = 1;
        o->type = PJMEDIA_FRAME_TYPE_AUDIO;
        o->timestamp = in->timestamp;
        return PJ_SUCCESS;
    }
    static pj_status_t ExtDecode(CodecExtDecode* d)
    {
        ++extDecodes;
        EXPECT_NE(d->m_jb, nullptr);
        EXPECT_EQ(d->m_outSize, d->m_output->size);
        seqs.push_back(d->m_seq);
        Fill(d->m_output, int16_t(1000 + d->m_seq), d->m_outSize);
        return PJ_SUCCESS;
    }
    static pj_status_t ExtRecover(CodecExtRecover* r)
    {
        ++extRecovers;
        Fill(r->m_output, 2222, r->m_outSize);
        return PJ_SUCCESS;
    }
    static pj_status_t ExtJbGet(CodecExtJbGet* g)
    {
        ++jbGets;
        pjmedia_jbuf_get_frame3(g->m_jb, g->m_frame, &g->m_size, &g->m_frameType, &g->m_bitInfo, &g->m_ts, &g->m_seq);
        return PJ_SUCCESS;
    }
    static PjmediaCodecExtendedOp* Hook(pjmedia_codec* c) { return c == &codec ? &ext : nullptr; }

    static pj_status_t TestAlloc(pjmedia_codec_factory*, const pjmedia_codec_info* id)
    {
        return pj_stricmp2(&id->encoding_name, "FAKE") == 0 ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
    }
    static pj_status_t DefaultAttr(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec_param* p)
    {
        p->info.clock_rate = 8000;
        p->info.channel_cnt = 1;
        p->info.frm_ptime = 20;
        p->info.max_rx_frame_size = 64;
        p->info.pcm_bits_per_sample = 16;
        p->setting.frm_per_pkt = 1;
        p->setting.plc = plcOn ? 1 : 0;
        return PJ_SUCCESS;
    }
    static bool plcOn;
    static pj_status_t Enum(pjmedia_codec_factory*, unsigned* count, pjmedia_codec_info codecs[])
    {
        codecs[0] = pjmedia_codec_info{PJMEDIA_TYPE_AUDIO, 96, pj_str(const_cast<char*>("FAKE")), 8000, 1};
        *count = 1;
        return PJ_SUCCESS;
    }
    static pj_status_t Alloc(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec** c)
    {
        codec.op = ownRecover ? &op : &opNoRecover;
        codec.factory = &factory;
        *c = &codec;
        return PJ_SUCCESS;
    }
    static pj_status_t Dealloc(pjmedia_codec_factory*, pjmedia_codec*) { return PJ_SUCCESS; }
    static pj_status_t Destroy() { return PJ_SUCCESS; }
    static void Reset(bool recover, bool plc)
    {
        ownRecover = recover;
        plcOn = plc;
        jbGets = extDecodes = extRecovers = ownRecovers = ownDecodes = 0;
        seqs.clear();
    }
};
bool Fake::ownRecover = true, Fake::plcOn = true;
int Fake::jbGets, Fake::extDecodes, Fake::extRecovers, Fake::ownRecovers, Fake::ownDecodes;
std::vector<int> Fake::seqs;
pjmedia_codec_op Fake::op = {&Fake::Init, &Fake::Open, &Fake::Ok, nullptr, &Fake::Parse, &Fake::Encode, &Fake::Decode, &Fake::Recover};
pjmedia_codec_op Fake::opNoRecover = {&Fake::Init, &Fake::Open, &Fake::Ok, nullptr, &Fake::Parse, &Fake::Encode, &Fake::Decode, nullptr};
pjmedia_codec_factory_op Fake::fop = {&Fake::TestAlloc, &Fake::DefaultAttr, &Fake::Enum, &Fake::Alloc, &Fake::Dealloc, &Fake::Destroy};
pjmedia_codec_factory Fake::factory = {nullptr, nullptr, nullptr, &Fake::fop};
pjmedia_codec Fake::codec = {};
PjmediaCodecExtendedOp Fake::ext = {&Fake::ExtDecode, &Fake::ExtRecover, &Fake::ExtJbGet};

class FakeStream : public Stream
{
protected:
    void Begin(bool withExt, bool ownRecover, bool plc)
    {
        Fake::Reset(ownRecover, plc);
        ASSERT_EQ(pjmedia_codec_mgr_register_factory(m_mgr, &Fake::factory), PJ_SUCCESS);
        g_pjmediaCodecExtOpHook = withExt ? &Fake::Hook : nullptr;
        Start("96", "a=rtpmap:96 FAKE/8000\r\n", "96", "a=rtpmap:96 FAKE/8000\r\n");
    }
    void TearDown() override
    {
        Stream::TearDown();
    }
    // Lockstep: send the packets of one step, wait for them, read one frame.
    int16_t Step(std::initializer_list<int> seqs, uint8_t firstByte = 0)
    {
        for (int s : seqs) {
            m_peer.SendTo(m_ourPort, PjTest::MakeRtp(96, uint16_t(s), uint32_t(s) * 160, 1,
                                                     {uint8_t(firstByte ? firstByte : s + 1)}));
            ++m_sent;
        }
        EXPECT_TRUE(WaitPackets(m_sent));
        const std::vector<int16_t> f = Get();
        return f.empty() ? int16_t(-1) : f[0];
    }
    unsigned m_sent = 0;
};

TEST_F(FakeStream, WithoutExtendedOperationsTheCodecsOwnAreUsed)
{
    Begin(false, true, true);
    EXPECT_EQ(Step({0}), 100);
    EXPECT_EQ(Step({1}), 200);
    EXPECT_EQ(Step({}), 7);      // empty: own recover
    EXPECT_EQ(Step({3}), 7);     // frame 2 missing: own recover
    EXPECT_EQ(Step({}), 400);
    EXPECT_EQ(Fake::jbGets + Fake::extDecodes + Fake::extRecovers, 0);
    EXPECT_EQ(Fake::ownRecovers, 2);
}

// An encoder's first timestamp step is often shorter than a frame (its
// look-ahead): the next packet in sequence still plays right after the first,
// and a lost packet after that still leaves its frame missing.
TEST_F(FakeStream, PacketsInSequenceFollowEachOtherWhateverTheFirstTimestampStep)
{
    Begin(false, true, true);
    auto stepAt = [&](int seq, uint32_t ts) {
        m_peer.SendTo(m_ourPort, PjTest::MakeRtp(96, uint16_t(seq), ts, 1, {uint8_t(seq + 1)}));
        EXPECT_TRUE(WaitPackets(++m_sent));
        const std::vector<int16_t> f = Get();
        return f.empty() ? int16_t(-1) : f[0];
    };
    const uint32_t t0 = 0xFFFFFF00u;  // the steps cross the timestamp wrap
    EXPECT_EQ(stepAt(0, t0), 100);
    EXPECT_EQ(stepAt(1, t0 + 40), 200);
    EXPECT_EQ(stepAt(2, t0 + 200), 300);
    EXPECT_EQ(stepAt(4, t0 + 520), 7);  // packet 3 lost: concealed
    EXPECT_EQ(Step({}), 500);
    pjmedia_stream_rx_counters c;
    pjmedia_stream_get_rx_counters(m_stream, &c);
    EXPECT_EQ(c.jb_discarded, 0u);
}

TEST_F(FakeStream, ExtendedOperationsReadDecodeAndConceal)
{
    Begin(true, true, true);
    EXPECT_EQ(Step({0}), 1000);
    EXPECT_EQ(Step({1}), 1001);
    EXPECT_EQ(Step({}), 2222);
    EXPECT_EQ(Step({3}), 2222);
    EXPECT_EQ(Step({}), 1003);
    EXPECT_EQ(Fake::ownDecodes + Fake::ownRecovers, 0);
    EXPECT_EQ(Fake::jbGets, 5);
    EXPECT_EQ(Fake::seqs, (std::vector<int>{0, 1, 3}));
}

TEST_F(FakeStream, NoOwnRecoverMeansNoExtendedRecoverEither)
{
    Begin(true, false, true);
    EXPECT_EQ(Step({0}), 1000);
    EXPECT_EQ(Step({}), 0);  // empty: zero-filled
    EXPECT_EQ(Step({2}), 0);  // missing frame 1: zero-filled
    EXPECT_EQ(Fake::extRecovers, 0);
    EXPECT_EQ(LogCount("Frame lost!"), 1);
    EXPECT_EQ(LogCount("Jitter buffer empty (prefetch=1)\n"), 1);
}

TEST_F(FakeStream, PlcOffZeroFillsAndParseErrorsPutNothing)
{
    Begin(false, true, false);
    EXPECT_EQ(Step({0}), 100);
    EXPECT_EQ(Step({2}), 0);  // missing frame 1: zero
    EXPECT_EQ(Step({}), 300);
    EXPECT_EQ(Fake::ownRecovers, 0);
    EXPECT_EQ(Step({3}, 0xEE), 0);  // the codec cannot parse: nothing enters the buffer
    EXPECT_EQ(LogCount("Codec parse() error"), 1);
    pjmedia_stream_rx_counters c;
    pjmedia_stream_get_rx_counters(m_stream, &c);
    EXPECT_EQ(c.parse_errors, 1u);
}

TEST_F(Stream, BadPacketsAreDroppedCountedAndLoggedSparingly)
{
    Start("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "0", "");
    const std::vector<std::vector<uint8_t>> bad = {
        {0x80, 0, 0},                                            // short
        {0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF},          // version 1
        {0x8F, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},                // CSRCs past the end
        {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 9},        // padding past the payload
    };
    for (int round = 0; round < 5; ++round)
        for (const auto& b : bad) m_peer.SendTo(m_ourPort, b);
    m_peer.SendTo(m_ourPort, PjTest::MakeRtp(18, 1, 0, 5, {1, 2, 3}));          // not our type
    m_peer.SendTo(m_ourPort, PjTest::MakeRtp(101, 2, 0, 5, {1, 2}));            // short event
    m_peer.SendTo(m_ourPort, PjTest::MakeRtp(101, 3, 800, 5, {5, 0x0A, 0, 160}));  // digit 5
    ASSERT_TRUE(WaitPackets(23));
    pjmedia_stream_rx_counters c;
    pjmedia_stream_get_rx_counters(m_stream, &c);
    EXPECT_EQ(c.bad_packets, 20u);
    EXPECT_EQ(c.bad_pt, 1u);
    EXPECT_EQ(c.bad_events, 1u);
    EXPECT_EQ(c.dtmf_digits, 1u);
    EXPECT_EQ(c.last_digit, '5');
    EXPECT_EQ(LogCount("RTP decode error"), 1);  // at most one line a second
    // Events are never played as audio.
    EXPECT_TRUE(Get().empty() || PjTest::Rms(Get().data(), Spf()) == 0);
}

TEST_F(Stream, DestroySendsByeAndNothingReachesTheStreamAfter)
{
    PjTest::UdpSock peerRtcp;
    Start("0", "", "0", "a=rtcp:" + std::to_string(peerRtcp.Port()) + "\r\n");
    const std::vector<int16_t> silence(160, 0);
    Put(silence.data(), 160);
    ASSERT_EQ(Receive(1).size(), 1u);
    ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
    m_stream = nullptr;
    std::vector<uint8_t> rtcp;
    ASSERT_TRUE(peerRtcp.Recv(rtcp));
    bool bye = false;
    for (size_t off = 0; off + 4 <= rtcp.size(); off += (size_t(rtcp[off + 2]) << 8 | rtcp[off + 3]) * 4 + 4)
        bye |= rtcp[off + 1] == 203;
    EXPECT_TRUE(bye);
    // A packet after destroy reaches no stream (the transport is detached; ASan
    // would see a use after free).
    m_peer.SendTo(m_ourPort, PjTest::MakeRtp(0, 1, 0, 1, UlawTone(0)));
}

}  // namespace

namespace {
// What the stream sends decodes to the tone it was given (every codec path of
// the sending side, checked by a codec instance of its own).
TEST_F(Stream, SentAudioDecodesToTheTone)
{
    const struct {
        const char* media;
        const char* attrs;
        const char* id;
        unsigned rate;
    } cases[] = {{"0", "", "PCMU", 8000},
                 {"97", "a=rtpmap:97 speex/8000\r\n", "speex/8000", 8000},
                 {"9", "", "G722", 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Start(c.media, c.attrs, c.media, c.attrs);
        const unsigned spf = Spf();
        std::vector<RtpView> sent;
        unsigned echoed = 0;
        for (unsigned i = 0; i < 50; ++i) {
            const std::vector<int16_t> t = PjTest::Tone(1000, c.rate, spf, 8000, size_t(i) * spf);
            Put(t.data(), spf);
            std::vector<uint8_t> buf;
            ASSERT_TRUE(m_peer.Recv(buf));
            sent.push_back(PjTest::ParseRtp(buf));
            // The peer sends our own payload back: reception runs beside sending.
            // Every fifth is lost on the way back, so playback conceals beside sending.
            if (i % 5 != 4) {
                m_peer.SendTo(m_ourPort, PjTest::MakeRtp(sent.back().pt, uint16_t(7 + i), i * 160, 99, sent.back().payload));
                ASSERT_TRUE(WaitPackets(++echoed));
            }
            Get();
        }
        const std::vector<RtpView> pkts = sent;
        ASSERT_EQ(pkts.size(), 50u);
        PjTest::OpenCodec dec(m_endpt, c.id);
        std::vector<int16_t> audio;
        for (RtpView p : pkts) ASSERT_EQ(dec.DecodePacket(p.payload, audio), PJ_SUCCESS);
        EXPECT_NEAR(PjTest::Frequency(audio.data() + c.rate / 5, audio.size() - c.rate / 5, c.rate), 1000, 10);
        EXPECT_NEAR(20 * std::log10(PjTest::Rms(audio.data() + c.rate / 5, audio.size() - c.rate / 5)),
                    20 * std::log10(8000 / std::sqrt(2.0)), 3.0);
        ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        m_stream = nullptr;
        pjmedia_transport_close(m_tp);
        m_tp = nullptr;
    }
}
}  // namespace

namespace {
TEST_F(Stream, SpeexPlaybackAfterConcealingAnEmptyBuffer)
{
    Start("97", "a=rtpmap:97 speex/8000\r\n", "97", "a=rtpmap:97 speex/8000\r\n");
    PjTest::OpenCodec enc(m_endpt, "speex/8000");
    for (int i = 0; i < 5; ++i) Get();  // nothing yet: concealment of an empty decoder
    std::vector<int16_t> played;
    unsigned sent = 0;
    for (unsigned i = 0; i < 50; ++i) {
        const std::vector<int16_t> t = PjTest::Tone(1000, 8000, 160, 8000, size_t(i) * 160);
        std::vector<uint8_t> pl;
        ASSERT_EQ(enc.Encode(t.data(), 160, pl), PJ_SUCCESS);
        // Packets 20 and 30..32 are lost: concealment in the middle of the stream.
        if (i != 20 && (i < 30 || i > 32)) {
            m_peer.SendTo(m_ourPort, PjTest::MakeRtp(97, uint16_t(i), i * 160, 3, pl));
            ASSERT_TRUE(WaitPackets(++sent));
        }
        const std::vector<int16_t> f = Get();
        played.insert(played.end(), f.begin(), f.end());
    }
    EXPECT_NEAR(PjTest::Frequency(played.data() + 1600, played.size() - 1600, 8000), 1000, 10);
    EXPECT_NEAR(20 * std::log10(PjTest::Rms(played.data() + 1600, played.size() - 1600)),
                20 * std::log10(8000 / std::sqrt(2.0)), 3.0);
}
}  // namespace

namespace {
// ---------------------------------------------------------------- sources and direction
std::vector<uint8_t> UlawOf(double freq, size_t packet)
{
    const std::vector<int16_t> t = PjTest::Tone(freq, 8000, 160, 8000, packet * 160);
    std::vector<uint8_t> out(160);
    for (size_t i = 0; i < 160; ++i) out[i] = Utils::LinearToUlaw(t[i]);
    return out;
}

// What a played frame carries: 0 for silence or nothing, else its frequency.
double Heard(const std::vector<int16_t>& f)
{
    if (f.empty() || PjTest::Rms(f.data(), f.size()) < 1000) return 0;
    return PjTest::Frequency(f.data(), f.size(), 8000);
}

TEST_F(Stream, StrangersAreCountedDroppedAndNeverAnswered)
{
    // Time stands still: the peer is never silent long enough to give way.
    g_pjmediaRtcpClockForTest = &StreamNow;
    Start("0", "", "0", "");
    g_pjmediaRtcpClockForTest = nullptr;
    PjTest::UdpSock stranger;
    const std::vector<int16_t> silence(160, 0);
    std::vector<uint8_t> got;
    // Before the peer speaks: a 1-byte datagram and a type we did not agree on
    // move nothing: we still send to the SDP's address.
    stranger.SendTo(m_ourPort, {0x80});
    stranger.SendTo(m_ourPort, PjTest::MakeRtp(18, 1, 0, 0x5555, {1, 2, 3}));
    unsigned taken = 2;
    ASSERT_TRUE(WaitPackets(taken));
    Put(silence.data(), 160);
    ASSERT_TRUE(m_peer.Recv(got));
    EXPECT_FALSE(stranger.Recv(got, 0));  // loopback delivers within sendto

    // The peer speaks (1000 Hz); a stranger's valid packets (2000 Hz) come between.
    unsigned heardPeer = 0;
    for (unsigned i = 0; i < 20; ++i) {
        m_peer.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(100 + i), i * 160, 0xABCD, UlawOf(1000, i)));
        stranger.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(500 + i), i * 160, 0x5555, UlawOf(2000, i)));
        ASSERT_TRUE(WaitPackets(taken += 2));
        const double f = Heard(Get());
        if (f == 0) continue;
        EXPECT_NEAR(f, 1000, 50) << "frame " << i;
        ++heardPeer;
    }
    EXPECT_GE(heardPeer, 15u);
    const pjmedia_stream_rx_counters c = Counters();
    EXPECT_EQ(c.strangers, 20u);
    EXPECT_EQ(c.packets, 20u);
    EXPECT_EQ(c.bad_packets, 1u);
    EXPECT_EQ(c.bad_pt, 1u);
    // Its reports, well formed but about another source, are not taken either.
    pjmedia_rtcp_session strangerRtcp;
    pjmedia_rtcp_init(&strangerRtcp, "stranger", 8000, 160, 0x5555);
    pjmedia_rtcp_tx_rtp2(&strangerRtcp, 160, 0);
    void* sr;
    int srLen;
    pjmedia_rtcp_build_rtcp(&strangerRtcp, &sr, &srLen);
    ASSERT_GT(srLen, 0);
    stranger.SendTo(uint16_t(m_ourPort + 1), std::vector<uint8_t>(static_cast<uint8_t*>(sr), static_cast<uint8_t*>(sr) + srLen));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Counters().rtcp_strangers == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(Counters().rtcp_strangers, 1u);
    pjmedia_rtcp_stat rs;
    ASSERT_EQ(pjmedia_stream_get_stat(m_stream, &rs), PJ_SUCCESS);
    EXPECT_EQ(rs.rx_sr, 0u);

    // Many in a row from the stranger, with its own source, move nothing either.
    for (unsigned i = 0; i < 2 * PJMEDIA_UDP_SWITCH_PACKETS; ++i)
        stranger.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(600 + i), i * 160, 0x5555, UlawOf(2000, i)));
    ASSERT_TRUE(WaitPackets(taken += 2 * PJMEDIA_UDP_SWITCH_PACKETS));
    Put(silence.data(), 160);
    ASSERT_TRUE(m_peer.Recv(got));
    EXPECT_FALSE(stranger.Recv(got, 0));

    // The peer's own source from a new address (its NAT rebound) is followed
    // after a run of packets.
    PjTest::UdpSock rebound;
    for (unsigned i = 0; i < PJMEDIA_UDP_SWITCH_PACKETS; ++i)
        rebound.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(120 + i), (20 + i) * 160, 0xABCD, UlawOf(1000, 20 + i)));
    ASSERT_TRUE(WaitPackets(taken += PJMEDIA_UDP_SWITCH_PACKETS));
    Put(silence.data(), 160);
    ASSERT_TRUE(rebound.Recv(got));
    EXPECT_FALSE(m_peer.Recv(got, 0));
}

TEST_F(Stream, ANewSourceFromThePeerIsPlayedOnlyAfterItsProbation)
{
    Start("0", "", "0", "");
    unsigned taken = 0;
    auto send = [&](uint32_t ssrc, uint16_t seq, double freq) {
        m_peer.SendTo(m_ourPort, PjTest::MakeRtp(0, seq, uint32_t(seq) * 160, ssrc, UlawOf(freq, seq)));
        EXPECT_TRUE(WaitPackets(++taken));
    };
    std::vector<double> heard;
    for (uint16_t s = 1; s <= 5; ++s) {
        send(0xA, s, 1000);
        heard.push_back(Heard(Get()));
    }
    // One packet of another source between two of ours: held back, ours go on.
    send(0xA, 6, 1000);
    send(0xB, 900, 2000);
    send(0xA, 7, 1000);
    for (int i = 0; i < 3; ++i) heard.push_back(Heard(Get()));
    for (double f : heard)
        if (f != 0) EXPECT_NEAR(f, 1000, 50);
    EXPECT_EQ(Counters().probation, 1u);
    // Two in sequence: the new source takes over.
    double last = 0;
    for (uint16_t s = 901; s < 910; ++s) {
        send(0xB, s, 2000);
        last = Heard(Get());
    }
    EXPECT_NEAR(last, 2000, 100);
    EXPECT_EQ(Counters().probation, 1u);  // 900 alone: 901 follows it in sequence
}

TEST_F(Stream, HoldAndThePeersDirection)
{
    const struct {
        const char* what;
        const char* host;
        const char* attrs;
        bool send, play;
    } cases[] = {
        {"hold by an unspecified address", "0.0.0.0", "", false, true},
        {"peer only sends", "127.0.0.1", "a=sendonly\r\n", false, true},
        {"peer only receives", "127.0.0.1", "a=recvonly\r\n", true, false},
        {"peer inactive", "127.0.0.1", "a=inactive\r\n", false, false},
        {"both ways", "127.0.0.1", "a=sendrecv\r\n", true, true},
    };
    const std::vector<int16_t> tone = PjTest::Tone(1000, 8000, 160);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_remoteHost = c.host;
        Start("0", "", "0", c.attrs);
        std::vector<uint8_t> got;
        for (int i = 0; i < 3; ++i) {
            Put(tone.data(), 160);
            EXPECT_EQ(m_peer.Recv(got, 0), c.send);  // loopback delivers within sendto
        }
        unsigned played = 0;
        for (unsigned i = 0; i < 8; ++i) {
            m_peer.SendTo(m_ourPort, PjTest::MakeRtp(0, uint16_t(i), i * 160, 0xABCD, UlawOf(1000, i)));
            ASSERT_TRUE(WaitPackets(i + 1));
            played += Heard(Get()) > 0;
        }
        EXPECT_EQ(played > 0, c.play) << played;
        EXPECT_EQ(Counters().not_played, c.play ? 0u : 8u);
        ASSERT_EQ(pjmedia_stream_destroy(m_stream), PJ_SUCCESS);
        m_stream = nullptr;
        pjmedia_transport_close(m_tp);
        m_tp = nullptr;
    }
}

TEST_F(Stream, TelephoneEventsDoNotMoveTheJitterEstimate)
{
    // Arrivals on a clock of the test's: audio exactly paced, then one digit of
    // 13 packets that share the event's first timestamp (RFC 4733), then audio.
    g_streamNowUs = 1000000;
    g_pjmediaRtcpClockForTest = &StreamNow;
    Start("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    g_pjmediaRtcpClockForTest = nullptr;
    unsigned seq = 0;
    auto arrive = [&](std::vector<uint8_t> pkt) {
        g_streamNowUs += 20000;
        m_peer.SendTo(m_ourPort, pkt);
        ASSERT_TRUE(WaitPackets(++seq));
    };
    for (unsigned i = 0; i < 10; ++i) arrive(PjTest::MakeRtp(0, uint16_t(seq), seq * 160, 7, UlawOf(1000, seq)));
    const uint32_t eventTs = seq * 160;
    for (unsigned k = 0; k < 13; ++k)
        arrive(PjTest::MakeRtp(101, uint16_t(seq), eventTs, 7, {1, uint8_t(k == 12 ? 0x8A : 0x0A), 0, uint8_t(160 * (k + 1) / 8)}));
    for (unsigned i = 0; i < 5; ++i) arrive(PjTest::MakeRtp(0, uint16_t(seq), seq * 160, 7, UlawOf(1000, seq)));
    pjmedia_rtcp_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(m_stream, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rx.pkt, 28u);
    EXPECT_EQ(st.rx.jitter, 0u);
}

// Who the stream plays and answers when others reach its port: a time line on the
// test's clock, 20 ms per packet, a port frame read and one sent after each.
class Sources : public Stream
{
protected:
    void TearDown() override
    {
        g_pjmediaRtcpClockForTest = nullptr;
        Stream::TearDown();
    }
    void StartOnClock(uint16_t peerPort = 0, const std::string& media = "0", const std::string& attrs = "")
    {
        g_pjmediaRtcpClockForTest = &StreamNow;
        Start(media, attrs, media, attrs, peerPort);
        g_pjmediaRtcpClockForTest = nullptr;
    }
    // One packet from sock at the time line's next step; what was then played. With
    // switches, the step expects our destination to have moved that many times by then.
    double Step(const PjTest::UdpSock& sock, uint16_t seq, uint32_t ssrc, double freq, unsigned switches = 0)
    {
        g_streamNowUs += 20000;
        Send(sock, seq, ssrc, freq);
        if (switches) AwaitSwitches(switches);
        const double f = Heard(Get());
        Put(m_silence.data(), 160);
        return f;
    }
    // One packet from sock, taken by the stream; nothing read.
    void Send(const PjTest::UdpSock& sock, uint16_t seq, uint32_t ssrc, double freq)
    {
        sock.SendTo(m_ourPort, PjTest::MakeRtp(0, seq, uint32_t(seq) * 160, ssrc, UlawOf(freq, seq)));
        EXPECT_TRUE(WaitPackets(++m_taken));
    }
    // The transport moves our destination on its own thread just after the stream took
    // the packet that decided it: a step that expects a move waits for it, so that what
    // we send next goes where the stream decided however late that thread runs.
    void AwaitSwitches(unsigned n)
    {
        pjmedia_transport_udp_stat st{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pjmedia_transport_udp_get_stat(m_tp, &st) == PJ_SUCCESS && st.rtp_switches < n &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GE(st.rtp_switches, n) << "destination moves";
    }
    unsigned Switches()
    {
        pjmedia_transport_udp_stat st{};
        EXPECT_EQ(pjmedia_transport_udp_get_stat(m_tp, &st), PJ_SUCCESS);
        return st.rtp_switches;
    }
    // Whether a frame was heard; one heard must carry freq.
    static bool Carries(double f, double freq, unsigned at)
    {
        if (f != 0) EXPECT_NEAR(f, freq, 100) << "packet " << at;
        return f != 0;
    }
    // Datagrams of ours that sock got (loopback delivers within sendto).
    static unsigned Drain(const PjTest::UdpSock& sock)
    {
        std::vector<uint8_t> got;
        unsigned n = 0;
        while (sock.Recv(got, 0)) ++n;
        return n;
    }
    unsigned m_taken = 0;
    const std::vector<int16_t> m_silence = std::vector<int16_t>(160, 0);
};

TEST_F(Sources, AStrayPacketBeforeThePeersFirstCapturesNothing)
{
    g_streamNowUs = 1000000;
    StartOnClock();
    PjTest::UdpSock stray;
    // Its report first: well formed, but before any RTP it is about no source of ours.
    pjmedia_rtcp_session strayRtcp;
    pjmedia_rtcp_init(&strayRtcp, "stray", 8000, 160, 0x5555);
    pjmedia_rtcp_tx_rtp2(&strayRtcp, 160, 0);
    void* sr;
    int srLen;
    pjmedia_rtcp_build_rtcp(&strayRtcp, &sr, &srLen);
    stray.SendTo(uint16_t(m_ourPort + 1), std::vector<uint8_t>(static_cast<uint8_t*>(sr), static_cast<uint8_t*>(sr) + srLen));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Counters().rtcp_strangers == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(Counters().rtcp_strangers, 1u);
    Step(stray, 7000, 0x5555, 2000);
    unsigned heard = 0;
    for (uint16_t i = 0; i < 20; ++i) heard += Carries(Step(m_peer, uint16_t(100 + i), 0xABCD, 1000), 1000, i);
    EXPECT_GE(heard, 15u);
    EXPECT_EQ(Drain(stray), 0u);
    EXPECT_EQ(Drain(m_peer), 21u);
    // Nothing was latched yet: the stray packet began a probation run that never passed.
    EXPECT_EQ(Counters().probation, 1u);
    EXPECT_EQ(Counters().strangers, 0u);
}

// A port just freed serves the next call while the last call's party (a gateway)
// still sends to it for half a second. Until the new call's party speaks, the old
// one cannot be told from a peer behind a NAT and may be played and answered; from
// the new party's first packet on, it is answered, and the old party is never heard
// again and gets nothing more.
TEST_F(Sources, BackToBackCallsWithTheOldPartyStillSending)
{
    g_streamNowUs = 1000000;
    StartOnClock();
    PjTest::UdpSock& oldParty = m_peer;
    uint16_t oldSeq = 100;
    for (unsigned i = 0; i < 10; ++i) EXPECT_NEAR(Step(oldParty, oldSeq++, 0x01D, 1000), 1000, 50);
    const uint16_t port = m_ourPort;
    Stop();
    Drain(oldParty);
    ASSERT_EQ(pjmedia_transport_udp_create3(m_endpt, PJ_AF_INET, "udpMediaTransp", nullptr, port, 0, &m_tp),
              PJ_SUCCESS);
    PjTest::UdpSock newParty;
    StartOnClock(newParty.Port());
    m_taken = 0;
    // The old party goes on for 0.5 s; the new one starts 100 ms into the call. One
    // frame is read each 20 ms, as a device reads; a frame of the old party's would
    // show as 1000 Hz.
    unsigned heardNew = 0, heardOldAfter = 0, answeredOldBefore = 0;
    for (unsigned i = 0; i < 50; ++i) {
        if (i < 5) {
            Step(oldParty, oldSeq++, 0x01D, 1000);
            continue;
        }
        // The new party's first packet moves our destination back to it if the old
        // party had been latched (the moves before it are done: later packets were taken).
        unsigned switches = 0;
        if (i == 5) {
            answeredOldBefore = Drain(oldParty);
            switches = Switches() + (answeredOldBefore > 0 ? 1 : 0);
        }
        if (i < 25) Send(oldParty, oldSeq++, 0x01D, 1000);
        const double f = Step(newParty, uint16_t(3000 + i), 0x2E7, 2000, switches);
        // The new party's first packet is answered; its new source plays from the
        // second, so the frame read with the first may still be the old party's.
        if (i > 5) heardOldAfter += std::abs(f - 1000) < 100;
        heardNew += std::abs(f - 2000) < 100;
        if (i == 5) EXPECT_GE(Drain(newParty), 1u);
    }
    EXPECT_LE(answeredOldBefore, 4u);
    EXPECT_EQ(heardOldAfter, 0u);
    EXPECT_GE(heardNew, 40u);
    EXPECT_EQ(Drain(oldParty), 0u);
    EXPECT_GE(Drain(newParty), 44u);  // each frame read since its first, and reports
    EXPECT_EQ(Counters().strangers, 19u);
}

// A peer behind a NAT: the SDP names its private address, which never sends; it
// speaks from its public one. Alone or beside another sender, it is played and
// answered from its first run of packets in sequence; a sender that comes after it,
// whose runs pass the same probation while the peer talks, is never played nor
// answered; one whose packets are never in sequence does not hold the peer back.
// When the SDP's address speaks at last, it is the peer at once.
TEST_F(Sources, APeerBehindANatIsLatchedFromItsFirstRunWhateverElseSends)
{
    const struct {
        const char* what;
        unsigned perStep;   // the stranger's packets each 20 ms
        unsigned firstStep; // from the peer's packet of that step on
        bool before;        // sent ahead of the peer's packet of each step
        uint16_t seqStep;   // 1: in sequence
    } cases[] = {
        {"alone", 0, 0, false, 1},
        {"beside a sender of single packets", 1, 0, false, 1},
        {"beside a sender of pairs", 2, 1, false, 1},
        {"beside a sender out of sequence from before its first", 1, 0, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_streamNowUs = 1000000;
        PjTest::UdpSock sdpAddress, nat, stranger;
        StartOnClock(sdpAddress.Port());
        m_taken = 0;
        uint16_t strangerSeq = 5000;
        auto strangerSends = [&] {
            for (unsigned k = 0; k < c.perStep; ++k, strangerSeq = uint16_t(strangerSeq + c.seqStep))
                Send(stranger, strangerSeq, 0x5555, 2000);
        };
        const unsigned steps = 250;
        unsigned heardPeer = 0, heardStranger = 0, answered = 0;
        int firstHeard = -1, firstAnswered = -1;
        for (unsigned i = 0; i < steps; ++i) {
            g_streamNowUs += 20000;
            if (c.before && i >= c.firstStep) strangerSends();
            Send(nat, uint16_t(100 + i), 0xABCD, 1000);
            if (!c.before && i >= c.firstStep) strangerSends();
            if (i == 1) AwaitSwitches(1);  // the peer latched
            const double f = Heard(Get());
            Put(m_silence.data(), 160);
            if (std::abs(f - 1000) < 100) {
                ++heardPeer;
                if (firstHeard < 0) firstHeard = int(i);
            }
            heardStranger += std::abs(f - 2000) < 100;
            if (Drain(nat) > 0) {
                ++answered;
                if (firstAnswered < 0) firstAnswered = int(i);
            }
        }
        const std::string figures = "peer heard in " + std::to_string(heardPeer) + " of " + std::to_string(steps) +
                                    " from packet " + std::to_string(firstHeard + 1) + ", answered " +
                                    std::to_string(answered) + " times from packet " + std::to_string(firstAnswered + 1) +
                                    "; stranger heard " + std::to_string(heardStranger);
        std::printf("%s: %s\n", c.what, figures.c_str());
        // Its second packet passes the probation: our packet of that step goes to it,
        // and its audio plays from then on, once the jitter buffer has its prefetch.
        EXPECT_EQ(firstAnswered, 1) << figures;
        EXPECT_EQ(answered, steps - 1) << figures;
        EXPECT_GE(firstHeard, 1) << figures;
        EXPECT_LE(firstHeard, 4) << figures;
        EXPECT_GE(heardPeer, steps - 5) << figures;
        EXPECT_EQ(heardStranger, 0u) << figures;
        EXPECT_EQ(Drain(stranger), 0u);
        EXPECT_EQ(Drain(sdpAddress), 1u);  // the first step's, before the peer had passed
        // The SDP's address speaks: ours go there at once.
        Step(sdpAddress, 700, 0x5D9, 1000, 2);
        Step(sdpAddress, 701, 0x5D9, 1000);
        EXPECT_EQ(Drain(sdpAddress), 2u);
        EXPECT_EQ(Drain(nat), 0u);
        Stop();
    }
}

// The peer pauses mid-call for 3 s (voice activity detection: nothing sent, or RFC
// 3389 comfort noise) and 1.5 s into the pause a stranger sends to our port: a pair
// of packets in sequence each half second, or packets on end into the peer's next
// talk. The peer keeps its place: the stranger is heard in no frame and gets none
// of our packets, and the peer's talk after the pause is heard and answered.
TEST_F(Sources, APeerKeepsItsPlaceThroughAPauseWhateverAStrangerSends)
{
    struct Case {
        const char* what;
        bool nat;         // the peer speaks from an address its SDP does not name
        bool cn;          // comfort noise each 200 ms of the pause
        bool continuing;  // the stranger sends each 20 ms, else a pair each 500 ms
    };
    std::vector<Case> cases;
    for (bool nat : {false, true})
        for (bool cn : {false, true})
            for (bool continuing : {false, true})
                cases.push_back({nat ? (cn ? "NAT, comfort noise" : "NAT, nothing in the pause")
                                     : (cn ? "SDP address, comfort noise" : "SDP address, nothing in the pause"),
                                 nat, cn, continuing});
    const unsigned talk = 100, pause = 150, strangerFrom = talk + 75, steps = 2 * talk + pause;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.continuing ? ", a continuing stranger" : ", a stranger sending pairs"));
        g_streamNowUs = 1000000;
        PjTest::UdpSock sdpAddress, nat, stranger;
        PjTest::UdpSock& peer = c.nat ? nat : sdpAddress;
        StartOnClock(sdpAddress.Port(), "0 13", "a=rtpmap:13 CN/8000\r\n");
        m_taken = 0;
        auto send = [&](const PjTest::UdpSock& sock, unsigned pt, uint16_t seq, unsigned step, uint32_t ssrc,
                        std::vector<uint8_t> payload, bool marker) {
            sock.SendTo(m_ourPort, PjTest::MakeRtp(pt, seq, step * 160, ssrc, payload, marker));
            EXPECT_TRUE(WaitPackets(++m_taken));
        };
        uint16_t peerSeq = 100, strangerSeq = 5000;
        unsigned heardPeer = 0, heardStranger = 0, unanswered = 0;
        for (unsigned i = 0; i < steps; ++i) {
            g_streamNowUs += 20000;
            const bool talking = i < talk || i >= talk + pause;
            if (talking)
                send(peer, 0, peerSeq++, i, 0xABCD, UlawOf(1000, i), i == 0 || i == talk + pause);
            else if (c.cn && (i - talk) % 10 == 0)
                send(peer, 13, peerSeq++, i, 0xABCD, {60}, false);
            if (i >= strangerFrom && c.continuing) {
                send(stranger, 0, strangerSeq++, i, 0x5555, UlawOf(2000, i), false);
            } else if (i >= strangerFrom && i < talk + pause && (i - strangerFrom) % 25 == 0) {
                strangerSeq = uint16_t(strangerSeq + 100);
                for (int k = 0; k < 2; ++k) send(stranger, 0, strangerSeq++, i, 0x5555, UlawOf(2000, i), false);
            }
            if (i == 1 && c.nat) AwaitSwitches(1);  // the peer behind the NAT latched
            const double f = Heard(Get());
            Put(m_silence.data(), 160);
            heardStranger += std::abs(f - 2000) < 100;
            if (i >= talk + pause) heardPeer += std::abs(f - 1000) < 100;
            if (i >= 1 && Drain(peer) == 0) ++unanswered;
        }
        const unsigned strangerGot = Drain(stranger);
        std::printf("%s, %s: peer heard in %u of %u frames after the pause, unanswered %u; stranger heard %u, got %u\n",
                    c.what, c.continuing ? "continuing stranger" : "stranger sending pairs", heardPeer, talk, unanswered,
                    heardStranger, strangerGot);
        EXPECT_EQ(heardStranger, 0u);
        EXPECT_EQ(strangerGot, 0u);
        EXPECT_EQ(unanswered, 0u);
        EXPECT_GE(heardPeer, talk - 5) << "of " << talk;
        EXPECT_EQ(Counters().bad_pt, 0u);
        Stop();
    }
}

// A relay or a NAT rebinding: the peer speaks again after a silence from another
// address with another source, without a new SDP. An address first heard once the
// old one had been silent for two seconds is played and answered after a second of
// packets in sequence, until the SDP's address speaks again; one that began while
// the old address still spoke never is.
TEST_F(Sources, APeerThatMovesAddressAndSsrcIsFollowedAfterASilence)
{
    g_streamNowUs = 1000000;
    StartOnClock();
    PjTest::UdpSock early, moved;  // one that began while the peer spoke; the peer moved
    for (uint16_t i = 0; i < 50; ++i) {
        Step(m_peer, uint16_t(100 + i), 0xABCD, 1000);
        if (i >= 40) Send(early, uint16_t(7000 + i), 0x6666, 3000);
    }
    Drain(m_peer);
    // The old address falls silent for 3 s; the other sender goes on.
    uint16_t earlySeq = 7050;
    for (unsigned i = 0; i < 150; ++i) {
        g_streamNowUs += 20000;
        Send(early, earlySeq++, 0x6666, 3000);
    }
    std::vector<double> heard;
    for (uint16_t i = 0; i < 250; ++i) {
        Send(early, earlySeq++, 0x6666, 3000);
        heard.push_back(Step(moved, uint16_t(9000 + i), 0x7777, 2000, i == 50 ? 1 : 0));
        // The 51st spans a second from the first: until then we answer the old
        // address, from then on the new one.
        if (i == 54) {
            EXPECT_EQ(Drain(m_peer), 50u);
            EXPECT_EQ(Drain(moved), 5u);
        }
    }
    // Dropped for its first second, then played (its run in sequence is long passed).
    for (size_t i = 0; i < 50; ++i) EXPECT_GT(std::abs(heard[i] - 2000), 100) << "packet " << i;
    unsigned played = 0;
    for (size_t i = 51; i < heard.size(); ++i) played += Carries(heard[i], 2000, unsigned(i));
    EXPECT_GE(played, 190u);
    EXPECT_EQ(Drain(moved), 195u);
    EXPECT_EQ(Drain(m_peer), 0u);
    EXPECT_EQ(Drain(early), 0u);
    EXPECT_EQ(Counters().strangers, 410u);  // the other sender's
    EXPECT_EQ(Counters().probation, 50u);   // the mover's first second
    // The SDP's address speaks again: it is the peer at once.
    Step(m_peer, 150, 0xABCD, 1000, 2);
    Step(m_peer, 151, 0xABCD, 1000);
    EXPECT_EQ(Drain(m_peer), 2u);
    EXPECT_EQ(Drain(moved), 0u);
}
}  // namespace
