#pragma once
// The send path's canceller stages in the engine's order, on synthetic echo: analysis of
// microphone and reference, adaptive delay, shadow step, cancel (or measure) step, rescue
// decision, dual-tone detector, both noise estimators with the dual-tone hold, control
// step, talk state, synthesis.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SBACP/AdaptiveDelay.h"
#include "SBACP/EchoCanceller.h"
#include "SBACP/SubbandFilterBank.h"
#include "SBACP/TestGen.h"

namespace SbacpTest {

using namespace SBACP;

struct SendPath
{
    C_SubbandAnalysis micBank, refBank;
    C_SubbandSynthesis synthesis;
    C_AdaptiveDelay delay;
    C_EchoCanceller aec;
    bool adaptDelay = true;
    bool rescue = true;
    bool cancel = true;
    bool dualTone = true;
    bool post = false; // run the whole post stage instead of the talk-state analysis alone
    SubbandFrame d{}, x{}, micIn{};
    SubbandFrame cancelled{}; // d after the canceller (synthesis uses d as work space)
    const SubbandFrame* ref = nullptr;
    bool louderBin = false; // some output bin was louder than its microphone value

    void Frame(const float* mic, const float* reference, float* out)
    {
        micBank.Process(d, mic);
        refBank.Process(x, reference);
        ref = adaptDelay ? &delay.Process(d, x, aec.SpkPartNoises().data()) : &x;
        micIn = d;
        if (rescue)
            aec.ShadowStep(d, *ref);
        if (cancel)
            aec.CancelStep(d, *ref);
        else
            aec.MeasureStep(d, *ref);
        if (rescue)
            aec.RescueDecision();
        else
            aec.ClearRescueFlag();
        if (dualTone)
            aec.DetectDualTone(*ref);
        else
            aec.SetDualTone(false);
        if (!aec.Freeze())
            aec.EstimateNoise(d, *ref, aec.DualToneDetector().DualTone());
        aec.ControlStep(adaptDelay && delay.DelayChange());
        const SubbandFrame beforePost = d;
        if (post)
            aec.PostStep(d, *ref, true);
        else
            aec.AnalyseTalkState(d, *ref, true);
        for (int b = 2; b < kNumBins; ++b) {
            const float pin = micIn[b].re * micIn[b].re + micIn[b].im * micIn[b].im;
            const float pout = beforePost[b].re * beforePost[b].re + beforePost[b].im * beforePost[b].im;
            if (pout > pin * (1.0f + 1e-6f))
                louderBin = true;
        }
        cancelled = d;
        synthesis.Process(out, d);
    }
};

inline std::vector<float> LoadRaw(const std::string& name)
{
    // 16-bit signed little-endian mono at 16 kHz (tools/sbacp_signals/make_speech.sh).
    std::ifstream in(std::string(KT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::vector<float> out;
    int16_t v;
    while (in.read(reinterpret_cast<char*>(&v), 2))
        out.push_back(static_cast<float>(v));
    return out;
}

// A signal repeated to the wanted length in samples.
inline std::vector<float> Loop(const std::vector<float>& s, size_t length)
{
    std::vector<float> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = s[i % s.size()];
    return out;
}

// Shaped noise: white noise through a one-pole low-pass (speech-like tilt).
inline std::vector<float> ShapedNoise(size_t length, float rms, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> out(length);
    float y = 0.0f;
    double sum = 0;
    for (auto& v : out) {
        y = 0.7f * y + n(gen);
        v = y;
        sum += double(y) * y;
    }
    const float scale = rms / static_cast<float>(std::sqrt(sum / length));
    for (auto& v : out)
        v *= scale;
    return out;
}

// Echo path: a bulk delay then a decaying tail of random taps, scaled to the echo return
// loss in dB (energy of the impulse response).
inline std::vector<float> EchoPath(int bulk, int tail, float erlDb, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> h(static_cast<size_t>(bulk + tail), 0.0f);
    double energy = 0;
    for (int i = 0; i < tail; ++i) {
        h[bulk + i] = n(gen) * std::exp(-i / (tail / 5.0f));
        energy += double(h[bulk + i]) * h[bulk + i];
    }
    const float g = static_cast<float>(std::pow(10.0, -erlDb / 20.0) / std::sqrt(energy));
    for (auto& v : h)
        v *= g;
    return h;
}

// Direct-form convolution on raw pointers: test sources compile without optimisation,
// where each vector index is a call (and a checked one under the sanitizers), and the
// inner loop runs hundreds of millions of times per echo.
inline std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<float> y(x.size(), 0.0f);
    const size_t n = x.size();
    const float* px = x.data();
    float* py = y.data();
    for (size_t k = 0; k < h.size() && k < n; ++k) {
        const float hk = h[k];
        if (hk == 0.0f)
            continue;
        for (size_t i = k; i < n; ++i)
            py[i] += hk * px[i - k];
    }
    return y;
}

inline double Power(const std::vector<float>& s, size_t from, size_t to)
{
    double p = 0;
    for (size_t i = from; i < to; ++i)
        p += double(s[i]) * s[i];
    return p / double(to - from);
}

} // namespace SbacpTest
