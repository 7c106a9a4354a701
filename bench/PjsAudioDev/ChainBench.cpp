// Cost of the Lustra stream's own chains per 10 ms frame (capture then playback, no
// processing modules), next to a bare device callback that only copies the frame, in
// the same run. The "of10ms" counter is the fraction (6.5u = 6.5e-6) of the 10 ms frame time one
// capture+playback pair takes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjsAudioDev/PjsAudioDev.h"

namespace {

// Times one capture and one playback callback per iteration, either as two plain copies or through
// the driver under test, without real audio hardware. A stub device factory is registered with
// pjmedia, and opening a stream on it stores the callbacks and user pointer in a StubStream that
// g_last remembers. The benchmark then plays the part of the sound card by calling those stored
// callbacks itself. CopyIn and CopyOut sit at the other end, as the application's side of the
// stream.
struct StubStream
{
    // Must stay the first member: the destroy operation casts the pjmedia_aud_stream pointer it is
    // given straight back to StubStream.
    pjmedia_aud_stream base{};
    pjmedia_aud_rec_cb rec = nullptr;
    pjmedia_aud_play_cb play = nullptr;
    void* user = nullptr;
};

// Set at each stub stream creation and not cleared on destroy, so it may be read only while that
// stream is alive.
StubStream* g_last = nullptr;
pjmedia_aud_dev_factory g_factory{};

// The entries are positional: get_param, get_cap, set_cap, start, stop, destroy. Both capability
// calls answer that the capability is not supported, and start and stop have nothing to do because
// no thread runs behind the stream.
pjmedia_aud_stream_op g_strmOp = {
    [](pjmedia_aud_stream*, pjmedia_aud_param*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
    [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
    [](pjmedia_aud_stream*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_stream*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_stream* s) -> pj_status_t {
        delete reinterpret_cast<StubStream*>(s);
        return PJ_SUCCESS;
    },
};

// Positional as well: init, destroy, device count, device info, default parameters, create stream,
// refresh. The factory offers exactly one device.
pjmedia_aud_dev_factory_op g_op = {
    [](pjmedia_aud_dev_factory*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_dev_factory*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_dev_factory*) -> unsigned { return 1; },
    [](pjmedia_aud_dev_factory*, unsigned, pjmedia_aud_dev_info* info) -> pj_status_t {
        std::memset(info, 0, sizeof(*info));
        std::strcpy(info->name, "Bench headset");
        std::strcpy(info->driver, "bench");
        info->input_count = info->output_count = 1;
        info->default_samples_per_sec = 48000;
        return PJ_SUCCESS;
    },
    [](pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_param* p) -> pj_status_t {
        std::memset(p, 0, sizeof(*p));
        p->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        p->rec_id = p->play_id = int(i);
        p->clock_rate = 48000;
        p->channel_count = 1;
        // 480 samples at 48000 Hz are 10 ms, the frame time the benchmark is built around.
        p->samples_per_frame = 480;
        p->bits_per_sample = 16;
        return PJ_SUCCESS;
    },
    [](pjmedia_aud_dev_factory*, const pjmedia_aud_param*, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
       void* user, pjmedia_aud_stream** out) -> pj_status_t {
        // The stream is owned by whoever received it through out; it is freed by the destroy entry
        // of g_strmOp.
        auto* s = new StubStream;
        s->base.op = &g_strmOp;
        s->rec = rec;
        s->play = play;
        s->user = user;
        g_last = s;
        *out = &s->base;
        return PJ_SUCCESS;
    },
    nullptr,
};

pjmedia_aud_dev_factory* StubCreate(pj_pool_factory*)
{
    g_factory.op = &g_op;
    return &g_factory;
}

// What the sound port's callbacks stand for: a copy of the frame in or out.
struct Upstream
{
    std::vector<short> buf;
};
pj_status_t CopyIn(void* user, pjmedia_frame* f)
{
    // The length comes from the frame and is not checked against buf, so buf must hold at least
    // f->size bytes. Both benchmarks size it to the same spf samples as the frame.
    auto* u = static_cast<Upstream*>(user);
    std::memcpy(u->buf.data(), f->buf, f->size);
    return PJ_SUCCESS;
}
pj_status_t CopyOut(void* user, pjmedia_frame* f)
{
    auto* u = static_cast<Upstream*>(user);
    std::memcpy(f->buf, u->buf.data(), f->size);
    return PJ_SUCCESS;
}

// Example: 1,000,000 pairs in 0.065 s give 10,000 / 0.065 per second, inverted 6.5e-6, which is 65
// ns out of 10 ms.
void SetBudget(benchmark::State& state)
{
    // (iterations/100 per second)^-1 = seconds per pair * 100 = share of 10 ms.
    state.counters["of10ms"] =
        benchmark::Counter(double(state.iterations()) / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareCopyCallback(benchmark::State& state)
{
    // A hundredth of the rate is 10 ms: 48000 gives 480 samples, hence 960 bytes of 16-bit mono in
    // f.size.
    const unsigned spf = unsigned(state.range(0)) / 100;
    Upstream up{std::vector<short>(spf, 7)};
    std::vector<short> frameBuf(spf, 1);
    pjmedia_frame f{};
    f.buf = frameBuf.data();
    f.size = spf * 2;
    for (auto _ : state)
    {
        CopyIn(&up, &f);
        CopyOut(&up, &f);
        benchmark::DoNotOptimize(frameBuf.data());
    }
    SetBudget(state);
}

void BM_LustraChains(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const unsigned spf = rate / 100;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log(root.R(), "Bench");
    pj_init();
    pj_caching_pool cp{};
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
    pjmedia_endpt* endpt = nullptr;
    pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
    pjmedia_aud_register_factory(&StubCreate);
    // The stub factory was registered last and has one device, so its device is the last index.
    const int stubIdx = int(pjmedia_aud_dev_count()) - 1;
    {
        // This scope ends before the factory is unregistered and the pools are destroyed, so the
        // driver and profile are gone by then.
        auto profile = boost::make_shared<PjsAudioDev::PjDrvCtrlProfile>(
            PjsAudioDev::PjDrvCtrlProfileImpl(320, 5, false, true, true, rate, {}));
        {
            PjsAudioDev::PjDrvCtrlProfile::Ptr p(profile);
            p->SetNoCalls([] { return false; });
        }
        Utils::WeakRef<Pjsua::IAudioLevelCtrl*> noLevel;
        // Runs each posted function at once on the calling thread and ignores the int argument, so
        // no second thread is needed.
        Utils::ThreadContext ctx([](const boost::function<void()>& fn, int) { fn(); }, true);
        auto drv = PjsAudioDev::CreateDriver(
            PjsAudioDev::DriverInit{log, noLevel, ctx, boost::none, stubIdx, stubIdx, profile, true});
        pjmedia_aud_param prm{};
        // The stream is opened on the driver's own device index and not on stubIdx; that is what
        // puts the driver's chains between the stub and CopyIn/CopyOut.
        pjmedia_aud_dev_default_param(drv->Info().m_playbackDevIndex, &prm);
        prm.samples_per_frame = spf;
        Upstream up{std::vector<short>(spf, 7)};
        pjmedia_aud_stream* s = nullptr;
        pjmedia_aud_stream_create(&prm, &CopyIn, &CopyOut, &up, &s);
        // Read after the create call, since g_last is filled in when the stub's stream is opened.
        StubStream* st = g_last;
        pjmedia_aud_stream_start(s);
        std::vector<short> frameBuf(spf, 1);
        pjmedia_frame f{};
        f.buf = frameBuf.data();
        f.size = spf * 2;
        for (auto _ : state)
        {
            // Capture first, then playback, on one shared buffer: the samples left by playback are
            // the next capture input.
            st->rec(st->user, &f);
            st->play(st->user, &f);
            benchmark::DoNotOptimize(frameBuf.data());
        }
        SetBudget(state);
        pjmedia_aud_stream_stop(s);
        pjmedia_aud_stream_destroy(s);
    }
    pjmedia_aud_unregister_factory(&StubCreate);
    pjmedia_endpt_destroy(endpt);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}

} // namespace

BENCHMARK(BM_BareCopyCallback)->Arg(16000)->Arg(32000)->Arg(48000);
BENCHMARK(BM_LustraChains)->Arg(16000)->Arg(32000)->Arg(48000);
