/*
 * Checks the gain control, its two frame-power measures and the level tracker against synthetic
 * input. The step cases send 10 ms frames through Feed, which collects the frames where a step was
 * asked for, and compare these with what silence, a quiet tone or a loud tone must give. Frame
 * numbers run on between Feed calls, since the control keeps its state. Fatal checks are tested as
 * process exits with code 3.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/Agc.h"
#include "PjsAudioDevProc/LevelTracking.h"
#include "TestSupport/FatalAssertion.h"

using namespace PjsAudioDev;
using namespace PjsAudioDev::Agc;

namespace {


// The log is built on the root, so root is declared first and destroyed last.
struct Fixture
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "stream-1"};
};

// A tone whose level rises and falls every 250 ms, as a voice does.
std::vector<short> Tone(unsigned n, double amp, unsigned rate, unsigned frameIndex)
{
    std::vector<short> f(n);
    // The factor swings between 1.0 and about 0.4 over 25 frames: an amplitude of 300 falls to
    // about 120 and rises again.
    amp *= 0.7 + 0.3 * std::cos(2 * std::numbers::pi * frameIndex / 25.0);
    // The sine runs on the absolute sample index, so its phase continues across frame borders
    // without a jump.
    for (unsigned i = 0; i < n; ++i)
        f[i] = short(amp * std::sin(2 * std::numbers::pi * 1000 * double(frameIndex * n + i) / rate));
    return f;
}

// Feeds `frames` frames made by `make` and returns every non-zero step with its frame index.
template<class F>
std::vector<std::pair<int, int>> Feed(AutomaticGainControl& agc, unsigned n, int from, int frames, F make)
{
    std::vector<std::pair<int, int>> steps;
    for (int k = from; k < from + frames; ++k) {
        auto f = make(k);
        auto copy = f;
        int s = agc.Process(f.data(), int(n));
        EXPECT_EQ(f, copy); // the gain control never rewrites the frame
        if (s != NoStep) steps.push_back({k, s});
    }
    return steps;
}

TEST(Agc, DefaultFramePowerWithoutConfigIsClassic)
{
    Fixture fx;
    AutomaticGainControl agc(fx.log, 16000);
    EXPECT_TRUE(agc.UsesClassicPower());
    std::string lines;
    for (auto& l : fx.root.Lines()) lines += l + "\n";
    EXPECT_NE(lines.find("Failed to read app config..."), std::string::npos) << lines;
    EXPECT_NE(lines.find("Run CLASSIC agc."), std::string::npos) << lines;
}

// The parameter picks the power measure: true for Classic, false for DCRemoval.
class AgcPowers : public testing::TestWithParam<bool> {};

std::unique_ptr<IFramePower> Power(bool classic)
{
    if (classic) return std::make_unique<Classic>();
    return std::make_unique<DCRemoval>();
}

TEST_P(AgcPowers, SilenceNeverSteps)
{
    Fixture fx;
    AutomaticGainControl agc(fx.log, 16000, Power(GetParam()));
    auto steps = Feed(agc, 160, 0, 3000, [](int) { return std::vector<short>(160, 0); });
    EXPECT_TRUE(steps.empty());
}

// A quiet talker after silence gets one large increase, then no more until a pause of
// 40 frames; a loud talker gets large decreases as long as it stays loud.
TEST_P(AgcPowers, QuietSpeechRaisesOnceLoudSpeechLowers)
{
    Fixture fx;
    const unsigned rate = 16000, n = 160;
    AutomaticGainControl agc(fx.log, rate, Power(GetParam()));
    auto silence = [](int) { return std::vector<short>(160, 0); };
    EXPECT_TRUE(Feed(agc, n, 0, 100, silence).empty());

    auto quiet = Feed(agc, n, 100, 300, [&](int k) { return Tone(n, 300, rate, k); });
    // The 300 frames hold twelve swings of 25 frames; their dips are shorter than the 40-frame
    // pause, so no second increase may come.
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].second, LargeIncrease);

    auto loud = Feed(agc, n, 400, 40, [&](int k) { return Tone(n, 32000, rate, k); });
    ASSERT_FALSE(loud.empty());
    for (auto& s : loud) EXPECT_EQ(s.second, LargeDecrease) << "frame " << s.first;
}

INSTANTIATE_TEST_SUITE_P(ClassicAndDcRemoval, AgcPowers, testing::Bool());

TEST(Agc, FramePowers)
{
    std::vector<short> f = {100, -100, 100, -100};
    EXPECT_FLOAT_EQ(Classic().Power(f.data(), 4, false), 10000.0f);
    // DC removal: a constant input fades to zero power; write-back replaces samples.
    DCRemoval dc;
    std::vector<short> c(160, 1000);
    // This first call only settles the filter. Its state carries over, so the second call measures
    // the faded power.
    dc.Power(c.data(), 160, false);
    EXPECT_LT(dc.Power(c.data(), 160, false), 1.0f);
    std::vector<short> w = {1000, 1000};
    dc.Power(w.data(), 2, true);
    EXPECT_EQ(w[0], 0); // y has decayed below 1 and truncates toward zero
}

TEST(AgcDeathTest, FrameOfWrongSizeIsFatal)
{
    Fixture fx;
    AutomaticGainControl agc(fx.log, 16000);
    // One sample short of the 160 that make 10 ms at 16000 Hz. The check ends the process, so
    // EXPECT_EXIT runs the call in a child.
    std::vector<short> f(159);
    EXPECT_EXIT(agc.Process(f.data(), 159), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("nSamples == m_frameSize", "Agc.cpp", "Process"));
}

TEST(LevelTracking, ConstantHalfScaleSeries)
{
    Fixture fx;
    LevelTracking t(fx.log);
    std::vector<short> f(160, 16384);
    KtDsp::RawFrame<short> v(f.data(), 160);
    std::vector<int> got;
    for (unsigned count = 1; count <= 60; ++count)
        if (auto p = t.Step(count, v)) got.push_back(*p);
    // One value per five frames gives twelve for 60. 16384 is half of 32768, and the series climbs
    // towards 50, resting at 49.
    EXPECT_EQ(got, (std::vector<int>{0, 0, 22, 34, 41, 45, 47, 48, 49, 49, 49, 49}));

    t.Reset(); // tracking switched on again starts from zero
    got.clear();
    for (unsigned count = 1; count <= 15; ++count)
        if (auto p = t.Step(count, v)) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<int>{0, 0, 22}));
}

TEST(LevelTracking, FrameValueAndTimeText)
{
    // The expected value is the largest magnitude in the frame. -32768 gives 32768, which a 16-bit
    // short can't hold, hence the int.
    struct { std::vector<short> f; int value; } cases[] = {
        {{0, 5, -20000, 100}, 20000}, {{-32768, 32767}, 32768}, {{0, 0}, 0}, {{1}, 1}};
    for (auto& c : cases) {
        KtDsp::RawFrame<short> v(c.f.data(), unsigned(c.f.size()));
        EXPECT_EQ(LevelTracking::ValueFromFrame(v), c.value);
    }
    // The time is (count + 1) * 20 ms, so 49 gives 1000 ms. Seconds run past 59 without a minutes
    // field: 5999 gives 120.000.
    EXPECT_EQ(LevelTracking::TimeText(49), "01.000");
    EXPECT_EQ(LevelTracking::TimeText(0), "00.020");
    EXPECT_EQ(LevelTracking::TimeText(5999), "120.000");
}

TEST(LevelTrackingDeathTest, InvalidFrameIsFatal)
{
    EXPECT_EXIT(LevelTracking::ValueFromFrame(KtDsp::RawFrame<short>()), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("frame.IsValid()", "LevelTracking.cpp", "ValueFromFrame"));
}

} // namespace
