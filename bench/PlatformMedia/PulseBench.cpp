// Device layer on a private PulseAudio daemon: how long a click written to the
// media core's PulseAudio backend takes to show in the sink's monitor, next to
// pa_simple with the same buffer sizes doing the same; and a device listing next
// to `pactl list short sinks`.
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PjMediaCore/pjmedia.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/tests/PulseTestServer.h"

#include "../BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRate = 16000;
constexpr unsigned kSpf = kRate / 100;

PulseTest::PulseTestServer& Server()
{
    // The clicks go to a sink of their own without rewinds: on a busy machine the
    // null sink's rewinds at a few milliseconds of latency can stall it for good.
    static PulseTest::PulseTestServer server(
        " --load='module-null-sink sink_name=clk norewinds=1 sink_properties=device.description=Clicks'");
    return server;
}

pa_buffer_attr PlaybackAttr()
{
    pa_buffer_attr a{};
    a.maxlength = uint32_t(-1);
    a.tlength = kRate / 1000 * 80 * 2;  // as the backend: 80 ms, requests of a frame
    a.minreq = kSpf * 2;
    a.prebuf = uint32_t(-1);
    a.fragsize = uint32_t(-1);
    return a;
}

// Reads spk.monitor through parec (a process of its own) and keeps the times at
// which a click was heard.
class ClickListener
{
public:
    ClickListener()
    {
        m_p = popen("exec parec -d clk.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10",
                    "r");
        m_thread = std::thread([this] {
            std::vector<int16_t> buf(kSpf / 4);
            while (m_p && !m_quit.load()) {
                const size_t n = fread(buf.data(), 2, buf.size(), m_p);
                if (n == 0) break;
                for (size_t i = 0; i < n; ++i)
                    if (buf[i] > 10000 || buf[i] < -10000) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_heard.push_back(Clock::now());
                        break;
                    }
            }
        });
    }
    ~ClickListener()
    {
        // parec writes every 10 ms, so the reader sees the flag soon; closing the
        // pipe then ends parec on its next write.
        m_quit = true;
        m_thread.join();
        if (m_p) pclose(m_p);
    }
    // Seconds from t0 to the first click heard after it; -1 after 2 s.
    double WaitAfter(Clock::time_point t0)
    {
        const auto end = t0 + std::chrono::seconds(2);
        while (Clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto t : m_heard)
                    if (t > t0) return std::chrono::duration<double>(t - t0).count();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return -1;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.clear();
    }

private:
    FILE* m_p = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_heard;
};

struct Clicker {
    std::atomic<bool> want{false};
    std::atomic<int64_t> t0{0};  // steady-clock ticks when the click frame left us
    std::atomic<int> frames{0};
};

pj_status_t PlayClick(void* user, pjmedia_frame* f)
{
    auto* c = static_cast<Clicker*>(user);
    auto* p = static_cast<int16_t*>(f->buf);
    ++c->frames;
    if (c->want.exchange(false)) {
        for (unsigned i = 0; i < 16; ++i) p[i] = 30000;
        c->t0 = Clock::now().time_since_epoch().count();
    }
    return PJ_SUCCESS;
}

void Measure(benchmark::State& state, ClickListener& ear, Clicker& clicker)
{
    for (auto _ : state) {
        ear.Forget();
        clicker.t0 = 0;
        clicker.want = true;
        while (clicker.t0.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const Clock::time_point t0{Clock::duration(clicker.t0.load())};
        const double s = ear.WaitAfter(t0);
        if (s < 0) {
            state.SkipWithError("click not heard");
            break;
        }
        state.SetIterationTime(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the click pass
    }
}

void BM_BackendClickLatency(benchmark::State& state)
{
    Server().Pactl("set-default-sink clk");
    unsetenv("HALVOX_AUDIO_BACKEND");
    ClickListener ear;
    pj_init();
    pj_caching_pool cp{};
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
    pjmedia_endpt* endpt = nullptr;
    pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
    {
        Clicker clicker;
        pjmedia_aud_param p{};
        pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &p);
        p.dir = PJMEDIA_DIR_PLAYBACK;
        p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
        p.clock_rate = kRate;
        p.samples_per_frame = kSpf;
        pjmedia_aud_stream* s = nullptr;
        if (pjmedia_aud_stream_create(&p, nullptr, PlayClick, &clicker, &s) != PJ_SUCCESS ||
            pjmedia_aud_stream_start(s) != PJ_SUCCESS) {
            state.SkipWithError("backend stream failed");
        } else {
            Measure(state, ear, clicker);
            pjmedia_aud_stream_destroy(s);
        }
    }
    pjmedia_endpt_destroy(endpt);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}
BENCHMARK(BM_BackendClickLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(30));

// The reference: pa_simple, same format and buffer, a writer thread doing what
// the backend's device thread does.
void BM_PaSimpleClickLatency(benchmark::State& state)
{
    Server();
    ClickListener ear;
    Clicker clicker;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    const pa_buffer_attr a = PlaybackAttr();
    pa_simple* out = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "clk", "click", &spec, nullptr, &a, nullptr);
    if (!out) {
        state.SkipWithError("pa_simple failed");
        return;
    }
    std::atomic<bool> quit{false};
    std::thread writer([&] {
        std::vector<int16_t> frame(kSpf);
        pjmedia_frame f{};
        f.buf = frame.data();
        f.size = kSpf * 2;
        while (!quit.load()) {
            std::fill(frame.begin(), frame.end(), 0);
            PlayClick(&clicker, &f);
            if (pa_simple_write(out, frame.data(), frame.size() * 2, nullptr) < 0) break;
        }
    });
    Measure(state, ear, clicker);
    quit = true;
    writer.join();
    pa_simple_free(out);
}
BENCHMARK(BM_PaSimpleClickLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(30));

void BM_DeviceListing(benchmark::State& state)
{
    Server();
    unsetenv("HALVOX_AUDIO_BACKEND");
    PlatformMedia::AudioDeviceManager m;
    for (auto _ : state) {
        auto list = m.GetDevices(PlatformMedia::adtSpeakers);
        if (list.size() != 3) state.SkipWithError("unexpected list");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_DeviceListing)->Unit(benchmark::kMicrosecond);

void BM_PactlListShortSinks(benchmark::State& state)
{
    Server();
    for (auto _ : state) {
        std::string out = PulseTest::Run("pactl list short sinks");
        if (out.empty()) state.SkipWithError("pactl failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PactlListShortSinks)->Unit(benchmark::kMicrosecond);

}  // namespace
