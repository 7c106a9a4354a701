/*
 * Renders the signal generator in frames of 160 samples and judges it from the samples alone:
 * level by RMS, pitch by zero crossings, silence by exact zeros. The helpers call Generate
 * repeatedly on one generator, so its cadence and signal position run on from frame to frame. The
 * order of Set and Generate calls within a test is therefore part of what is tested.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/TestGen.h"

using namespace SBACP;

namespace {

// Continues from the generator's present state: a second call returns the frames after those of
// the first, not the same ones again.
std::vector<float> Frames(C_TestGen& gen, int frames)
{
    std::vector<float> out(static_cast<size_t>(frames) * 160);
    for (int f = 0; f < frames; ++f)
        gen.Generate(out.data() + f * 160);
    return out;
}

double Rms(const std::vector<float>& x)
{
    double s = 0;
    for (float v : x)
        s += double(v) * v;
    return std::sqrt(s / x.size());
}

// Frequency of a steady sinusoid from its upward zero crossings.
double ZeroCrossingFreq(const std::vector<float>& x)
{
    int first = -1, last = -1, count = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (first < 0)
                first = int(i);
            last = int(i);
            ++count;
        }
    // The crossings counted enclose count - 1 whole periods. Crossings at samples 16, 32 and 48
    // give 16000 * 2 / 32 = 1000 Hz; with fewer than two there is no period to measure and the
    // result is 0.
    return count > 1 ? 16000.0 * (count - 1) / (last - first) : 0.0;
}

bool FrameIsZero(const std::vector<float>& x, int frame)
{
    for (int i = 0; i < 160; ++i)
        if (x[frame * 160 + i] != 0.0f)
            return false;
    return true;
}

} // namespace

TEST(TestGen, LevelAndFrequencyOfEachKind)
{
    struct Case {
        const char* what;
        void (*set)(C_TestGen&);
        double rmsDb;     // 20 log10(rms / 32768)
        double freq;      // 0: not a tone
    };
    // Levels set the peak of a sine, whose RMS lies 3.01 dB lower, so a -6 dB tone measures -9.01
    // dB. Two tones of -10 dB measure -13.01 dB each, and their powers add up to -10 dB.
    const Case cases[] = {
        {"tone -6 dB 1000 Hz", [](C_TestGen& g) { g.SetTone(-6, 1000, 1000, 0); }, -6 - 3.01, 1000},
        {"dual tone -10/-10 dB", [](C_TestGen& g) { g.SetDualTone(-10, -10, 697, 1209, 1000, 0); }, -10, 0},
        {"white 0 dB about a full-scale sine", [](C_TestGen& g) { g.SetWhite(0, 1000, 0); }, -3.01, 0},
        {"white -20 dB", [](C_TestGen& g) { g.SetWhite(-20, 1000, 0); }, -23.01, 0},
        {"sweep -12 dB", [](C_TestGen& g) { g.SetSweep(-12, 200, 4000, 1, false, 1000, 0); }, -15.01, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        C_TestGen gen;
        c.set(gen);
        // 50 frames are half a second, inside the 1000 ms on time, so no cadence gap lowers the
        // RMS.
        const auto x = Frames(gen, 50);
        EXPECT_NEAR(20 * std::log10(Rms(x) / 32768), c.rmsDb, 0.3);
        if (c.freq > 0) {
            EXPECT_NEAR(ZeroCrossingFreq(x), c.freq, 2.0);
        }
    }

    // +6 dB is clamped to 0 dB and 9000 Hz to 8000 Hz; -130 dB to -120 dB.
    C_TestGen gen, ref;
    gen.SetTone(6, 9000, 1000, 0);
    ref.SetTone(0, 8000, 1000, 0);
    EXPECT_EQ(Frames(ref, 3), Frames(gen, 3));
    // Both generators have produced three frames by now, so any state that SetTone leaves in place
    // is the same in both and the outputs can be compared sample by sample.
    gen.SetTone(-130, 1000, 1000, 0);
    ref.SetTone(-120, 1000, 1000, 0);
    EXPECT_EQ(Frames(ref, 3), Frames(gen, 3));

    // Pink noise: falls with frequency (more energy in low bands than white of the same
    // generator), and has a finite, non-silent level.
    gen.SetPink(-20, 1000, 0);
    const auto p = Frames(gen, 100);
    // The energy of the first differences over the signal's energy is about 2 * (1 - r), with r
    // the correlation of neighbouring samples. White noise has r near 0; a ratio below 1 needs r
    // above 0.5, a signal dominated by low frequencies.
    double lowDiff = 0, total = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        lowDiff += double(p[i] - p[i - 1]) * (p[i] - p[i - 1]);
        total += double(p[i]) * p[i];
    }
    EXPECT_GT(Rms(p), 100.0);
    EXPECT_LT(lowDiff / total, 1.0) << "a white signal gives about 2";
}

TEST(TestGen, CadenceFromMilliseconds)
{
    C_TestGen gen;
    // With 10 ms frames, 20 ms on and 980 ms off make a cycle of 100 frames whose first two sound.
    gen.SetTone(-6, 1000, 20, 980);
    EXPECT_EQ(2, gen.OnFrames());
    EXPECT_EQ(98, gen.OffFrames());
    const auto x = Frames(gen, 200);
    for (int f = 0; f < 200; ++f) {
        const bool on = f % 100 < 2;
        EXPECT_EQ(!on, FrameIsZero(x, f)) << f;
    }

    // Off frames 0: continuous; on frames never below 1.
    gen.SetTone(-6, 1000, 2, 0);
    EXPECT_EQ(1, gen.OnFrames());
    EXPECT_EQ(0, gen.OffFrames());
    // Times round to the nearest frame with halves going up: 14 ms gives 1, 4 ms gives 0 and 15 ms
    // gives 2.
    gen.SetTone(-6, 1000, 14, 4);
    EXPECT_EQ(1, gen.OnFrames());
    EXPECT_EQ(0, gen.OffFrames());
    gen.SetTone(-6, 1000, 15, 15);
    EXPECT_EQ(2, gen.OnFrames());
    EXPECT_EQ(2, gen.OffFrames());
}

TEST(TestGen, CadenceStateCarriesOverAndOffAtEntryIsSilent)
{
    C_TestGen gen;
    gen.SetWhite(-10, 10, 30); // 1 on, 3 off
    std::vector<float> f(160);
    gen.Generate(f.data()); // on at entry; turns off
    EXPECT_FALSE(gen.IsOn());
    gen.Generate(f.data());
    gen.Generate(f.data());
    // The next call turns the state on, but it was off at entry: all zeros.
    gen.Generate(f.data());
    EXPECT_TRUE(gen.IsOn());
    EXPECT_TRUE(FrameIsZero(f, 0));

    // A new signal keeps the cadence state left by the previous one.
    gen.SetTone(-10, 500, 10, 30);
    // The state was on at entry, so this frame sounds and uses up the new signal's single on
    // frame.
    gen.Generate(f.data());
    EXPECT_FALSE(FrameIsZero(f, 0));
    EXPECT_FALSE(gen.IsOn());
    gen.SetTone(-10, 500, 1000, 0);
    gen.Generate(f.data());
    EXPECT_TRUE(FrameIsZero(f, 0)) << "still off at entry";

    // After Stop the cadence reads as on, so the silence comes from the missing signal kind and
    // not from an off phase.
    gen.Stop();
    EXPECT_EQ(C_TestGen::KindNone, gen.GetKind());
    EXPECT_TRUE(gen.IsOn());
    gen.Generate(f.data());
    EXPECT_TRUE(FrameIsZero(f, 0));
}

TEST(TestGen, PulsePeriodRounding)
{
    for (auto [ms, frames] : {std::pair{25, 3}, std::pair{20, 2}, std::pair{24, 2}, std::pair{0, 1},
                              std::pair{1000, 100}}) {
        SCOPED_TRACE(ms);
        C_TestGen gen;
        gen.SetPulse(-6, ms);
        EXPECT_EQ(frames, gen.PulsePeriod());
    }
    C_TestGen gen;
    gen.SetPulse(-6, 25);
    const float amp = 32768.0f * std::pow(10.0f, -6.0f / 20.0f);
    const auto x = Frames(gen, 12);
    for (int f = 0; f < 12; ++f) {
        const int frameNo = f + 1;
        // The first pulse comes after a full period, not at the start. With a period of 3, frames
        // 3 and 9 carry +amp, frames 6 and 12 carry -amp, in their first sample only.
        const float want = frameNo % 6 == 3 ? amp : frameNo % 6 == 0 ? -amp : 0.0f;
        EXPECT_FLOAT_EQ(want, x[f * 160]) << frameNo;
        for (int i = 1; i < 160; ++i)
            ASSERT_EQ(0.0f, x[f * 160 + i]);
    }
}

TEST(TestGen, LogSweepRestartsAfterItsLength)
{
    C_TestGen gen;
    gen.SetSweep(-6, 100, 8000, 1, true, 1000, 0);
    // Frequency per frame from zero crossings; it rises to the top, then starts again low.
    std::vector<double> freq;
    for (int f = 0; f < 130; ++f) {
        const auto x = Frames(gen, 1);
        int crossings = 0;
        // Crossings in both directions are counted, two per cycle, and a second has 100 frames, so
        // 20 crossings mean 1000 Hz. The resolution is thus 50 Hz per crossing.
        for (int i = 1; i < 160; ++i)
            crossings += (x[i - 1] < 0) != (x[i] < 0);
        freq.push_back(crossings * 50.0);
    }
    int restart = -1;
    // A fall of more than 2000 Hz in one frame is far beyond the counting error of a rising sweep,
    // so it marks the jump from the top back to the start.
    for (int f = 1; f < 130; ++f)
        if (freq[f] < freq[f - 1] - 2000) {
            restart = f;
            break;
        }
    EXPECT_GE(restart, 95);
    EXPECT_LE(restart, 105);
    EXPECT_LT(freq[restart], 400.0);
    EXPECT_LT(freq[1], 400.0);
    // The geometric middle of 100 and 8000 Hz is about 894 Hz; a linear sweep would be near 4050
    // Hz here and fail the upper bound.
    EXPECT_GT(freq[50], 800.0);   // logarithmic: about 900 Hz half-way
    EXPECT_LT(freq[50], 1300.0);
}
