// The whole engine per 10 ms frame (ProcessRx plus ProcessTx), and the same engine behind the
// audio stream's adapter (16-bit frames, step keeping, its lock), beside WebRTC AEC3 (tg_owt)
// and the speexdsp echo canceller with its preprocessor, on the same synthetic echo
// (far-end shaped noise, 997-sample bulk delay plus a 600-sample tail, 10 dB echo return
// loss, a low noise floor). Counters: ERLE over the last 3 s of a 10 s run, the time to
// 10 and 20 dB of ERLE (20-frame windows), and the added delay found by cross-correlating
// the output with a near-end-only input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/include/audio_processing.h"

#include "KtLogV2/KtLogRootV2.h"
#include "PjsAudioDevProc/SBACPAec.h"
#include "SBACP/SBACP.h"
#include "SyntheticEcho.h"

namespace {

// 160 samples are 10 ms at 16 kHz, so 1000 frames make the 10 s run.
constexpr int kFrame = 160;
constexpr int kEngineFrames = 1000;

// The input shared by the cancellers. nearOnly is 200 frames (2 s) of white noise, whose samples
// are independent of each other, so its correlation with a delayed copy has one clear peak at the
// delay.
struct Echo
{
    std::vector<float> far, mic, nearOnly;
    Echo()
    {
        std::mt19937 gen(11);
        MakeSyntheticEcho(gen, size_t(kEngineFrames) * kFrame, far, mic);
        std::normal_distribution<float> n(0.0f, 1.0f);
        nearOnly.resize(200 * kFrame);
        for (auto& v : nearOnly)
            v = n(gen) * 3000.0f;
    }
};

const Echo& TheEcho()
{
    static const Echo e;
    return e;
}

// One canceller under test: process(far frame, mic frame, out frame).
using Process = std::function<void(const float*, const float*, float*)>;

// ERLE in dB over frames f0 up to but not including f1, with the output read delay samples later.
// The second loop condition trims a window at the end of the run: with a delay of 200, the window
// from frame 980 covers samples 156800 to 159799 instead of 159999.
double WindowErle(const std::vector<float>& mic, const std::vector<float>& out, int f0, int f1, int delay)
{
    double pin = 0, pout = 0;
    for (size_t i = size_t(f0) * kFrame; i < size_t(f1) * kFrame && i + delay < out.size(); ++i) {
        pin += double(mic[i]) * mic[i];
        pout += double(out[i + delay]) * out[i + delay];
    }
    // An output of digital silence counts as 100 dB down.
    return 10 * std::log10(pin / std::max(pout, pin * 1e-10));
}

// Feeds near-end noise with a silent far end and returns the lag at which the output matches it
// best. The run changes the canceller's state, so callers pass an instance of its own and measure
// with a fresh one.
int AddedDelay(Process p)
{
    const auto& e = TheEcho();
    std::vector<float> zeros(kFrame, 0.0f), out(e.nearOnly.size());
    for (size_t f = 0; f < e.nearOnly.size() / kFrame; ++f)
        p(zeros.data(), &e.nearOnly[f * kFrame], &out[f * kFrame]);
    int best = 0;
    double bestC = 0;
    // Lags 0 to 1199 are tried, just under 75 ms at 16 kHz; a longer delay would not be found.
    for (int lag = 0; lag < 1200; ++lag) {
        double c = 0;
        // The first 100 frames are left out, so the start-up second does not affect the match.
        for (size_t i = 100 * kFrame; i + lag < out.size(); ++i)
            c += double(e.nearOnly[i]) * out[i + lag];
        // The magnitude is compared, so an output with inverted sign still gives its lag. A silent
        // output never beats 0 and yields lag 0.
        if (std::fabs(c) > bestC) {
            bestC = std::fabs(c);
            best = lag;
        }
    }
    return best;
}

// Runs the whole echo signal once, untimed, and sets the counters from it. Process copies share
// their canceller through a shared_ptr, so the caller's timed loop goes on with the one adapted
// here.
void Measure(benchmark::State& state, Process p, int delay)
{
    const auto& e = TheEcho();
    std::vector<float> out(e.mic.size());
    for (int f = 0; f < kEngineFrames; ++f)
        p(&e.far[f * kFrame], &e.mic[f * kFrame], &out[f * kFrame]);
    state.counters["ERLE_dB"] = WindowErle(e.mic, out, kEngineFrames - 300, kEngineFrames, delay);
    // Time to a target: the end of the last 20-frame window below it (start-up silence
    // does not count as cancellation); -1 when the last window is still below.
    for (double target : {10.0, 20.0}) {
        // Windows advance by 5 frames and a later miss overwrites an earlier one. If the window
        // starting at frame 30 is the last below the target, the result is (30 + 20) * 10 = 500
        // ms; with no miss it stays 0.
        double ms = 0;
        for (int f = 0; f + 20 <= kEngineFrames; f += 5)
            if (WindowErle(e.mic, out, f, f + 20, delay) < target)
                ms = (f + 20) * 10.0;
        // The loop's last window also starts at frame 980, so a miss there would read as 10000 ms;
        // -1 marks the target as not reached.
        if (WindowErle(e.mic, out, kEngineFrames - 20, kEngineFrames, delay) < target)
            ms = -1;
        state.counters[target == 10.0 ? "ms_to_10dB" : "ms_to_20dB"] = ms;
    }
    state.counters["added_delay_samples"] = delay;
}

void BM_SbacpEngine(benchmark::State& state)
{
    // Wraps an engine as a Process. The closure owns it by shared_ptr, so copying the
    // std::function does not copy the engine.
    auto run = [](std::shared_ptr<SBACP::C_SBACP> eng) {
        return [eng](const float* far, const float* mic, float* out) {
            float x[kFrame], spk[kFrame];
            // The far frame is copied because the echo signal is shared and const. The far end
            // goes in before the microphone frame, so the engine has the reference for this frame
            // first.
            std::copy(far, far + kFrame, x);
            eng->ProcessRx(x, spk);
            const float* mics[1] = {mic};
            eng->ProcessTx(mics, out);
        };
    };
    const int delay = AddedDelay(run(std::make_shared<SBACP::C_SBACP>()));
    auto eng = std::make_shared<SBACP::C_SBACP>();
    Measure(state, run(eng), delay);
    const auto& e = TheEcho();
    int f = 0;
    float out[kFrame];
    auto p = run(eng);
    for (auto _ : state) {
        p(&e.far[f * kFrame], &e.mic[f * kFrame], out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kEngineFrames;
    }
}

// The stream's adapter: the played frame, then the captured one, as 16-bit frames.
void BM_SbacpAecAdapter(benchmark::State& state)
{
    // Static, so it is built once even when the benchmark function is entered again; its callback
    // adds no log directions.
    static KtLogV2::LogRoot root{[](KtLogV2::LogDirections&) {}};
    auto run = [](std::shared_ptr<PjsAudioDev::IAec> aec) {
        return [aec](const float* far, const float* mic, float* out) {
            short spk[kFrame], cap[kFrame];
            for (int i = 0; i < kFrame; ++i) {
                spk[i] = static_cast<short>(std::clamp(std::lrint(far[i]), -32768L, 32767L));
                cap[i] = static_cast<short>(std::clamp(std::lrint(mic[i]), -32768L, 32767L));
            }
            // The frames refer to the two arrays, and the result is read back from cap after
            // ProcessCapture, so the capture is processed in place.
            KtDsp::RawFrame<short> s(spk, kFrame), c(cap, kFrame);
            aec->ProcessPlayback(s);
            aec->ProcessCapture(c);
            for (int i = 0; i < kFrame; ++i)
                out[i] = cap[i];
        };
    };
    KtLogV2::Log log(root.RootLog(), "Stream");
    const int delay = AddedDelay(run(PjsAudioDev::CreateSBACPAec(log, 5120, 16000)));
    auto aec = std::shared_ptr<PjsAudioDev::IAec>(PjsAudioDev::CreateSBACPAec(log, 5120, 16000));
    Measure(state, run(aec), delay);
    const auto& e = TheEcho();
    int f = 0;
    float out[kFrame];
    auto p = run(aec);
    for (auto _ : state) {
        p(&e.far[f * kFrame], &e.mic[f * kFrame], out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kEngineFrames;
    }
    // Read after the timed loop, so it covers the measuring run as well as the timed frames.
    state.counters["restarts"] = aec->GetResetCount();
}

// AEC3 on its own, without the rest of the audio processing module. At 16 kHz an AudioBuffer has a
// single band, so no band splitting is needed around the calls.
struct Aec3
{
    std::unique_ptr<webrtc::EchoControl> ec;
    webrtc::AudioBuffer render{16000, 1, 16000, 1, 16000, 1};
    webrtc::AudioBuffer capture{16000, 1, 16000, 1, 16000, 1};
    webrtc::StreamConfig config{16000, 1};
    Aec3() : ec(webrtc::EchoCanceller3Factory().Create(16000, 1, 1)) {}
    void operator()(const float* far, const float* mic, float* out)
    {
        float r[kFrame], c[kFrame];
        for (int i = 0; i < kFrame; ++i) {
            // CopyFrom takes floats in the range -1 to 1, while the signals here are on the 16-bit
            // scale: 16384 becomes 0.5. The output is scaled back at the end so that the energies
            // compare.
            r[i] = far[i] / 32768.0f;
            c[i] = mic[i] / 32768.0f;
        }
        const float* rp[1] = {r};
        const float* cp[1] = {c};
        render.CopyFrom(rp, config);
        capture.CopyFrom(cp, config);
        // The render frame is analysed first, so the canceller has the far end before the capture
        // it echoes in. ProcessCapture then works on the capture buffer in place, and CopyTo
        // reuses c for the result.
        ec->AnalyzeRender(&render);
        ec->AnalyzeCapture(&capture);
        ec->ProcessCapture(&capture, false);
        float* op[1] = {c};
        capture.CopyTo(config, op);
        for (int i = 0; i < kFrame; ++i)
            out[i] = c[i] * 32768.0f;
    }
};

void BM_WebRtcAec3(benchmark::State& state)
{
    // Aec3 holds a unique_ptr and cannot be copied, while std::function needs a copyable target;
    // the shared_ptr meets that.
    const int delay = AddedDelay([a = std::make_shared<Aec3>()](const float* f, const float* m, float* o) { (*a)(f, m, o); });
    auto a = std::make_shared<Aec3>();
    Process p = [a](const float* f, const float* m, float* o) { (*a)(f, m, o); };
    Measure(state, p, delay);
    const auto& e = TheEcho();
    int f = 0;
    float out[kFrame];
    for (auto _ : state) {
        p(&e.far[f * kFrame], &e.mic[f * kFrame], out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kEngineFrames;
    }
}

struct Speex
{
    SpeexEchoState* echo;
    SpeexPreprocessState* pre;
    Speex()
    {
        // 16 * 160 = 2560 taps, or 160 ms, which covers the 997 + 600 = 1597 samples of delay and
        // tail.
        echo = speex_echo_state_init(kFrame, 16 * kFrame);
        int rate = 16000;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        pre = speex_preprocess_state_init(kFrame, rate);
        // Links the preprocessor to the canceller so that it can also suppress the residual echo.
        // It keeps the pointer, so the destructor releases pre before echo.
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    ~Speex()
    {
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
    void operator()(const float* far, const float* mic, float* out)
    {
        int16_t m[kFrame], r[kFrame], o[kFrame];
        for (int i = 0; i < kFrame; ++i) {
            m[i] = static_cast<int16_t>(std::clamp(std::lrint(mic[i]), -32768L, 32767L));
            r[i] = static_cast<int16_t>(std::clamp(std::lrint(far[i]), -32768L, 32767L));
        }
        // The canceller writes to o, and the preprocessor then changes o in place, so the order
        // cannot be swapped.
        speex_echo_cancellation(echo, m, r, o);
        speex_preprocess_run(pre, o);
        for (int i = 0; i < kFrame; ++i)
            out[i] = o[i];
    }
};

void BM_SpeexWithPreprocessor(benchmark::State& state)
{
    const int delay = AddedDelay([s = std::make_shared<Speex>()](const float* f, const float* m, float* o) { (*s)(f, m, o); });
    auto s = std::make_shared<Speex>();
    Process p = [s](const float* f, const float* m, float* o) { (*s)(f, m, o); };
    Measure(state, p, delay);
    const auto& e = TheEcho();
    int f = 0;
    float out[kFrame];
    for (auto _ : state) {
        p(&e.far[f * kFrame], &e.mic[f * kFrame], out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kEngineFrames;
    }
}

} // namespace

// The time is per 10 ms frame, so 100 microseconds would mean 1 % of one core in real time.
BENCHMARK(BM_SbacpEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SbacpAecAdapter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtcAec3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpeexWithPreprocessor)->Unit(benchmark::kMicrosecond);
