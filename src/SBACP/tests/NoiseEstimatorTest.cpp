/*
 * Feeds synthetic noise of known level to the noise estimator and checks how its floors, one per
 * group of four bins, follow: they fall quickly, rise late and slowly, keep to the instance's
 * limits and do not rise while held. NoiseSource draws the frames from a fixed seed, so a run
 * repeats with the same input. The estimator carries its state from frame to frame, so the frame
 * counts and the order of the level steps are part of each test.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "SBACP/NoiseEstimator.h"

using namespace SBACP;

namespace {

// Ratio of a group's floor to the noise magnitude of its bins in the initial state: a magnitude of
// 119.37297 goes with a floor of about 151.
constexpr float kLevelScale = 1.2649021f;

// The two instances of the canceller.
C_NoiseEstimator Speaker() { return C_NoiseEstimator(100, 119.37297f, 1193.7297f, 119.37297f); }
// The arguments are the age limit in frames (200 for 2 s), the initial magnitude, the upper limit
// and the lower limit. The limits are magnitudes too and need kLevelScale before they can be
// compared with a floor.
C_NoiseEstimator Output() { return C_NoiseEstimator(200, 119.37297f, 377523.625f, 0.0f); }

// Noise frames: every bin's L1 magnitude uniform in [0.5, 1.5] x level.
struct NoiseSource
{
    std::mt19937 gen{1234};
    SubbandFrame Next(float level)
    {
        std::uniform_real_distribution<float> u(0.5f, 1.5f), s(0.0f, 1.0f);
        SubbandFrame f;
        for (auto& c : f) {
            // Splits m between the parts so that |re| + |im| is m whatever the share: m = 1000
            // with share 0.3 gives 300 and -700.
            const float m = level * u(gen), share = s(gen);
            c = {m * share, -m * (1 - share)};
        }
        return f;
    }
};

void Feed(C_NoiseEstimator& est, NoiseSource& src, float level, int frames)
{
    for (int i = 0; i < frames; ++i)
        est.Estimate(src.Next(level));
}

} // namespace

TEST(NoiseEstimator, StationaryNoiseAndStepDown)
{
    C_NoiseEstimator est = Output();
    NoiseSource src;
    const float level = 1000.0f; // per bin: a group of four sums to about 4000
    Feed(est, src, level, 400);
    // Group 0 is left out because its bins 0 and 1 are not measured.
    for (int g = 1; g < C_NoiseEstimator::kGroups; ++g) {
        EXPECT_GT(est.Floor(g), 0.5f * 4 * level) << g;
        EXPECT_LT(est.Floor(g), 1.05f * 4 * level) << g;
    }
    const float settled = est.Floor(10);
    Feed(est, src, level, 300);
    EXPECT_NEAR(est.Floor(10), settled, 0.15f * settled) << "stays settled";
    // Groups 36..39 were updated in the last frame (700 frames so far): their bins are
    // clipped to the floor and their powers follow from the magnitudes.
    for (int k = 144; k < kNumBins; ++k) {
        // 0.790575 is 1 / kLevelScale and turns the floor back into a bin magnitude. The loop
        // depends on the frame total: the groups take turns over ten frames, so a total of 703
        // would end on other groups.
        const float floorMag = est.Floor(k / 4) * 0.790575f;
        EXPECT_LE(est.NoiseMagnitude()[k], floorMag * 1.0001f);
        EXPECT_NEAR(est.NoisePower()[k],
                    est.NoiseMagnitude()[k] * est.NoiseMagnitude()[k] * 1.9993961f, 1e-3f * est.NoisePower()[k]);
    }

    // 20 dB down: every group's floor falls at its next update, within ten frames.
    float before[C_NoiseEstimator::kGroups];
    for (int g = 0; g < C_NoiseEstimator::kGroups; ++g)
        before[g] = est.Floor(g);
    Feed(est, src, level / 10, 10);
    for (int g = 0; g < C_NoiseEstimator::kGroups; ++g)
        EXPECT_LT(est.Floor(g), 0.6f * before[g]) << g;
    Feed(est, src, level / 10, 30);
    for (int g = 1; g < C_NoiseEstimator::kGroups; ++g)
        EXPECT_LT(est.Floor(g), 0.15f * before[g]) << g;
}

TEST(NoiseEstimator, StepUpRisesLateAndSlowly)
{
    struct Case { const char* what; C_NoiseEstimator est; float level; };
    Case cases[] = {{"speaker, age limit 1 s", Speaker(), 50.0f}, {"output, age limit 2 s", Output(), 1000.0f}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        NoiseSource src;
        Feed(c.est, src, c.level, 400);
        const float start = c.est.Floor(20);
        // Stays -1 if the floor does not rise at all, which fails the check for at least 40
        // frames.
        int firstRise = -1;
        float prev = start;
        for (int f = 0; f < 1500; ++f) {
            // Read before Estimate, because a rise made by that call is checked against the
            // minimum as it stood before. One step may close at most 11.76% of the gap to that
            // minimum or to the upper limit, whichever is lower: from 150 towards 1500 that is
            // about 159.
            const float minimum = c.est.Minimum(20);
            c.est.Estimate(src.Next(c.level * 10));
            const float now = c.est.Floor(20);
            if (now > prev) {
                if (firstRise < 0)
                    firstRise = f;
                const float m = std::min(c.est.UpperLimit() * kLevelScale, minimum);
                EXPECT_LE(now - prev, 0.1176f * (m - prev) + 1e-3f) << "frame " << f;
            }
            prev = now;
        }
        EXPECT_GE(firstRise, 40) << "needs 10 quiet frames and the age limit, or 40 quiet frames";
        EXPECT_GT(prev, std::min(3 * start, c.est.UpperLimit() * kLevelScale * 0.9f));
    }
}

TEST(NoiseEstimator, HoldLetsFloorsFallButNotRise)
{
    C_NoiseEstimator est = Output();
    NoiseSource src;
    Feed(est, src, 1000.0f, 400);
    const float start = est.Floor(5);
    est.SetHold(true);
    Feed(est, src, 10000.0f, 1000);
    EXPECT_LE(est.Floor(5), start);
    for (int g = 0; g < C_NoiseEstimator::kGroups; ++g)
        EXPECT_EQ(0, est.Age(g)) << g;
    Feed(est, src, 100.0f, 20);
    EXPECT_LT(est.Floor(5), 0.2f * start);
    est.SetHold(false);
    Feed(est, src, 10000.0f, 1500);
    EXPECT_GT(est.Floor(5), start);
}

TEST(NoiseEstimator, LimitsOfBothInstances)
{
    C_NoiseEstimator speaker = Speaker(), output = Output();
    NoiseSource src;
    const float lo = 119.37297f * kLevelScale, hi = 1193.7297f * kLevelScale;
    // The order matters: silence and a low level come first, then a level far above the speaker's
    // upper limit, and the final silence brings the speaker down to its lower limit for the check
    // after the loops.
    for (float level : {0.0f, 1.0f, 1e6f, 0.0f}) {
        for (int f = 0; f < 2000; ++f) {
            const SubbandFrame frame = src.Next(level);
            speaker.Estimate(frame);
            output.Estimate(frame);
            for (int g = 0; g < C_NoiseEstimator::kGroups; ++g) {
                ASSERT_GE(speaker.Floor(g), lo * 0.9999f) << g;
                ASSERT_LE(speaker.Floor(g), hi * 1.0001f) << g;
                ASSERT_GE(output.Floor(g), 0.0f) << g;
            }
        }
    }
    EXPECT_NEAR(speaker.Floor(7), lo, lo * 1e-4f) << "silence ends on the lower limit";

    // Reset brings back the initial state.
    speaker.Reset();
    for (int g = 0; g < C_NoiseEstimator::kGroups; ++g) {
        EXPECT_FLOAT_EQ(119.37297f * kLevelScale, speaker.Floor(g));
        EXPECT_EQ(0, speaker.QuietCount(g));
    }
    for (int k = 0; k < kNumBins; ++k) {
        EXPECT_FLOAT_EQ(119.37297f, speaker.NoiseMagnitude()[k]);
        EXPECT_FLOAT_EQ(119.37297f * 119.37297f, speaker.NoisePower()[k]);
    }
}

TEST(NoiseEstimator, BinsZeroAndOneAreNeverMeasured)
{
    C_NoiseEstimator a = Output(), b = Output();
    // Both sources start from the same seed, and bins 0 and 1 are overwritten only after Next has
    // drawn its numbers. The frames therefore differ in these two bins alone, and the results can
    // be compared for exact equality.
    NoiseSource srcA, srcB;
    for (int f = 0; f < 300; ++f) {
        SubbandFrame fa = srcA.Next(500.0f), fb = srcB.Next(500.0f);
        fa[0] = {1e7f, 1e7f};
        fa[1] = {-1e7f, 1e7f};
        a.Estimate(fa);
        b.Estimate(fb);
    }
    EXPECT_EQ(a.Floor(0), b.Floor(0));
    EXPECT_EQ(a.NoiseMagnitude()[0], b.NoiseMagnitude()[0]);
    EXPECT_EQ(a.NoiseMagnitude()[1], b.NoiseMagnitude()[1]);
    EXPECT_EQ(a.NoisePower()[1], b.NoisePower()[1]);
    // Their magnitudes are only clipped to the floor (initial level or lower).
    EXPECT_LE(a.NoiseMagnitude()[0], 119.37297f);
}
