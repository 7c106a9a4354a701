// Capture chain per 10 ms frame (gain control, echo canceller, noise cancellation),
// each step alone, and the libraries called directly on the same frames; plus the
// echo-return-loss enhancement of the AEC3 adapter next to SpeexDSP's echo canceller.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/audio_buffer.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/Agc.h"
#include "PjsAudioDevProc/NoiseCancellation.h"
#include "PjsAudioDevWebRtc/WebRtcAec.h"

namespace {

// Feeds synthetic far-end and microphone audio, frame by frame, to the capture processing steps
// and to the libraries beneath them. Sig builds the signals once per sample rate and hands out
// const references, so code that processes in place works on copies. The timing benchmarks take
// one 10 ms frame per iteration and start over after c_frames, while the two ERLE benchmarks run
// the whole signal in a single iteration and report a level ratio instead of a meaningful time.
constexpr double c_pi = 3.14159265358979323846;
constexpr unsigned c_frames = 1000; // 10 s

// Speech-like far end (a moving formant in syllables), its echo (40 ms, -6 dB, plus a
// second tap 5 ms later) and a mic signal of echo plus a little noise.
struct Signal
{
    // Must be declared before far and mic, whose sizes are computed from n: members are
    // initialised in declaration order. At 16000 Hz n is 160 and each vector holds 160,000
    // samples.
    unsigned rate, n;
    std::vector<short> far, mic;

    explicit Signal(unsigned r) : rate(r), n(r / 100), far(n * c_frames), mic(n * c_frames)
    {
        // The fixed seed gives the same signal on every run, so results can be compared.
        std::mt19937 gen(3);
        std::normal_distribution<double> g(0, 1);
        double y1 = 0, y2 = 0;
        for (unsigned i = 0; i < far.size(); ++i) {
            // The resonance moves between 100 and 900 Hz, 1.3 times a second.
            double t = double(i) / rate, f = 500 + 400 * std::sin(2 * c_pi * 1.3 * t);
            // Noise through a two-pole resonator: w sets its frequency, and the pole radius 0.97,
            // being below 1, keeps the recursion from growing without bound.
            double w = 2 * c_pi * f / rate, y = g(gen) + 2 * 0.97 * std::cos(w) * y1 - 0.97 * 0.97 * y2;
            y2 = y1; y1 = y;
            // The half-wave envelope makes 0.2 s bursts with 0.2 s of silence between them. The
            // clamp keeps loud peaks inside the range of short.
            far[i] = short(std::clamp(y * 150 * std::max(0.0, std::sin(2 * c_pi * 2.5 * t)), -32000.0, 32000.0));
        }
        // At 16000 Hz these are 640 and 720 samples. The tests against them below keep the
        // unsigned index from wrapping at the start of the signal.
        const unsigned d1 = rate * 40 / 1000, d2 = rate * 45 / 1000;
        for (unsigned i = 0; i < mic.size(); ++i)
            mic[i] = short((i >= d1 ? 0.5 * far[i - d1] : 0) + (i >= d2 ? 0.2 * far[i - d2] : 0) + 20 * g(gen));
    }
};

// All three signals are built on the first call, which the benchmarks make before their timed
// loops. A rate other than 16000 or 32000 gets the 48 kHz signal, so a new rate in RATES needs its
// own signal here.
const Signal& Sig(unsigned rate)
{
    static const Signal s16(16000), s32(32000), s48(48000);
    return rate == 16000 ? s16 : rate == 32000 ? s32 : s48;
}

struct Log
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "bench-1"};
};

// Bit flags: All is 1 + 2 + 4, and Chain tests each bit separately.
enum Steps { Agc = 1, Aec = 2, Nc = 4, All = 7 };

// Every step is constructed whatever the mask says, but outside the timed loop; only the calls
// depend on steps.
void Chain(benchmark::State& state, int steps)
{
    const unsigned rate = unsigned(state.range(0));
    const Signal& s = Sig(rate);
    Log l;
    PjsAudioDev::Agc::AutomaticGainControl agc(l.log, rate, std::make_unique<PjsAudioDev::Agc::Classic>());
    auto aec = PjsAudioDev::CreateWebRTCAec2(l.log, s.n, rate);
    PjsAudioDev::NoiseCancellation nc(s.n, rate);
    nc.Start();
    std::vector<short> far(s.n), mic(s.n);
    unsigned k = 0;
    for (auto _ : state) {
        const unsigned off = (k++ % c_frames) * s.n;
        // Processing overwrites the frame, so a fresh copy is taken each time. Both copies are
        // part of the measured time in all variants, even where far is not used.
        std::copy_n(s.far.begin() + off, s.n, far.begin());
        std::copy_n(s.mic.begin() + off, s.n, mic.begin());
        KtDsp::RawFrame<short> fv(far.data(), s.n), mv(mic.data(), s.n);
        if (steps & Agc) benchmark::DoNotOptimize(agc.Process(mic.data(), int(s.n)));
        // The far-end frame goes in before the microphone frame that holds its echo, so the
        // canceller has its reference.
        if (steps & Aec) { aec->ProcessPlayback(fv); aec->ProcessCapture(mv); }
        if (steps & Nc) nc.ProcessFrame(mv);
        benchmark::ClobberMemory();
    }
}

void BM_ChainAll(benchmark::State& st) { Chain(st, All); }
void BM_AgcAlone(benchmark::State& st) { Chain(st, Agc); }
void BM_AecAdapterAlone(benchmark::State& st) { Chain(st, Aec); }
void BM_NoiseCancellationAlone(benchmark::State& st) { Chain(st, Nc); }

// Reference: SpeexDSP's preprocessor called directly with the same settings, on whole
// frames (ours runs it on 2.5 ms parts of each frame, for its shorter delay).
void BM_SpeexPreprocessDirect(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const Signal& s = Sig(rate);
    SpeexPreprocessState* st = speex_preprocess_state_init(int(s.n), int(rate));
    // speex_preprocess_ctl takes its values by pointer, hence the variables. Only noise
    // suppression is left on among these three.
    int on = 1, off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    std::vector<short> mic(s.n);
    unsigned k = 0;
    for (auto _ : state) {
        std::copy_n(s.mic.begin() + (k++ % c_frames) * s.n, s.n, mic.begin());
        speex_preprocess_run(st, mic.data());
        benchmark::ClobberMemory();
    }
    speex_preprocess_state_destroy(st);
}

// Reference: AEC3 called directly (render analysis plus capture processing).
void BM_Aec3Direct(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const Signal& s = Sig(rate);
    webrtc::StreamConfig cfg(int(rate), 1);
    // Input, internal and output rates are equal, so the buffers do no resampling.
    webrtc::AudioBuffer spk(rate, 1, rate, 1, rate, 1), mic(rate, 1, rate, 1, rate, 1);
    auto aec = webrtc::EchoCanceller3Factory().Create(int(rate), 1, 1);
    std::vector<short> out(s.n);
    unsigned k = 0;
    for (auto _ : state) {
        const unsigned off = (k++ % c_frames) * s.n;
        spk.CopyFrom(s.far.data() + off, cfg);
        // AEC3 works on 16 kHz bands: one at 16000 Hz, where no split is needed, two at 32000 and
        // three at 48000. The capture side must be merged again before CopyTo reads the full-band
        // samples.
        if (spk.num_bands() > 1) spk.SplitIntoFrequencyBands();
        aec->AnalyzeRender(&spk);
        mic.CopyFrom(s.mic.data() + off, cfg);
        if (mic.num_bands() > 1) mic.SplitIntoFrequencyBands();
        aec->ProcessCapture(&mic, false);
        if (mic.num_bands() > 1) mic.MergeFrequencyBands();
        mic.CopyTo(cfg, out.data());
        benchmark::ClobberMemory();
    }
}

// A sum of squares, not a mean: the callers divide sums over equally many samples, so the length
// cancels out. It is kept in double because one loud frame already exceeds 32 bits.
double Power(const short* p, unsigned n)
{
    double s = 0;
    for (unsigned i = 0; i < n; ++i) s += double(p[i]) * p[i];
    return s;
}

// Echo-return-loss enhancement over the second half of the signal, in dB.
void BM_ErleAdapter(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const Signal& s = Sig(rate);
    double erle = 0;
    for (auto _ : state) {
        // Log and canceller are new in each iteration, so adaptation starts from nothing.
        Log l;
        auto aec = PjsAudioDev::CreateWebRTCAec2(l.log, s.n, rate);
        std::vector<short> far = s.far, mic = s.mic;
        double in = 0, out = 0;
        for (unsigned k = 0; k < c_frames; ++k) {
            KtDsp::RawFrame<short> fv(far.data() + k * s.n, s.n), mv(mic.data() + k * s.n, s.n);
            // Taken before ProcessCapture, which writes its output over the same samples.
            double before = Power(mv.m_pFrame, s.n);
            aec->ProcessPlayback(fv);
            aec->ProcessCapture(mv);
            // Frames 0 to 499 give the canceller 5 s to converge; only 500 to 999 are summed. If
            // out is a hundredth of in, the result is 20 dB.
            if (k >= c_frames / 2) { in += before; out += Power(mv.m_pFrame, s.n); }
        }
        erle = 10 * std::log10(in / out);
    }
    state.counters["erle_dB"] = erle;
}

void BM_ErleSpeexEcho(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const Signal& s = Sig(rate);
    double erle = 0;
    for (auto _ : state) {
        // A fifth of the rate is the filter length in samples, 3200 at 16000 Hz, well beyond the
        // later echo tap at 45 ms.
        SpeexEchoState* st = speex_echo_state_init(int(s.n), int(rate / 5)); // 200 ms tail
        int r = int(rate);
        speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        std::vector<short> out(s.n);
        double in = 0, outP = 0;
        for (unsigned k = 0; k < c_frames; ++k) {
            // The microphone comes first and the far end second. The output has its own buffer, so
            // the shared signal needs no copy here.
            speex_echo_cancellation(st, s.mic.data() + k * s.n, s.far.data() + k * s.n, out.data());
            if (k >= c_frames / 2) { in += Power(s.mic.data() + k * s.n, s.n); outP += Power(out.data(), s.n); }
        }
        speex_echo_state_destroy(st);
        erle = 10 * std::log10(in / outP);
    }
    state.counters["erle_dB"] = erle;
}

// Expands to chained calls on the registration, so it must directly follow BENCHMARK(...).
#define RATES ->Arg(16000)->Arg(32000)->Arg(48000)
BENCHMARK(BM_ChainAll) RATES;
BENCHMARK(BM_AgcAlone) RATES;
BENCHMARK(BM_AecAdapterAlone) RATES;
BENCHMARK(BM_NoiseCancellationAlone) RATES;
BENCHMARK(BM_SpeexPreprocessDirect) RATES;
BENCHMARK(BM_Aec3Direct) RATES;
// One iteration already covers the full 10 s signal, and a further one would only overwrite erle.
BENCHMARK(BM_ErleAdapter) RATES ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErleSpeexEcho) RATES ->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
