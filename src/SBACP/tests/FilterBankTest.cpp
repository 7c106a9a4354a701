/*
 * Tests the subband analysis and synthesis pair by sending impulses, tones, noise, silence and a
 * constant through it and comparing delay, gain and distortion with fixed bounds. Samples go frame
 * by frame through the analysis into a SubbandFrame and on through the synthesis, with the pre-
 * and post-filters (Process) or without them (Analyse, Synthesise). Both objects keep history
 * between frames, so tests use fresh or reset ones where earlier input would matter, and tone fits
 * skip the first frames. The prototype window is also checked by itself through its frequency
 * response.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/SubbandFilterBank.h"
#include "TestSupport/AllocCount.h"

using namespace SBACP;

namespace {

// Evaluates the Fourier sum of the prototype taps at one frequency for a 16 kHz rate and divides
// by the tap sum, so 0 Hz is 0 dB by definition and other values are relative to it.
double ResponseDb(double hz)
{
    const auto& w = SubbandPrototype();
    std::complex<double> h = 0;
    for (int d = 0; d < kPrototypeLength; ++d)
        h += double(w[d]) * std::polar(1.0, -2 * M_PI * hz * d / 16000.0);
    const double dc = std::accumulate(w.begin(), w.end(), 0.0);
    return 20 * std::log10(std::abs(h) / dc);
}

// The bank alone (no pre- or post-filter), or the whole chain.
struct Chain
{
    C_SubbandAnalysis analysis;
    C_SubbandSynthesis synthesis;
    bool whole = true;

    // Nothing is reset here, so a second Run on the same Chain continues from the state the first
    // one left. Samples after the last whole frame stay zero in the result.
    std::vector<float> Run(const std::vector<float>& in)
    {
        std::vector<float> out(in.size());
        SubbandFrame frame;
        float filtered[kFrameSize];
        for (size_t f = 0; f + kFrameSize <= in.size(); f += kFrameSize) {
            if (whole) {
                analysis.Process(frame, &in[f]);
                synthesis.Process(&out[f], frame);
            } else {
                std::copy(&in[f], &in[f] + kFrameSize, filtered);
                analysis.Analyse(frame, filtered);
                synthesis.Synthesise(&out[f], frame);
            }
        }
        return out;
    }
};

std::vector<float> Tone(double hz, int frames, double amp = 10000.0)
{
    std::vector<float> x(static_cast<size_t>(frames) * kFrameSize);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float>(amp * std::cos(2 * M_PI * hz * n / 16000.0 + 0.3));
    return x;
}

// Least-squares fit of a sinusoid at hz to y[from..]: returns the amplitude and the
// RMS of what the fit leaves (distortion).
std::pair<double, double> FitTone(const std::vector<float>& y, double hz, size_t from)
{
    // Solves the normal equations a*cc + b*cs = yc and a*cs + b*ss = ys. The amplitude hypot(a, b)
    // does not depend on phase, so the delay of the chain need not be known. The frequency must
    // lie strictly between 0 and 8000 Hz: at either end the sine vanishes at every sample and det
    // goes to zero.
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (size_t n = from; n < y.size(); ++n) {
        const double c = std::cos(2 * M_PI * hz * n / 16000.0), s = std::sin(2 * M_PI * hz * n / 16000.0);
        cc += c * c; ss += s * s; cs += c * s; yc += y[n] * c; ys += y[n] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double res = 0;
    for (size_t n = from; n < y.size(); ++n) {
        const double c = std::cos(2 * M_PI * hz * n / 16000.0), s = std::sin(2 * M_PI * hz * n / 16000.0);
        res += std::pow(y[n] - a * c - b * s, 2);
    }
    return {std::hypot(a, b), std::sqrt(res / (y.size() - from))};
}

} // namespace

TEST(SubbandPrototype, TableProperties)
{
    const auto& w = SubbandPrototype();
    ASSERT_EQ(960u, w.size());
    EXPECT_NEAR(223.9409, std::accumulate(w.begin(), w.end(), 0.0), 1e-3);
    const int peak = int(std::max_element(w.begin(), w.end()) - w.begin());
    EXPECT_NEAR(362, peak, 20);

    // Pass band and transition: the points of the design.
    EXPECT_NEAR(0.1, ResponseDb(10), 0.3);
    EXPECT_NEAR(-2.05, ResponseDb(25), 0.7);
    EXPECT_NEAR(-12.4, ResponseDb(40), 1.5);
    EXPECT_NEAR(-32.0, ResponseDb(50), 3.0);
    // Stays 0 if no point of the scan falls below -3 dB, which then fails the check after the
    // loop.
    double f3 = 0;
    for (double f = 20; f < 35; f += 0.05)
        if (ResponseDb(f) < -3.0) { f3 = f; break; }
    EXPECT_NEAR(27.6, f3, 2.0);

    // Stop band: at least these attenuations from these frequencies on.
    const std::pair<double, double> floors[] = {{60, -41.6}, {80, -47}, {200, -56}, {1000, -70}};
    // Each pair is a start frequency and a ceiling that must hold from there up to 8000 Hz, so the
    // highest response of the scan is the one compared.
    for (auto [from, db] : floors) {
        double worst = -400;
        for (double f = from; f <= 8000; f += from < 1000 ? 0.5 : 2.0)
            worst = std::max(worst, ResponseDb(f));
        EXPECT_LT(worst, db) << "from " << from << " Hz";
    }
    EXPECT_LT(ResponseDb(4000), -82.0);
}

TEST(SubbandFilterBank, ImpulseAtEveryPositionReturns480Later)
{
    // The bank works on whole frames, so its response can depend on where in the frame a sample
    // lies. A new Chain for each position keeps the tail of the previous impulse out.
    for (int pos = 0; pos < kFrameSize; ++pos) {
        Chain bank;
        bank.whole = false;
        std::vector<float> in(8 * kFrameSize, 0.0f);
        in[pos] = 1.0f;
        const auto out = bank.Run(in);
        // The peak is searched by magnitude but compared with its sign, so an inverted impulse
        // fails the 0.962 check.
        const auto peakIt = std::max_element(out.begin(), out.end(),
                                             [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        ASSERT_EQ(pos + kBankDelay, peakIt - out.begin()) << "position " << pos;
        EXPECT_NEAR(0.962, *peakIt, 0.03) << pos;
        for (size_t n = 0; n < out.size(); ++n)
            if (int(n) != pos + kBankDelay) {
                ASSERT_LT(std::fabs(out[n]), 0.06f) << "position " << pos << " sample " << n;
            }
    }
}

TEST(SubbandFilterBank, ToneGainsOfTheBankProper)
{
    // At bin centres about 0.98, half-way between bins about 0.933, distortion at least
    // 40 dB down, wherever the tone lies.
    for (double hz : {1000.0, 1025.0, 1012.5, 3000.0, 3025.0, 6350.0, 6375.0, 250.0, 275.0}) {
        SCOPED_TRACE(hz);
        Chain bank;
        bank.whole = false;
        const auto out = bank.Run(Tone(hz, 40));
        const auto [amp, residual] = FitTone(out, hz, 10 * kFrameSize);
        const double gain = amp / 10000.0;
        EXPECT_GE(gain, 0.93);
        EXPECT_LE(gain, 0.98);
        // A sinusoid of amplitude A has RMS A / sqrt(2). For amp = 9600 that is about 6788, so -40
        // dB allows a residual RMS of about 68.
        EXPECT_LT(20 * std::log10(residual / (amp / std::sqrt(2.0))), -40.0);
    }
}

TEST(SubbandFilterBank, SteadyToneGainsOfTheWholeChain)
{
    const std::pair<double, double> cases[] = {
        {100, -2.9}, {200, -0.9}, {1000, -1.1}, {3025, -1.6}, {7000, -1.2}};
    for (auto [hz, db] : cases) {
        SCOPED_TRACE(hz);
        Chain chain;
        const auto out = chain.Run(Tone(hz, 150));
        const double gain = 20 * std::log10(FitTone(out, hz, 100 * kFrameSize).first / 10000.0);
        EXPECT_NEAR(db, gain, 0.6);
    }
    Chain chain;
    const auto out = chain.Run(Tone(50, 150));
    EXPECT_LT(20 * std::log10(FitTone(out, 50, 100 * kFrameSize).first / 10000.0), -40.0);
}

TEST(SubbandFilterBank, BinScaleAndGainLinearity)
{
    // A cosine of amplitude 1 at a bin centre, straight into the fold: half the tap sum
    // in its bin.
    C_SubbandAnalysis a;
    SubbandFrame frame;
    const auto x = Tone(1000, 8, 1.0);
    for (int f = 0; f < 8; ++f)
        a.Analyse(frame, &x[f * kFrameSize]);
    // Bins are 50 Hz apart, so 1000 Hz falls in bin 20. A real cosine is two complex exponentials
    // of half its amplitude and only one of them lies here, hence 223.9409 / 2 = 111.97.
    EXPECT_NEAR(223.9409 / 2, std::abs(std::complex<float>(frame[20].re, frame[20].im)), 0.3);
    // Bin 21 sees the tone 50 Hz off its centre and so shows the prototype's response at 50 Hz,
    // the same -32 dB as in TableProperties.
    const double neighbour = std::abs(std::complex<float>(frame[21].re, frame[21].im));
    EXPECT_NEAR(-32.0, 20 * std::log10(neighbour / 111.97), 3.0);

    // The gain is linear and applied before the pre-filter: gain 2 doubles every bin.
    C_SubbandAnalysis one, two;
    two.SetGain(2.0f);
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
    std::vector<float> in(kFrameSize);
    SubbandFrame f1, f2;
    for (int f = 0; f < 10; ++f) {
        for (auto& v : in)
            v = d(gen);
        one.Process(f1, in.data());
        two.Process(f2, in.data());
        for (int k = 0; k < kNumBins; ++k) {
            ASSERT_FLOAT_EQ(2 * f1[k].re, f2[k].re) << k;
            ASSERT_FLOAT_EQ(2 * f1[k].im, f2[k].im) << k;
        }
    }
}

TEST(SubbandFilterBank, SilenceResetAndConstantInput)
{
    C_SubbandAnalysis a;
    C_SubbandSynthesis s;
    SubbandFrame frame;
    std::vector<float> zeros(kFrameSize, 0.0f), out(kFrameSize);
    for (int f = 0; f < 8; ++f) {
        a.Process(frame, zeros.data());
        for (auto& c : frame)
            ASSERT_TRUE(c.re == 0.0f && c.im == 0.0f);
        s.Process(out.data(), frame);
        for (float v : out)
            ASSERT_EQ(0.0f, v);
    }

    // After a reset the objects behave as new ones, the gain excepted.
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
    std::vector<float> noise(20 * kFrameSize);
    for (auto& v : noise)
        v = d(gen);
    Chain used;
    // The first run uses another gain, so any history that survived would differ from a new
    // object's. Reset keeps the gain, which is why it goes back to 1 before the two outputs are
    // compared sample for sample.
    used.analysis.SetGain(0.5f);
    used.Run(noise);
    used.analysis.Reset();
    used.synthesis.Reset();
    EXPECT_EQ(0.5f, used.analysis.Gain());
    used.analysis.SetGain(1.0f);
    Chain fresh;
    EXPECT_EQ(fresh.Run(noise), used.Run(noise));

    // A constant input is removed by the pre-filter's zero at 0 Hz.
    C_SubbandAnalysis dc;
    std::vector<float> constant(kFrameSize, 5000.0f);
    // The many frames let the response to the initial jump from 0 to 5000 die away. The bound
    // below is 112, against about 1.12 million without the zero.
    for (int f = 0; f < 300; ++f)
        dc.Process(frame, constant.data());
    // Rounding leaves a trace; without the zero the bin would hold about 5000 x 224.
    EXPECT_LT(std::fabs(frame[0].re), 1e-4f * 5000 * 224);
    EXPECT_LT(std::fabs(frame[0].im), 1e-4f * 5000 * 224);
}

TEST(SubbandFilterBank, SynthesisUsesTheFrameAndRemembersFiveFrames)
{
    C_SubbandAnalysis a;
    C_SubbandSynthesis s;
    SubbandFrame frame;
    const auto x = Tone(1000, 6);
    std::vector<float> out(kFrameSize);
    for (int f = 0; f < 6; ++f) {
        a.Process(frame, &x[f * kFrameSize]);
        // Process changes the frame it is given, so a caller that needs the spectrum afterwards
        // must copy it first.
        const SubbandFrame kept = frame;
        s.Process(out.data(), frame);
        EXPECT_NE(0, std::memcmp(kept.data(), frame.data(), sizeof(frame)));
    }
    // Zero frames from now on: the output dies away over the following frames, not at once.
    SubbandFrame silent{};
    s.Process(out.data(), silent);
    double energy = 0;
    for (float v : out)
        energy += double(v) * v;
    EXPECT_GT(energy, 1.0);
    for (int f = 0; f < 5; ++f) {
        silent = {};
        s.Process(out.data(), silent);
    }
    silent = {};
    // Synthesise leaves out the post-filter, so the exact zeros expected here concern the bank's
    // own memory alone, after six silent frames.
    s.Synthesise(out.data(), silent);
    for (float v : out)
        EXPECT_EQ(0.0f, v);
}

TEST(SubbandFilterBank, NoAllocationPerFrame)
{
    C_SubbandAnalysis a;
    C_SubbandSynthesis s;
    SubbandFrame frame;
    std::vector<float> in(kFrameSize, 1.0f), out(kFrameSize);
    if (!TestSupport::AllocCountAvailable()) GTEST_SKIP() << "the sanitizer's allocator stays in place";
    // Counting starts once the objects and buffers exist, so it covers the work per frame and not
    // construction.
    TestSupport::StartAllocCount();
    for (int f = 0; f < 3; ++f) {
        a.Process(frame, in.data());
        s.Process(out.data(), frame);
    }
    EXPECT_EQ(TestSupport::StopAllocCount(), 0u);
}
