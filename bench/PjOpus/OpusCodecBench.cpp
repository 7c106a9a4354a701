// Opus through the adapter's codec operations beside plain libopus with the same
// settings, FEC recovery and concealment per frame, and heap allocations per frame
// (operator new counted inside the timed loops; libopus itself does not allocate).
#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjOpus/PjOpusCodec.h"

namespace {

// Times one 20 ms frame per iteration through the adapter's codec operations or through libopus
// directly, and reports how often operator new ran meanwhile. The replaced operator new below
// bumps this counter for the whole program, so a benchmark reads it after its setup and again
// after its loop, and Report divides the difference by the iterations. Env builds the adapter
// side, from endpoint to open codec and jitter buffer, while PlainEncoder sets up the libopus
// side. Packets come from the plain encoder for both decoders, so they work on identical bytes.
std::atomic<long> g_allocs{0};

} // namespace

// Replaces the global allocator for the whole program. Memory that C code takes with malloc
// directly bypasses it and is not counted.
void* operator new(std::size_t n)
{
    // Relaxed order is enough, as just the total matters and no other data is published through
    // the counter.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // operator new must not return null for a zero-size request, so it asks malloc for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms have to use free because the memory came from malloc; the sized form below
// ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// 960 samples at 48 kHz are 20 ms.
constexpr unsigned c_rate = 48000, c_frame = 960;

std::vector<short> Voice(unsigned frame)
{
    // A tone around 200 Hz with a 3 Hz wobble. Time runs on from frame to frame: frame 1 starts at
    // sample 960, t = 0.02 s, right where frame 0 ended, so there is no jump at the boundary.
    std::vector<short> v(c_frame);
    for (unsigned i = 0; i < c_frame; ++i) {
        const double t = double(frame * c_frame + i) / c_rate;
        v[i] = short(8000 * std::sin(2 * M_PI * (200 + 80 * std::sin(2 * M_PI * 3 * t)) * t));
    }
    return v;
}

// An endpoint with the adapter and one open 48 kHz mono codec.
struct Env
{
    // Declared first and therefore destroyed last, so the log root outlives the adapter that was
    // given it.
    KtLogV2::TestSupport::CapturingRoot logs;
    pj_caching_pool cp{};
    pjmedia_endpt* endpt = nullptr;
    std::unique_ptr<PjOpus::IOpusCodec> adapter;
    pjmedia_codec* codec = nullptr;
    pjmedia_codec_param param{};
    pjmedia_jbuf* jb = nullptr;

    // remoteFec stands for a peer that asked for in-band FEC. preCache is passed on as the
    // adapter's JbWrapPreCache setting.
    Env(bool remoteFec, const char* preCache = "2")
    {
        pj_init();
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        adapter = PjOpus::CreateOpusCodec({logs.R(), nullptr, {{"JbWrapPreCache", preCache}}});
        pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
        const pjmedia_codec_info* info[1];
        // Room for one entry in info on input; the search writes back the number found.
        unsigned n = 1;
        pj_str_t id = pj_str(const_cast<char*>("opus/48000/1"));
        pjmedia_codec_mgr_find_codecs_by_id(mgr, &id, &n, info, nullptr);
        pjmedia_codec_mgr_get_default_param(mgr, info[0], &param);
        // pj_str stores the pointer without copying, and param outlives this constructor, so the
        // texts must be static.
        static char name[] = "useinbandfec", one[] = "1";
        if (remoteFec) {
            param.setting.enc_fmtp.cnt = 1;
            param.setting.enc_fmtp.param[0].name = pj_str(name);
            param.setting.enc_fmtp.param[0].val = pj_str(one);
        }
        pjmedia_codec_mgr_alloc_codec(mgr, info[0], &codec);
        codec->op->init(codec, nullptr);
        codec->op->open(codec, &param);
        pj_str_t jbName = pj_str(const_cast<char*>("jb"));
        // Up to 50 frames of 20 ms, one second of audio, with the frame size taken from the
        // codec's own parameters.
        pjmedia_jbuf_create(nullptr, &jbName, param.info.max_rx_frame_size, 20, 50, &jb);
        logs.Clear();
    }
    // Teardown runs against the order of use: the codec goes back to its manager while the
    // endpoint still exists, and the endpoint goes before the pool factory it was created from.
    ~Env()
    {
        codec->op->close(codec);
        pjmedia_codec_mgr_dealloc_codec(pjmedia_endpt_get_codec_mgr(endpt), codec);
        pjmedia_jbuf_destroy(jb);
        pjmedia_endpt_destroy(endpt);
        adapter.reset();
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }
    std::vector<unsigned char> Encode(const std::vector<short>& pcm)
    {
        std::vector<unsigned char> out(1500);
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<short*>(pcm.data()), pcm.size() * 2, {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        codec->op->encode(codec, &in, unsigned(out.size()), &o);
        out.resize(o.size);
        return out;
    }
};

// The encoder is built inside the caller's vector and the returned pointer points into it. The
// vector must outlive the encoder and must not be resized; there is nothing to destroy separately.
OpusEncoder* PlainEncoder(std::vector<unsigned char>& state)
{
    state.assign(opus_encoder_get_size(1), 0);
    auto* e = reinterpret_cast<OpusEncoder*>(state.data());
    opus_encoder_init(e, c_rate, 1, OPUS_APPLICATION_VOIP);
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(1));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
    // libopus adds FEC data only if the expected loss is above zero, so this goes together with
    // the FEC switch above. Without it the packets would hold nothing to recover from.
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(15));
    opus_encoder_ctl(e, OPUS_SET_DTX(0));
    opus_encoder_ctl(e, OPUS_SET_PREDICTION_DISABLED(0));
    // 32000 bit/s over 50 frames a second averages 80 bytes a packet.
    opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(e, OPUS_SET_VBR(1));
    return e;
}

// One second of audio, made ahead of time so that the sine calculations stay out of the timed
// loops.
std::vector<std::vector<short>> Signal()
{
    std::vector<std::vector<short>> s;
    for (unsigned i = 0; i < 50; ++i) s.push_back(Voice(i));
    return s;
}

void Report(benchmark::State& state, long allocs)
{
    // One iteration is one frame, so 2000 allocations over 1000 iterations give 2.
    state.counters["allocs_per_frame"] = double(allocs) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodeCodecOp(benchmark::State& state)
{
    Env env(true);
    const auto sig = Signal();
    std::vector<unsigned char> out(1500);
    unsigned i = 0;
    // Read after Env, the signal and the output buffer exist, so their allocations do not count.
    const long before = g_allocs.load();
    for (auto _ : state) {
        const auto& pcm = sig[i++ % sig.size()];
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<short*>(pcm.data()), pcm.size() * 2, {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        benchmark::DoNotOptimize(env.codec->op->encode(env.codec, &in, unsigned(out.size()), &o));
    }
    Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_EncodeCodecOp);

void BM_EncodePlainLibopus(benchmark::State& state)
{
    std::vector<unsigned char> st;
    OpusEncoder* e = PlainEncoder(st);
    const auto sig = Signal();
    std::vector<unsigned char> out(1500);
    unsigned i = 0;
    const long before = g_allocs.load();
    for (auto _ : state) {
        const auto& pcm = sig[i++ % sig.size()];
        benchmark::DoNotOptimize(opus_encode(e, pcm.data(), int(c_frame), out.data(), opus_int32(out.size())));
    }
    Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_EncodePlainLibopus);

std::vector<std::vector<unsigned char>> Packets()
{
    std::vector<unsigned char> st;
    OpusEncoder* e = PlainEncoder(st);
    std::vector<std::vector<unsigned char>> pkts;
    for (const auto& pcm : Signal()) {
        std::vector<unsigned char> out(1500);
        // opus_encode returns the packet's length in bytes, and the buffer shrinks to it so that
        // size() is what a decoder must be given.
        out.resize(unsigned(opus_encode(e, pcm.data(), int(c_frame), out.data(), 1500)));
        pkts.push_back(out);
    }
    return pkts;
}

void BM_DecodeCodecOp(benchmark::State& state)
{
    Env env(true);
    const auto pkts = Packets();
    std::vector<short> pcm(c_frame);
    PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook(env.codec);
    unsigned i = 0;
    int seq = 0;
    const long before = g_allocs.load();
    for (auto _ : state) {
        const auto& p = pkts[i++ % pkts.size()];
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<unsigned char*>(p.data()), p.size(), {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, pcm.data(), c_frame * 2, {}, 0};
        // seq keeps rising while the packet index wraps after 50, so the codec sees an unbroken
        // sequence. Sizes are in bytes: 960 samples are 1920. The jitter buffer passed along was
        // never filled here.
        CodecExtDecode d{env.codec, &in, c_frame * 2, &o, seq++, 0, env.jb};
        benchmark::DoNotOptimize(ext->decode(&d));
    }
    Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_DecodeCodecOp);

void BM_DecodePlainLibopus(benchmark::State& state)
{
    std::vector<unsigned char> st(opus_decoder_get_size(1));
    auto* d = reinterpret_cast<OpusDecoder*>(st.data());
    opus_decoder_init(d, c_rate, 1);
    const auto pkts = Packets();
    std::vector<short> pcm(c_frame);
    unsigned i = 0;
    const long before = g_allocs.load();
    for (auto _ : state) {
        const auto& p = pkts[i++ % pkts.size()];
        // The final 0 asks for normal decoding of the packet, not of the FEC data inside it.
        benchmark::DoNotOptimize(opus_decode(d, p.data(), opus_int32(p.size()), pcm.data(), int(c_frame), 0));
    }
    Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_DecodePlainLibopus);

// A lost frame recovered from the next packet's FEC data (read straight from the
// jitter buffer), and the same loss concealed by a codec without FEC.
void Recover(benchmark::State& state, bool fec)
{
    // Only the codec's setting differs between the two runs; the packets below carry FEC data in
    // both.
    Env env(fec, "0");
    const auto pkts = Packets();
    // Queues packets 0 to 2, and the single get below starts play-out, before timing begins.
    for (int s = 0; s < 3; ++s) {
        pj_bool_t discarded = 0;
        pjmedia_jbuf_put_frame3(env.jb, pkts[unsigned(s)].data(), pkts[unsigned(s)].size(), 0, s, 0, &discarded);
    }
    std::vector<unsigned char> buf(1500);
    char type = 0;
    pjmedia_jbuf_get_frame3(env.jb, buf.data(), nullptr, &type, nullptr, nullptr, nullptr);
    std::vector<short> pcm(c_frame);
    PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook(env.codec);
    const long before = g_allocs.load();
    for (auto _ : state) {
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, pcm.data(), c_frame * 2, {}, 0};
        CodecExtRecover r{env.codec, c_frame * 2, &o, env.jb};
        // No packet is passed in: recover has just the codec, the output frame and the jitter
        // buffer to work from. The loop itself neither puts nor gets frames.
        benchmark::DoNotOptimize(ext->recover(&r));
    }
    Report(state, g_allocs.load() - before);
}
void BM_FecRecoverCodecOp(benchmark::State& state) { Recover(state, true); }
void BM_ConcealCodecOp(benchmark::State& state) { Recover(state, false); }
BENCHMARK(BM_FecRecoverCodecOp);
BENCHMARK(BM_ConcealCodecOp);

} // namespace
