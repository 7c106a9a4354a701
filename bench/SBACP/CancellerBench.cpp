// The canceller's send-path stages per 10 ms frame beside the speexdsp echo canceller on
// the same frames (far-end shaped noise, echo of a 997-sample bulk delay plus a 600-sample
// decaying tail at 10 dB echo return loss). Each benchmark first runs 900 frames and reports
// the linear ERLE reached over the last 300 as a counter, then times further frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include "SBACP/AdaptiveDelay.h"
#include "SBACP/EchoCanceller.h"
#include "SBACP/SubbandFilterBank.h"
#include "SyntheticEcho.h"

using namespace SBACP;

namespace {

constexpr int kFrames = 900;

// Far-end and microphone signals from a fixed seed, so that repeated runs and both cancellers work
// on the same samples.
struct Signals
{
    std::vector<float> ref, mic;
    Signals()
    {
        std::mt19937 gen(7);
        MakeSyntheticEcho(gen, size_t(kFrames) * kFrameSize, ref, mic);
    }
};

const Signals& TheSignals()
{
    static const Signals s;
    return s;
}

// Ratio of microphone to output energy over the last 300 frames, in dB: a hundredth of the energy
// left gives 20. The output lags by delay samples, so mic[i] is compared with out[i + delay], and
// b stops that much early to keep the index inside out.
double ErleDb(const std::vector<float>& mic, const std::vector<float>& out, int delay)
{
    const size_t a = size_t(kFrames - 300) * kFrameSize, b = size_t(kFrames) * kFrameSize - delay;
    double pin = 0, pout = 0;
    for (size_t i = a; i < b; ++i) {
        pin += double(mic[i]) * mic[i];
        pout += double(out[i + delay]) * out[i + delay];
    }
    // The floor keeps an all-zero output from dividing by zero.
    return 10 * std::log10(pin / std::max(pout, 1e-9));
}

// Holds the state of one send path between frames. The filters adapt over time, so frames have to
// be passed in sequence to the same object.
struct SbacpStages
{
    C_SubbandAnalysis micBank, refBank;
    C_SubbandSynthesis synthesis;
    C_AdaptiveDelay delay;
    C_EchoCanceller aec;
    SubbandFrame d, x;

    void Frame(const float* mic, const float* ref, float* out)
    {
        micBank.Process(d, mic);
        refBank.Process(x, ref);
        // The noise levels are read before any canceller step of this frame, so they are those the
        // previous frame left. The steps below take the aligned reference r, not x.
        const SubbandFrame& r = delay.Process(d, x, aec.SpkPartNoises().data());
        aec.ShadowStep(d, r);
        aec.CancelStep(d, r);
        aec.RescueDecision();
        aec.DetectDualTone(r);
        // Uses the dual-tone verdict that the line above has just formed for this frame.
        aec.EstimateNoise(d, r, aec.DualToneDetector().DualTone());
        aec.ControlStep(delay.DelayChange());
        aec.AnalyseTalkState(d, r, true);
        // What the steps have left in d is turned back into samples.
        synthesis.Process(out, d);
    }
};

void BM_SbacpSendStages(benchmark::State& state)
{
    const auto& s = TheSignals();
    // The same object serves the warm-up and the timed loop, so the timing covers adapted filters
    // and not the start-up.
    auto stages = std::make_unique<SbacpStages>();
    std::vector<float> out(s.mic.size());
    for (int f = 0; f < kFrames; ++f)
        stages->Frame(&s.mic[f * kFrameSize], &s.ref[f * kFrameSize], &out[f * kFrameSize]);
    // The sub-band path delays its output by kBankDelay; the speexdsp run below is compared with a
    // delay of 0.
    state.counters["ERLE_dB"] = ErleDb(s.mic, out, kBankDelay);
    int f = 0;
    float frame[kFrameSize];
    for (auto _ : state) {
        stages->Frame(&s.mic[f * kFrameSize], &s.ref[f * kFrameSize], frame);
        benchmark::DoNotOptimize(frame);
        // After frame 899 the input starts again at frame 0 while the canceller keeps its state.
        f = (f + 1) % kFrames;
    }
}

void BM_SpeexEchoCancellation(benchmark::State& state)
{
    const auto& s = TheSignals();
    // The same reach as the sub-band filters: 16 frames of taps.
    SpeexEchoState* st = speex_echo_state_init(kFrameSize, 16 * kFrameSize);
    int rate = 16000;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // Rounds and clamps to 16 bits: 40000.0 becomes 32767, where a bare cast would not saturate.
    auto toShort = [](const float* in, int16_t* out) {
        for (int i = 0; i < kFrameSize; ++i)
            out[i] = static_cast<int16_t>(std::clamp(std::lrint(in[i]), -32768L, 32767L));
    };
    std::vector<float> out(s.mic.size());
    int16_t mic[kFrameSize], ref[kFrameSize], res[kFrameSize];
    for (int f = 0; f < kFrames; ++f) {
        toShort(&s.mic[f * kFrameSize], mic);
        toShort(&s.ref[f * kFrameSize], ref);
        speex_echo_cancellation(st, mic, ref, res);
        for (int i = 0; i < kFrameSize; ++i)
            out[f * kFrameSize + i] = res[i];
    }
    state.counters["ERLE_dB"] = ErleDb(s.mic, out, 0);
    int f = 0;
    for (auto _ : state) {
        // The conversion to 16 bits is inside the timed loop, so it is part of the reported time.
        toShort(&s.mic[f * kFrameSize], mic);
        toShort(&s.ref[f * kFrameSize], ref);
        speex_echo_cancellation(st, mic, ref, res);
        benchmark::DoNotOptimize(res);
        f = (f + 1) % kFrames;
    }
    speex_echo_state_destroy(st);
}

} // namespace

BENCHMARK(BM_SbacpSendStages);
BENCHMARK(BM_SpeexEchoCancellation);
