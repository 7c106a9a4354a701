#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "SendPathHarness.h"

using namespace SbacpTest;

namespace {

struct Run
{
    std::vector<float> mic, echo, out;
    std::vector<int> delay;
    std::vector<bool> rescue, taps0AfterMove, talkState2;
    std::vector<int> talkState;
};

// Feeds the harness with reference ref and microphone echo + near (+ a low noise floor).
Run Feed(SendPath& sp, const std::vector<float>& ref, const std::vector<float>& echo,
         const std::vector<float>& near = {})
{
    Run r;
    const size_t n = ref.size() / kFrameSize * kFrameSize;
    r.mic.resize(n);
    r.echo = echo;
    r.out.resize(n);
    const auto noise = ShapedNoise(n, 3.0f, 77);
    for (size_t i = 0; i < n; ++i)
        r.mic[i] = echo[i] + (near.empty() ? 0.0f : near[i]) + noise[i];
    for (size_t f = 0; f < n; f += kFrameSize) {
        sp.Frame(&r.mic[f], &ref[f], &r.out[f]);
        r.delay.push_back(sp.delay.Delay());
        r.rescue.push_back(sp.aec.RescueFlag());
        r.talkState.push_back(sp.aec.TalkState());
        if (sp.delay.DelayChange()) {
            bool zero = true;
            for (int b = 2; b < kNumBins; ++b)
                for (int t = 0; t < kMainTaps; ++t)
                    zero = zero && sp.aec.Tap(b, t).re == 0.0f && sp.aec.Tap(b, t).im == 0.0f;
            r.taps0AfterMove.push_back(zero);
        }
    }
    return r;
}

// Echo return loss enhancement over frames [f0, f1): microphone power over output power,
// the output taken 480 samples later (the bank's delay).
double ErleDb(const Run& r, int f0, int f1)
{
    const size_t a = size_t(f0) * kFrameSize, b = size_t(f1) * kFrameSize;
    const double in = Power(r.mic, a, b);
    const double out = Power(r.out, a + kBankDelay, std::min(b + kBankDelay, r.out.size()));
    return 10 * std::log10(in / std::max(out, 1e-9));
}

} // namespace

// Far-end speech and shaped noise through echo paths of several echo return losses: after
// convergence the linear ERLE stays above the floor (a broken canceller stays near 0 dB),
// the bulk delay of 6 frames is found, and no output bin is ever louder than its input.
TEST(SendPath, ConvergesOnFarEndSingleTalk)
{
    const auto far = LoadRaw("far.raw");
    ASSERT_EQ(32000u, far.size());
    struct Case { const char* what; std::vector<float> ref; float erl; };
    const Case cases[] = {
        {"speech, ERL 6 dB", Loop(far, 900 * kFrameSize), 6.0f},
        {"speech, ERL 12 dB", Loop(far, 900 * kFrameSize), 12.0f},
        {"speech, ERL 20 dB", Loop(far, 900 * kFrameSize), 20.0f},
        {"shaped noise, ERL 10 dB", ShapedNoise(900 * kFrameSize, 3000.0f, 3), 10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendPath sp;
        const auto echo = Convolve(c.ref, EchoPath(6 * kFrameSize + 37, 600, c.erl, 5));
        const auto r = Feed(sp, c.ref, echo);
        const double erle = ErleDb(r, 500, 890);
        std::printf("%s: ERLE %.1f dB\n", c.what, erle);
        EXPECT_GT(erle, 18.0);
        EXPECT_EQ(6, r.delay.back());
        EXPECT_FALSE(sp.louderBin);
        ASSERT_FALSE(r.taps0AfterMove.empty());
        for (bool zero : r.taps0AfterMove)
            EXPECT_TRUE(zero) << "the main taps are cleared in the frame of a delay move";
    }
}

// An echo-path change raises the rescue flag, and the canceller recovers faster with the
// rescue detector than without it.
TEST(SendPath, EchoPathChangeIsRescued)
{
    const auto ref = Loop(LoadRaw("far.raw"), 900 * kFrameSize);
    const auto echo1 = Convolve(ref, EchoPath(6 * kFrameSize + 37, 600, 10, 5));
    const auto echo2 = Convolve(ref, EchoPath(6 * kFrameSize + 37, 600, 10, 9));
    std::vector<float> echo(ref.size());
    for (size_t i = 0; i < echo.size(); ++i)
        echo[i] = i < 500 * kFrameSize ? echo1[i] : echo2[i];
    double recovered[2];
    for (bool rescue : {true, false}) {
        SendPath sp;
        sp.rescue = rescue;
        const auto r = Feed(sp, ref, echo);
        recovered[rescue] = ErleDb(r, 520, 700);
        const long raised = std::count(r.rescue.begin() + 500, r.rescue.begin() + 600, true);
        if (rescue) {
            EXPECT_GT(raised, 0) << "rescue flag after the change";
        } else {
            EXPECT_EQ(0, std::count(r.rescue.begin(), r.rescue.end(), true));
        }
    }
    std::printf("ERLE after the change: %.1f dB with rescue, %.1f dB without\n", recovered[1], recovered[0]);
    EXPECT_GT(recovered[1], recovered[0] + 2.0);
}

// Near-end speech during echo: the filter stays converged, the rescue flag stays down and
// the talk state follows: echo only, double talk, near-end only.
TEST(SendPath, DoubleTalkKeepsTheFilterAndTheTalkStateFollows)
{
    const auto far = LoadRaw("far.raw");
    const auto nearVoice = LoadRaw("near.raw");
    const size_t n = 1100 * kFrameSize;
    auto ref = Loop(far, n);
    for (size_t i = 900 * kFrameSize; i < n; ++i)
        ref[i] = 0.0f; // far end silent: near-end single talk
    std::vector<float> nearSig(n, 0.0f);
    for (size_t i = 600 * kFrameSize; i < n; ++i)
        if (i < 800 * kFrameSize || i >= 900 * kFrameSize)
            nearSig[i] = nearVoice[(i - 600 * kFrameSize) % nearVoice.size()];
    const auto echo = Convolve(ref, EchoPath(4 * kFrameSize, 600, 10, 5));
    SendPath sp;
    const auto r = Feed(sp, ref, echo, nearSig);

    const double before = ErleDb(r, 450, 600);
    const double after = ErleDb(r, 800, 900);
    std::printf("ERLE before double talk %.1f dB, after %.1f dB\n", before, after);
    EXPECT_GT(after, 15.0);
    EXPECT_GT(after, before - 6.0);
    EXPECT_EQ(0, std::count(r.rescue.begin() + 600, r.rescue.begin() + 800, true));

    auto share = [&](int from, int to, int state) {
        return double(std::count(r.talkState.begin() + from, r.talkState.begin() + to, state)) / (to - from);
    };
    EXPECT_GT(share(450, 600, 2), 0.8) << "far-end only: echo only";
    EXPECT_GT(share(620, 800, 3), 0.8) << "double talk";
    EXPECT_GT(share(950, 1100, 1), 0.8) << "near-end only";
}
