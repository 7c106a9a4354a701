/*
 * Checks the dual-tone and speech detectors on signals that are synthesised, passed through the
 * analysis bank and then judged frame by frame. The detectors keep state between frames, so a
 * result is read only after a run of frames. Bins are 50 Hz apart, which gives the expected tone
 * positions.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/Detectors.h"
#include "SBACP/SubbandFilterBank.h"
#include "SBACP/TestGen.h"

using namespace SBACP;

namespace {

// Runs a generator through an analysis bank and the dual-tone detector.
C_DualToneDetector DualToneOf(void (*set)(C_TestGen&), int frames, int* firstSet = nullptr)
{
    C_TestGen gen;
    set(gen);
    C_SubbandAnalysis bank;
    C_DualToneDetector det;
    SubbandFrame x;
    float s[kFrameSize];
    for (int f = 0; f < frames; ++f) {
        gen.Generate(s);
        bank.Process(x, s);
        det.Detect(x);
        // Only a negative value is replaced, so the caller must preset -1 and gets the first frame
        // in which the flag was set.
        if (firstSet && *firstSet < 0 && det.DualTone())
            *firstSet = f;
    }
    return det;
}

} // namespace

TEST(DualToneDetector, TonePairsAndFlatSpectra)
{
    struct Case { const char* what; void (*set)(C_TestGen&); bool tone; int f1, f2; };
    // Expected positions are bins: 697 / 50 = 13.94 gives 14 and 1209 / 50 = 24.18 gives 24. The
    // second case passes 1500 Hz first but expects bin 20 before bin 30.
    const Case cases[] = {
        {"DTMF 697 + 1209 Hz", [](C_TestGen& g) { g.SetDualTone(-10, -10, 697, 1209, 1000, 0); }, true, 14, 24},
        {"1000 + 1500 Hz, levels apart", [](C_TestGen& g) { g.SetDualTone(-20, -10, 1500, 1000, 1000, 0); }, true, 20, 30},
        {"single tone 1000 Hz", [](C_TestGen& g) { g.SetTone(-10, 1000, 1000, 0); }, true, 20, 0},
        {"white noise", [](C_TestGen& g) { g.SetWhite(-10, 1000, 0); }, false, 0, 0},
        {"pink noise", [](C_TestGen& g) { g.SetPink(-10, 1000, 0); }, false, 0, 0},
        {"silence", [](C_TestGen& g) { g.Stop(); }, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int first = -1;
        const auto det = DualToneOf(c.set, 40, &first);
        EXPECT_EQ(c.tone, det.DualTone());
        EXPECT_EQ(c.f1, det.Freq1());
        EXPECT_EQ(c.f2, det.Freq2());
        if (!c.tone) {
            EXPECT_EQ(-1, first) << "never set";
        }
    }
}

TEST(SpeechDetector, PitchOfAVoicedSignalAndTheEndsOfTheLagRange)
{
    // A voiced sound: a pulse train of the given period through a formant-like resonance,
    // its excess power per bin taken from the analysis bank.
    auto run = [](int period, int frames, bool gate, C_SpeechDetector& det) {
        // Bank, resonance and pulse count start afresh in each run, while the detector comes from
        // the caller and carries its state into the ungated run.
        C_SubbandAnalysis bank;
        SubbandFrame x;
        std::vector<float> s(kFrameSize);
        float y1 = 0, y2 = 0;
        long n = 0;
        for (int f = 0; f < frames; ++f) {
            for (auto& v : s) {
                const float pulse = (n++ % period) == 0 ? 20000.0f : 0.0f;
                // A two-pole resonance near 1180 Hz with pole radius 0.894, so it rings but
                // decays.
                const float y = pulse + 1.6f * y1 - 0.8f * y2;
                y2 = y1;
                y1 = y;
                v = y * 0.1f;
            }
            bank.Process(x, s.data());
            float p[kNumBins];
            for (int b = 0; b < kNumBins; ++b)
                p[b] = x[b].re * x[b].re + x[b].im * x[b].im;
            det.Detect(p, gate);
        }
    };
    for (int period : {80, 100, 128, 160}) {
        SCOPED_TRACE(period);
        C_SpeechDetector det;
        run(period, 12, true, det);
        EXPECT_NEAR(period, det.PitchPeriod(), 1.5);
        EXPECT_TRUE(det.SpeechDetect());
        // Without the gate the flag runs out after nine frames.
        run(period, 10, false, det);
        EXPECT_FALSE(det.SpeechDetect());
    }
    // A period of 40 samples is 400 Hz, too short a lag to be reported: pitch 0 and no speech even
    // with the gate open.
    for (int period : {40}) {
        SCOPED_TRACE(period);
        C_SpeechDetector det;
        run(period, 12, true, det);
        EXPECT_EQ(0.0f, det.PitchPeriod());
        EXPECT_FALSE(det.SpeechDetect());
    }
}
