// The device thread during a call, per 1000 frames of 10 ms in steady state: the
// conference tick with 1 or 15 RTP streams (PCMU, G.722 or Opus, each sending to itself
// over loopback so that its jitter buffer and decoder run too), the echo canceller
// (AEC3) and noise cancellation, as the device callbacks drive them. Shows the heap
// allocations ("allocs_per_1000", counted at malloc level, C++ and C libraries alike,
// on the frame-driving thread only: the network thread's are not the device thread's)
// and p50/p99 of one frame, beside the same libraries called directly per frame, both
// at the device's pace. One command, in a Release build (about 2.5 minutes):
//   scripts/bench --benchmark_filter=Per1000Frames
// KT_ALLOC_TRACE=1 in the environment prints where counted allocations come from.
#include <benchmark/benchmark.h>

#include <opus.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSmoke.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjsAudioDevProc/NoiseCancellation.h"
#include "PjsAudioDevWebRtc/WebRtcAec.h"
#include "Platform/Base/StackTrace.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocs{0};

// KT_ALLOC_TRACE=1: where the counted allocations come from (stacks captured without
// allocating, symbolised and printed after the run).
struct AllocSites {
    static constexpr size_t kStacks = 4096, kDepth = 24;
    bool on = std::getenv("KT_ALLOC_TRACE") != nullptr;
    uintptr_t pcs[kStacks][kDepth];
    size_t depth[kStacks];
    std::atomic<size_t> count{0};
    void Note()
    {
        const size_t i = count.fetch_add(1);
        if (i < kStacks) depth[i] = Platform::CaptureStackAddresses(nullptr, pcs[i], kDepth);
    }
    void Print()
    {
        const size_t n = std::min(count.load(), kStacks);
        std::map<std::vector<uint64_t>, unsigned> sites;
        for (size_t i = 0; i < n; ++i) ++sites[std::vector<uint64_t>(pcs[i], pcs[i] + depth[i])];
        std::vector<std::pair<unsigned, std::vector<uint64_t>>> order;
        for (auto& [stack, times] : sites) order.emplace_back(times, stack);
        std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
        for (auto& [times, stack] : order)
            std::fprintf(stderr, "--- %u allocations at\n%s", times, Platform::StackTraceText(stack).c_str());
        count = 0;
    }
};
AllocSites g_sites;

inline void Note()
{
    if (!t_counting) return;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (g_sites.on) {
        t_counting = false;  // the capture itself is not counted
        g_sites.Note();
        t_counting = true;
    }
}
}  // namespace

extern "C" {
void* malloc(size_t n)
{
    Note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
    Note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
    Note();
    return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n)
{
    Note();
    void* p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(size_t align, size_t n)
{
    Note();
    return __libc_memalign(align, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kSpf = kRate / 100;

struct Core {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "bench-1"};
    std::unique_ptr<PjOpus::IOpusCodec> opus;
    Core()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
        // As the engine: the adapter first, then the endpoint's codecs, Opus with them.
        opus = PjOpus::CreateOpusCodec({log, nullptr, {}});
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
    }
};
Core& TheCore()
{
    static Core* c = new Core;  // never destroyed: the codec adapter outlives every stream
    return *c;
}

// One RTP stream sending to itself over loopback (so its jitter buffer and decoder
// run too), in a conference slot that hears the microphone and is heard on the speaker.
struct Leg {
    pjmedia_transport* tp = nullptr;
    pjmedia_stream* stream = nullptr;
    pjmedia_port* port = nullptr;
    pj_pool_t* pool = nullptr;
    unsigned slot = 0;

    Leg(pjmedia_conf* conf, const std::string& rtpmap)
    {
        pjmedia_endpt* e = TheCore().endpt;
        pool = pjmedia_endpt_create_pool(e, "bench", 4096, 4096);
        pjmedia_transport_udp_create3(e, PJ_AF_INET, "bench", nullptr, 0, 0, &tp);
        pjmedia_transport_info info;
        pjmedia_transport_info_init(&info);
        pjmedia_transport_get_info(tp, &info);
        const unsigned port = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
        const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                 std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 " + rtpmap + "\r\n";
        pjmedia_sdp_session* s;
        pjmedia_sdp_parse(pool, const_cast<char*>(text.data()), text.size(), &s);
        pjmedia_stream_info si;
        pjmedia_stream_info_from_sdp(&si, pool, e, s, s, 0);
        pjmedia_stream_create(e, pool, &si, tp, nullptr, &stream);
        pjmedia_stream_start(stream);
        pjmedia_stream_get_port(stream, &this->port);
        pjmedia_conf_add_port(conf, pool, this->port, nullptr, &slot);
        pjmedia_conf_connect_port(conf, 0, slot, 0);
        pjmedia_conf_connect_port(conf, slot, 0, 0);
    }
    ~Leg()
    {
        pjmedia_stream_destroy(stream);
        pjmedia_transport_close(tp);
        pj_pool_release(pool);
    }
};

const char* const g_codecs[] = {"PCMU/8000", "G722/8000", "opus/48000/2"};

struct Percentiles {
    std::vector<double> us;
    void Report(benchmark::State& state)
    {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
        state.counters["p99_us"] = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
};

// Frames 10 ms apart, as a device thread runs them (caches cool down between frames
// alike for ours and the direct chain): a warm-up (the loopback packets arrive and the
// buffers settle), then 1000 measured frames. Sets p50_us and p99_us; returns the
// allocations of the measured frames per 1000.
template <class Frame>
double RunAtDevicePace(benchmark::State& state, Frame& frame)
{
    const int frames = KtBench::Smoke() ? 20 : 1000;
    for (int i = 0; i < (KtBench::Smoke() ? 10 : 300); ++i) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double allocs = 0;
    Percentiles pct;
    for (auto _ : state) {
        g_allocs = 0;
        for (int i = 0; i < frames; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            t_counting = true;
            frame();
            t_counting = false;
            pct.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        allocs = double(g_allocs.load()) * 1000 / frames;
    }
    pct.Report(state);
    return allocs;
}

// Ours: the device thread's work per 10 ms frame with `streams` calls of one codec.
void BM_DeviceThreadPer1000Frames(benchmark::State& state)
{
    const std::string codec = g_codecs[state.range(0)];
    const int streams = int(state.range(1));
    state.SetLabel(codec);
    Core& core = TheCore();
    pj_pool_t* pool = pjmedia_endpt_create_pool(core.endpt, "conf", 4096, 4096);
    pjmedia_conf* conf = nullptr;
    pjmedia_conf_create(pool, 32, kRate, 1, kSpf, 16, PJMEDIA_CONF_NO_DEVICE, &conf);
    std::vector<std::unique_ptr<Leg>> legs;
    for (int i = 0; i < streams; ++i) legs.push_back(std::make_unique<Leg>(conf, codec));
    auto aec = PjsAudioDev::CreateWebRTCAec2(core.log, kSpf, kRate);
    PjsAudioDev::NoiseCancellation nc(kSpf, kRate);
    nc.Start();
    std::vector<int16_t> mic(kSpf), spk(kSpf);
    pjmedia_port* master = pjmedia_conf_get_master_port(conf);
    uint64_t n = 0;
    auto frame = [&] {
        for (unsigned i = 0; i < kSpf; ++i, ++n) mic[i] = int16_t(3000 * std::sin(2 * M_PI * 440.0 * double(n) / kRate));
        KtDsp::RawFrame<short> m(mic.data(), kSpf);
        aec->ProcessCapture(m);
        nc.ProcessFrame(m);
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, mic.data(), kSpf * 2, {}, 0};
        pjmedia_port_put_frame(master, &in);
        pjmedia_frame out{PJMEDIA_FRAME_TYPE_NONE, spk.data(), kSpf * 2, {}, 0};
        pjmedia_port_get_frame(master, &out);
        KtDsp::RawFrame<short> p(spk.data(), kSpf);
        aec->ProcessPlayback(p);
    };
    const double allocs = RunAtDevicePace(state, frame);
    state.counters["allocs_per_1000"] = allocs;
    if (g_sites.on) g_sites.Print();
    nc.Stop();
    for (auto& l : legs) pjmedia_conf_remove_port(conf, l->slot);
    legs.clear();
    pjmedia_conf_destroy(conf);
    pj_pool_release(pool);
}
BENCHMARK(BM_DeviceThreadPer1000Frames)
    ->ArgsProduct({{0, 1, 2}, {1, 15}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same libraries called directly, per 10 ms frame: AEC3 and noise cancellation on
// the microphone and speaker frames, and per stream SpeexDSP's resampler to and from
// the codec's rate with the codec's encoder and decoder on each 20 ms packet; the sum
// of what the streams decode is the speaker frame. G.711 and G.722 through the media
// core's codecs (our G.711, spandsp's G.722); Opus through libopus itself, set as the
// adapter sets its encoder for these calls (complexity 5, 32 kbit/s VBR; the calls'
// SDP asks for no in-band FEC).
void BM_DirectChainPer1000Frames(benchmark::State& state)
{
    const std::string name = g_codecs[state.range(0)];
    const int streams = int(state.range(1));
    state.SetLabel(name);
    Core& core = TheCore();
    pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(core.endpt);
    const std::string id = name.substr(0, name.find('/'));
    pj_str_t idStr = pj_str(const_cast<char*>(id.c_str()));
    const pjmedia_codec_info* info = nullptr;
    unsigned count = 1;
    pjmedia_codec_mgr_find_codecs_by_id(mgr, &idStr, &count, &info, nullptr);
    pjmedia_codec_param param;
    pjmedia_codec_mgr_get_default_param(mgr, info, &param);
    const unsigned rate = param.info.clock_rate, ch = param.info.channel_cnt;
    const unsigned packet = rate * 20 / 1000;  // samples per channel of 20 ms
    const bool opus = id == "opus";
    struct Way {
        pjmedia_codec* codec = nullptr;
        OpusEncoder* opusEnc = nullptr;
        OpusDecoder* opusDec = nullptr;
        SpeexResamplerState* down = nullptr;
        SpeexResamplerState* up = nullptr;
        std::vector<int16_t> pcm, dec, io;
        unsigned fill = 0;
    };
    std::vector<Way> ways(static_cast<size_t>(streams));
    int err = 0;
    for (Way& w : ways) {
        if (opus) {
            w.opusEnc = opus_encoder_create(opus_int32(rate), int(ch), OPUS_APPLICATION_VOIP, &err);
            opus_encoder_ctl(w.opusEnc, OPUS_SET_COMPLEXITY(5));
            opus_encoder_ctl(w.opusEnc, OPUS_SET_BITRATE(32000));
            w.opusDec = opus_decoder_create(opus_int32(rate), int(ch), &err);
        } else {
            pjmedia_codec_mgr_alloc_codec(mgr, info, &w.codec);
            w.codec->op->init(w.codec, nullptr);
            w.codec->op->open(w.codec, &param);
        }
        if (rate != kRate) {
            w.down = speex_resampler_init(1, kRate, rate, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
            w.up = speex_resampler_init(1, rate, kRate, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
        }
        w.pcm.assign(packet * ch, 0);
        w.dec.assign(packet * ch, 0);
        w.io.assign(kSpf * 2, 0);
    }
    auto aec = PjsAudioDev::CreateWebRTCAec2(core.log, kSpf, kRate);
    PjsAudioDev::NoiseCancellation nc(kSpf, kRate);
    nc.Start();
    std::vector<int16_t> mic(kSpf), spk(kSpf);
    std::vector<uint8_t> bits(4000);
    uint64_t n = 0;
    auto frame = [&] {
        for (unsigned i = 0; i < kSpf; ++i, ++n) mic[i] = int16_t(3000 * std::sin(2 * M_PI * 440.0 * double(n) / kRate));
        KtDsp::RawFrame<short> m(mic.data(), kSpf);
        aec->ProcessCapture(m);
        nc.ProcessFrame(m);
        std::fill(spk.begin(), spk.end(), 0);
        for (Way& w : ways) {
            const unsigned per = kSpf * rate / kRate;
            spx_uint32_t inLen = kSpf, outLen = per;
            if (w.down) speex_resampler_process_int(w.down, 0, mic.data(), &inLen, w.io.data(), &outLen);
            else std::copy(mic.begin(), mic.end(), w.io.begin());
            for (unsigned i = 0; i < per; ++i)
                for (unsigned c = 0; c < ch; ++c) w.pcm[(w.fill + i) * ch + c] = w.io[i];
            w.fill += per;
            if (w.fill >= packet) {
                w.fill = 0;
                if (opus) {
                    const opus_int32 n = opus_encode(w.opusEnc, w.pcm.data(), int(packet), bits.data(), opus_int32(bits.size()));
                    if (n > 0) opus_decode(w.opusDec, bits.data(), n, w.dec.data(), int(packet), 0);
                } else {
                    pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, w.pcm.data(), packet * ch * 2, {}, 0};
                    pjmedia_frame enc{PJMEDIA_FRAME_TYPE_NONE, bits.data(), 0, {}, 0};
                    w.codec->op->encode(w.codec, &in, unsigned(bits.size()), &enc);
                    pjmedia_frame out{PJMEDIA_FRAME_TYPE_NONE, w.dec.data(), 0, {}, 0};
                    enc.type = PJMEDIA_FRAME_TYPE_AUDIO;
                    w.codec->op->decode(w.codec, &enc, unsigned(w.dec.size() * 2), &out);
                }
            }
            const int16_t* half = w.dec.data() + (w.fill == 0 ? 0 : per * ch);
            for (unsigned i = 0; i < per; ++i) w.io[i] = half[i * ch];
            inLen = per;
            outLen = kSpf;
            if (w.up) speex_resampler_process_int(w.up, 0, w.io.data(), &inLen, w.io.data() + kSpf, &outLen);
            const int16_t* back = w.up ? w.io.data() + kSpf : w.io.data();
            for (unsigned i = 0; i < kSpf; ++i) spk[i] = int16_t(std::clamp(spk[i] + back[i], -32768, 32767));
        }
        KtDsp::RawFrame<short> p(spk.data(), kSpf);
        aec->ProcessPlayback(p);
    };
    RunAtDevicePace(state, frame);
    nc.Stop();
    for (Way& w : ways) {
        if (w.codec) {
            w.codec->op->close(w.codec);
            pjmedia_codec_mgr_dealloc_codec(mgr, w.codec);
        }
        if (w.opusEnc) opus_encoder_destroy(w.opusEnc);
        if (w.opusDec) opus_decoder_destroy(w.opusDec);
        if (w.down) speex_resampler_destroy(w.down);
        if (w.up) speex_resampler_destroy(w.up);
    }
}
BENCHMARK(BM_DirectChainPer1000Frames)
    ->ArgsProduct({{0, 1, 2}, {1, 15}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
