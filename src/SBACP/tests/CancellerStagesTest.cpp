#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "SendPathHarness.h"

using namespace SbacpTest;

namespace {

// A converged send path on shaped noise with a bulk delay of `bulk` samples; the fixture
// of the edge cases below.
struct Converged
{
    SendPath sp;
    std::vector<float> ref, echo, out;
    size_t pos = 0;

    explicit Converged(int bulk = 5 * kFrameSize + 20, int frames = 400, bool adaptDelay = true)
    {
        sp.adaptDelay = adaptDelay;
        // The longest use runs about 700 frames past this point.
        ref = ShapedNoise(1000 * kFrameSize, 3000.0f, 11);
        echo = Convolve(ref, EchoPath(bulk, 500, 10, 4));
        out.resize(kFrameSize);
        Run(frames);
    }
    // Runs frames with the microphone given by mic(i) (default: the echo).
    template <class F> void Run(int frames, F mic)
    {
        std::vector<float> m(kFrameSize);
        for (int f = 0; f < frames; ++f, pos += kFrameSize) {
            for (int i = 0; i < kFrameSize; ++i)
                m[i] = mic(pos + i);
            sp.Frame(m.data(), &ref[pos], out.data());
        }
    }
    void Run(int frames) { Run(frames, [&](size_t i) { return echo[i]; }); }
    void RunSilentSpeaker(int frames)
    {
        std::fill(ref.begin() + pos, ref.begin() + pos + size_t(frames) * kFrameSize, 0.0f);
        Run(frames, [](size_t) { return 0.0f; });
    }
    std::vector<Complex> MainTaps() const
    {
        std::vector<Complex> t;
        for (int b = 2; b < kNumBins; ++b)
            for (int k = 0; k < kMainTaps; ++k)
                t.push_back(sp.aec.Tap(b, k));
        return t;
    }
};

bool Same(const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(),
                      [](const Complex& x, const Complex& y) { return x.re == y.re && x.im == y.im; });
}

bool AllZero(const std::vector<Complex>& a)
{
    return std::all_of(a.begin(), a.end(), [](const Complex& c) { return c.re == 0.0f && c.im == 0.0f; });
}

} // namespace

TEST(AdaptiveDelay, CandidateHysteresis)
{
    // Before the first move any longer candidate is taken; afterwards a longer delay
    // needs two frames more, a shorter one is taken while the update flag is set.
    struct Step { int c; bool update; int want; };
    const std::vector<std::vector<Step>> cases = {
        {{5, true, 5}, {6, true, 5}, {7, true, 7}},
        {{5, false, 5}, {3, true, 3}},
        {{5, true, 5}, {3, false, 5}, {4, false, 5}, {8, false, 8}},
        {{1, false, 1}, {0, false, 1}, {0, true, 0}},
        {{40, true, 32}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        C_AdaptiveDelay ad;
        for (const auto& s : cases[i]) {
            ad.ApplyCandidate(s.c, s.update);
            EXPECT_EQ(s.want, ad.Delay()) << "candidate " << s.c;
        }
    }
}

TEST(AdaptiveDelay, RingReturnsTheReferenceOfDelayCallsBefore)
{
    for (int delay : {0, 1, 7, 32}) {
        SCOPED_TRACE(delay);
        C_AdaptiveDelay ad;
        ad.ApplyCandidate(delay, true);
        SubbandFrame d{}, x{};
        const float noise[5] = {};
        for (int call = 0; call < 70; ++call) {
            x[10] = {float(call + 1), 0.0f};
            const SubbandFrame& out = ad.Process(d, x, noise);
            const float want = call >= delay ? float(call + 1 - delay) : 0.0f;
            ASSERT_EQ(want, out[10].re) << "call " << call;
        }
    }
}

TEST(AdaptiveDelay, FindsBulkDelaysAndStaysStillWithoutEcho)
{
    for (int frames : {3, 9, 14}) {
        SCOPED_TRACE(frames);
        Converged c(frames * kFrameSize + 50, 500);
        EXPECT_EQ(frames, c.sp.delay.Delay());
    }
    // A silent microphone: the filters stay at zero and the delay never moves.
    SendPath sp;
    const auto ref = ShapedNoise(300 * kFrameSize, 3000.0f, 2);
    std::vector<float> zeros(kFrameSize, 0.0f), out(kFrameSize);
    for (int f = 0; f < 300; ++f) {
        sp.Frame(zeros.data(), &ref[f * kFrameSize], out.data());
        ASSERT_EQ(0, sp.delay.Delay());
        ASSERT_FALSE(sp.delay.DelayChange());
    }
    for (int b = 2; b < 80; ++b)
        EXPECT_EQ(0.0f, sp.delay.ForeTap(0, b, 0).re);
}

TEST(AdaptiveDelay, FreezeHoldsTapsAndDelayWhileTheRingRuns)
{
    Converged c(4 * kFrameSize + 30, 400);
    ASSERT_EQ(4, c.sp.delay.Delay());
    c.sp.aec.SetFreeze(true);
    c.sp.delay.SetFreeze(true);
    c.Run(1); // the error of the last adapting frame is applied once more
    const auto taps = c.MainTaps();
    const Complex back = c.sp.delay.BackTap(1, 30, 2);
    c.Run(100);
    EXPECT_TRUE(Same(taps, c.MainTaps()));
    // The echo moves to a longer delay: frozen, the delay and the shadow taps stay.
    const auto moved = Convolve(c.ref, EchoPath(10 * kFrameSize, 500, 10, 4));
    c.Run(200, [&](size_t i) { return moved[i]; });
    EXPECT_EQ(4, c.sp.delay.Delay());
    EXPECT_EQ(back.re, c.sp.delay.BackTap(1, 30, 2).re);
    // The ring kept running: the reference in use is the analysed reference of 4 calls ago.
    SubbandFrame history[5];
    for (int f = 0; f < 5; ++f) {
        c.Run(1, [&](size_t i) { return moved[i]; });
        history[f] = c.sp.x;
    }
    EXPECT_EQ(history[0][20].re, (*c.sp.ref)[20].re);
    EXPECT_EQ(history[0][20].im, (*c.sp.ref)[20].im);
}

TEST(AdaptiveDelay, VanishingEchoResetsTheConvergedSections)
{
    Converged c(2 * kFrameSize, 400);
    ASSERT_EQ(2, c.sp.delay.Delay());
    bool backReset = false, foreReset = false;
    for (int f = 0; f < 10 && !(backReset && foreReset); ++f) {
        c.Run(1, [](size_t) { return 0.0f; });
        backReset = backReset || c.sp.delay.BackTapsReset(0);
        foreReset = foreReset || c.sp.delay.ForeTapsReset(0);
    }
    EXPECT_TRUE(backReset);
    EXPECT_TRUE(foreReset);
    for (int b = 2; b < 80; ++b)
        EXPECT_EQ(0.0f, c.sp.delay.BackTap(0, b, 1).re);
    c.Run(20, [](size_t) { return 0.0f; });
    EXPECT_EQ(2, c.sp.delay.Delay());
}

TEST(EchoCanceller, EdgeCases)
{
    // Silent speaker: no tap moves, the microphone passes unchanged (bins 0 and 1 zero),
    // ERL stays, SpkHighBand becomes 70.
    {
        Converged c;
        c.RunSilentSpeaker(200); // the smoothed speaker powers fall below the floor
        const auto taps = c.MainTaps();
        const float erl = c.sp.aec.Erl(3);
        std::vector<float> mic = ShapedNoise(kFrameSize, 2000.0f, 8), zeros(kFrameSize, 0.0f), out(kFrameSize);
        c.sp.Frame(mic.data(), zeros.data(), out.data());
        EXPECT_TRUE(Same(taps, c.MainTaps()));
        EXPECT_EQ(erl, c.sp.aec.Erl(3));
        EXPECT_EQ(70, c.sp.aec.SpkHighBand());
        for (int b = 0; b < 2; ++b)
            EXPECT_TRUE(c.sp.cancelled[b].re == 0.0f && c.sp.cancelled[b].im == 0.0f);
        for (int b = 2; b < kNumBins; ++b) {
            ASSERT_EQ(c.sp.micIn[b].re, c.sp.cancelled[b].re) << b;
            ASSERT_EQ(c.sp.micIn[b].im, c.sp.cancelled[b].im) << b;
        }
    }
    // Freeze: taps and ERL stay; only the slow ERLE recovery runs towards 1.
    {
        Converged c;
        c.sp.aec.SetFreeze(true);
        c.Run(1); // the error of the last adapting frame is applied once more
        const auto taps = c.MainTaps();
        const float erl = c.sp.aec.Erl(2), erle = c.sp.aec.Erle(2);
        ASSERT_LT(erle, 0.5f);
        c.Run(200);
        EXPECT_TRUE(Same(taps, c.MainTaps()));
        EXPECT_EQ(erl, c.sp.aec.Erl(2));
        // 200 frames at decimation 20: ten steps of 0.01 dB.
        EXPECT_NEAR(erle * std::pow(10.0f, 0.01f), c.sp.aec.Erle(2), erle * 1e-3f);
    }
    // Divergence (here: a delay change) clears the taps and resets ERLE in that frame.
    {
        Converged c(3 * kFrameSize, 300, false);
        ASSERT_FALSE(AllZero(c.MainTaps()));
        c.sp.aec.ControlStep(true);
        EXPECT_TRUE(AllZero(c.MainTaps()));
        for (int p = 0; p < kParts; ++p)
            EXPECT_EQ(1.0f, c.sp.aec.Erle(p));
    }
    // Band limit below a partition's start: it contributes nothing.
    {
        Converged c(3 * kFrameSize, 50, false);
        c.sp.aec.SetBandLimit(70);
        const Complex above = c.sp.aec.Tap(100, 3);
        c.Run(5);
        EXPECT_EQ(0.0f, c.sp.aec.SpkPartEnergy(5));
        EXPECT_EQ(0.0f, c.sp.aec.MicPartEnergy(5));
        EXPECT_EQ(above.re, c.sp.aec.Tap(100, 3).re) << "bins above the limit are not processed";
    }
    // Dual tone on the speaker: the flag is set and no filter adapts.
    {
        Converged c(3 * kFrameSize, 300, false);
        C_TestGen gen;
        gen.SetDualTone(-10, -10, 697, 1209, 1000, 0);
        std::vector<float> tone(200 * kFrameSize);
        for (int f = 0; f < 200; ++f)
            gen.Generate(&tone[f * kFrameSize]);
        std::copy(tone.begin(), tone.end(), c.ref.begin() + c.pos);
        const auto echo = Convolve(c.ref, EchoPath(3 * kFrameSize, 500, 10, 4));
        c.Run(20, [&](size_t i) { return echo[i]; });
        const auto taps = c.MainTaps();
        const Complex back = c.sp.aec.BackTap(20, 1);
        c.Run(100, [&](size_t i) { return echo[i]; });
        const auto& dt = c.sp.aec.DualToneDetector();
        EXPECT_TRUE(dt.DualTone());
        EXPECT_EQ(14, dt.Freq1());
        EXPECT_EQ(24, dt.Freq2());
        EXPECT_TRUE(Same(taps, c.MainTaps()));
        EXPECT_EQ(back.re, c.sp.aec.BackTap(20, 1).re);
    }
}

TEST(EchoCanceller, ShadowResetsAndNearEndBins)
{
    // The echo vanishes after convergence: the shadow filters' error ratios jump far above
    // 100 and their taps are cleared at once.
    {
        Converged c(2 * kFrameSize, 300, false);
        bool backReset = false;
        std::vector<float> quiet(kFrameSize, 0.0f), out(kFrameSize);
        // The bank's 960-sample memory lets the echo die away over six frames.
        for (int f = 0; f < 10 && !backReset; ++f) {
            c.sp.Frame(quiet.data(), &c.ref[c.pos], out.data());
            c.pos += kFrameSize;
            backReset = c.sp.aec.BackTapsReset();
        }
        EXPECT_TRUE(backReset);
        for (int band = 0; band < kShadowBands; ++band)
            EXPECT_EQ(0.0f, c.sp.aec.BackTap(band, 0).re);
    }
    // A microphone bin 20 dB above the band's speaker power does not adapt the background:
    // after the error of the last ordinary frame has been applied, the taps stand still.
    {
        Converged c(2 * kFrameSize, 300, false);
        const std::vector<float> loud = ShapedNoise(3 * kFrameSize, 300000.0f, 5);
        std::vector<float> out(kFrameSize);
        Complex after[3];
        for (int f = 0; f < 3; ++f) {
            c.sp.Frame(&loud[f * kFrameSize], &c.ref[c.pos], out.data());
            c.pos += kFrameSize;
            after[f] = c.sp.aec.BackTap(10, 3);
        }
        EXPECT_EQ(after[0].re, after[2].re);
        EXPECT_EQ(after[0].im, after[2].im);
    }
}

TEST(AdaptiveDelay, BestSectionBeyondTheSectionsInUseKeepsTheDelay)
{
    Converged c(11 * kFrameSize, 500);
    ASSERT_EQ(11, c.sp.delay.Delay());
    ASSERT_GE(c.sp.delay.BestSection(), 1);
    c.sp.delay.SetDelayRange(3); // one section in use
    EXPECT_EQ(1, c.sp.delay.Sections());
    const auto moved = Convolve(c.ref, EchoPath(1 * kFrameSize, 500, 10, 4));
    for (int f = 0; f < 100; ++f) {
        c.Run(1, [&](size_t i) { return moved[i]; });
        if (c.sp.delay.BestSection() >= c.sp.delay.Sections()) {
            ASSERT_FALSE(c.sp.delay.DelayUpdate());
            ASSERT_EQ(11, c.sp.delay.Delay());
        }
    }
}

TEST(EchoCanceller, TwoCancellersInOneProcessAreIndependent)
{
    // The same run alone and interleaved frame by frame with a second canceller on other
    // signals gives bit-identical output.
    const auto refA = ShapedNoise(200 * kFrameSize, 3000.0f, 1);
    const auto refB = ShapedNoise(200 * kFrameSize, 5000.0f, 2);
    const auto echoA = Convolve(refA, EchoPath(3 * kFrameSize, 400, 10, 1));
    const auto echoB = Convolve(refB, EchoPath(7 * kFrameSize, 400, 6, 2));
    std::vector<float> alone(refA.size()), mixed(refA.size()), other(kFrameSize);
    SendPath a1, a2, b;
    for (size_t f = 0; f < refA.size(); f += kFrameSize)
        a1.Frame(&echoA[f], &refA[f], &alone[f]);
    for (size_t f = 0; f < refA.size(); f += kFrameSize) {
        b.Frame(&echoB[f], &refB[f], other.data());
        a2.Frame(&echoA[f], &refA[f], &mixed[f]);
    }
    EXPECT_EQ(alone, mixed);
}

TEST(EchoCanceller, MeasureStepLeavesTheMicrophone)
{
    Converged c(3 * kFrameSize, 100, false);
    c.sp.cancel = false;
    c.sp.aec.SetCancelling(false);
    c.Run(50);
    for (int b = 2; b < kNumBins; ++b) {
        ASSERT_EQ(c.sp.micIn[b].re, c.sp.cancelled[b].re);
        ASSERT_EQ(c.sp.micIn[b].im, c.sp.cancelled[b].im);
    }
    for (int p = 0; p < kParts; ++p)
        EXPECT_EQ(c.sp.aec.MicPartEnergy(p), c.sp.aec.OutPartEnergy(p));
    EXPECT_GT(c.sp.aec.Erl(3), 0.05f); // the coupling is measured: 10 dB ERL
    EXPECT_LT(c.sp.aec.Erl(3), 0.3f);
}

TEST(TalkState, RescueHalfDuplexAndThresholdBounds)
{
    // Far-end single talk with residual echo: HalfDuplex forces the echo-only state in every
    // frame with residual echo; SAD_Thr never leaves 1..100.
    Converged c(3 * kFrameSize, 100, false);
    c.sp.aec.SetHalfDuplex(true);
    const auto nearVoice = Loop(LoadRaw("near.raw"), 400 * kFrameSize);
    const size_t start = c.pos;
    for (int f = 0; f < 300; ++f) {
        c.Run(1, [&](size_t i) { return c.echo[i] + nearVoice[i - start]; });
        if (c.sp.aec.ResEchoDetect()) {
            ASSERT_EQ(2, c.sp.aec.TalkState()) << f;
        }
        ASSERT_GE(c.sp.aec.SadThreshold(), 1.0f);
        ASSERT_LE(c.sp.aec.SadThreshold(), 100.0f);
    }
    // With the rescue flag set the state is 2 whatever the signals.
    SendPath sp;
    const auto ref = ShapedNoise(600 * kFrameSize, 3000.0f, 3);
    const auto e1 = Convolve(ref, EchoPath(2 * kFrameSize, 400, 10, 1));
    const auto e2 = Convolve(ref, EchoPath(2 * kFrameSize, 400, 4, 8));
    std::vector<float> out(kFrameSize), mic(kFrameSize);
    int rescued = 0;
    for (int f = 0; f < 600; ++f) {
        for (int i = 0; i < kFrameSize; ++i)
            mic[i] = (f < 300 ? e1 : e2)[f * kFrameSize + i] + nearVoice[(f * kFrameSize + i) % nearVoice.size()] * 0.1f;
        sp.Frame(mic.data(), &ref[f * kFrameSize], out.data());
        if (sp.aec.RescueFlag()) {
            ++rescued;
            ASSERT_EQ(2, sp.aec.TalkState()) << f;
        }
    }
    EXPECT_GT(rescued, 0);
}
