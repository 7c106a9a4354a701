// Heap allocations on the device thread during a call, per 1000 frames of 10 ms in
// steady state: the conference tick with one RTP stream (PCMU, G.722 or Opus, sending
// to itself over loopback so that its jitter buffer and decoder run too), the echo
// canceller (AEC3) and noise cancellation, as the device callbacks drive them. Counted
// at malloc level (C++ and C libraries alike) on the frame-driving thread only; the
// network thread's allocations are not the device thread's. "allocs_per_1000" is the
// figure; the per-frame time is shown beside it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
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
inline void Note()
{
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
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

struct Call {
    pjmedia_transport* tp = nullptr;
    pjmedia_stream* stream = nullptr;
    pjmedia_port* port = nullptr;
    pj_pool_t* pool = nullptr;
    pjmedia_conf* conf = nullptr;
    unsigned slot = 0;

    explicit Call(const std::string& rtpmap)
    {
        pjmedia_endpt* e = TheCore().endpt;
        pool = pjmedia_endpt_create_pool(e, "bench", 4096, 4096);
        pjmedia_transport_udp_create3(e, PJ_AF_INET, "bench", nullptr, 0, 0, &tp);
        pjmedia_transport_info info;
        pjmedia_transport_info_init(&info);
        pjmedia_transport_get_info(tp, &info);
        const unsigned port = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
        // Its own port as the remote: what it sends comes back to its receiver.
        const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                 std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 " + rtpmap + "\r\n";
        pjmedia_sdp_session* s;
        pjmedia_sdp_parse(pool, const_cast<char*>(text.data()), text.size(), &s);
        pjmedia_stream_info si;
        pjmedia_stream_info_from_sdp(&si, pool, e, s, s, 0);
        pjmedia_stream_create(e, pool, &si, tp, nullptr, &stream);
        pjmedia_stream_start(stream);
        pjmedia_stream_get_port(stream, &this->port);
        pjmedia_conf_create(pool, 16, kRate, 1, kSpf, 16, PJMEDIA_CONF_NO_DEVICE, &conf);
        pjmedia_conf_add_port(conf, pool, this->port, nullptr, &slot);
        pjmedia_conf_connect_port(conf, 0, slot, 0);
        pjmedia_conf_connect_port(conf, slot, 0, 0);
    }
    ~Call()
    {
        pjmedia_conf_remove_port(conf, slot);
        pjmedia_conf_destroy(conf);
        pjmedia_stream_destroy(stream);
        pjmedia_transport_close(tp);
        pj_pool_release(pool);
    }
};

void BM_DeviceThreadAllocsPer1000Frames(benchmark::State& state)
{
    static const char* const codecs[] = {"PCMU/8000", "G722/8000", "opus/48000/2"};
    const std::string codec = codecs[state.range(0)];
    state.SetLabel(codec);
    Core& core = TheCore();
    Call call(codec);
    auto aec = PjsAudioDev::CreateWebRTCAec2(core.log, kSpf, kRate);
    PjsAudioDev::NoiseCancellation nc(kSpf, kRate);
    nc.Start();
    std::vector<int16_t> mic(kSpf), spk(kSpf);
    pjmedia_port* master = pjmedia_conf_get_master_port(call.conf);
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
    // Warm-up at the real pace: the loopback packets arrive and the buffers settle.
    const int frames = KtBench::Smoke() ? 20 : 1000;
    for (int i = 0; i < (KtBench::Smoke() ? 10 : 300); ++i) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double allocs = 0, us = 0;
    for (auto _ : state) {
        g_allocs = 0;
        double spent = 0;
        for (int i = 0; i < frames; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            t_counting = true;
            frame();
            t_counting = false;
            spent += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        allocs = double(g_allocs.load()) * 1000 / frames;
        us = spent / frames;
    }
    state.counters["allocs_per_1000"] = allocs;
    state.counters["us_per_frame"] = us;
    nc.Stop();
}
BENCHMARK(BM_DeviceThreadAllocsPer1000Frames)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
