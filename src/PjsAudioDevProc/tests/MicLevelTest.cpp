/*
 * Checks MicLevel from outside: numbered frames go in through FrameStep, and the effects are read
 * from a fake profile, a list of requested gain corrections and the captured log. Tests change the
 * profile between frames to see when a new setting takes effect. Frame numbers go on from call to
 * call, because settings are read at every tenth one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/MicLevel.h"

using namespace PjsAudioDev;

namespace {


struct FakeProfile : IMicLevelProfile
{
    int floor = 0;
    bool tracking = false;
    std::vector<int> published;
    int AgcFloor() override { return floor; }
    bool MicTracking() override { return tracking; }
    void PublishLevel(int p) override { if (tracking) published.push_back(p); }
};

struct MicFixture
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "stream-1"};
    FakeProfile profile;
    std::vector<std::pair<int, int>> corrections;
    bool throwNext = false;

    // The callback keeps a pointer to this fixture, so the fixture must outlive the MicLevel; the
    // cases declare it first.
    MicLevel::GainCorrection Correct()
    {
        return [this](int delta, int floor) {
            // Recorded before the throw, so a failed correction is counted as well.
            corrections.push_back({delta, floor});
            if (throwNext) { throwNext = false; throw std::runtime_error("device gone"); }
        };
    }

    int Count(const std::string& text)
    {
        int n = 0;
        for (auto& l : root.Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
};

// Loud, voice-like frames: the gain control keeps asking for large decreases.
std::vector<short> Loud(unsigned k)
{
    std::vector<short> f(160);
    double amp = 32000 * (0.7 + 0.3 * std::cos(2 * std::numbers::pi * k / 25.0));
    for (unsigned i = 0; i < 160; ++i) f[i] = short(amp * std::sin(2 * std::numbers::pi * 1000 * (k * 160 + i) / 16000.0));
    return f;
}

void Feed(MicLevel& m, unsigned from, unsigned to, std::vector<short> (*make)(unsigned))
{
    for (unsigned count = from; count <= to; ++count) {
        auto f = make(count);
        KtDsp::RawFrame<short> v(f.data(), unsigned(f.size()));
        m.FrameStep(count, v);
    }
}

TEST(MicLevel, FloorZeroDisablesGainControl)
{
    MicFixture fx;
    MicLevel m(fx.log, 16000, fx.profile, fx.Correct());
    EXPECT_EQ(fx.Count("AGC is disabled"), 1);
    EXPECT_FALSE(m.AgcActive());
    Feed(m, 1, 300, Loud);
    EXPECT_TRUE(fx.corrections.empty());
}

TEST(MicLevel, LoudVoiceLowersTheLevelWithTheFloor)
{
    MicFixture fx;
    fx.profile.floor = 30;
    MicLevel m(fx.log, 16000, fx.profile, fx.Correct());
    EXPECT_EQ(fx.Count("AGC is enabled, min level (%) = 30"), 1);
    EXPECT_TRUE(m.AgcActive());
    Feed(m, 1, 100, Loud);
    ASSERT_FALSE(fx.corrections.empty());
    // Each large decrease must arrive as -5, with the profile's floor passed along.
    for (auto& c : fx.corrections) EXPECT_EQ(c, std::make_pair(-5, 30));
}

TEST(MicLevel, ThrowingCorrectionSwitchesGainControlOffForGood)
{
    MicFixture fx;
    fx.profile.floor = 30;
    fx.throwNext = true;
    MicLevel m(fx.log, 16000, fx.profile, fx.Correct());
    Feed(m, 1, 300, Loud);
    // The throw clears its own flag, so a second correction would succeed and be recorded; a size
    // of 1 shows none was tried.
    EXPECT_EQ(fx.corrections.size(), 1u);
    EXPECT_EQ(fx.Count("Can`t set mic level device gone. AGC switched off."), 1);
}

TEST(MicLevel, ProfileSwitchActsAtTheNextTenthFrame)
{
    MicFixture fx;
    fx.profile.floor = 30;
    MicLevel m(fx.log, 16000, fx.profile, fx.Correct());
    Feed(m, 1, 41, Loud);
    fx.profile.floor = 0;
    // The floor drops to 0 after frame 41, yet frames 42 to 49 still run with the old one; frame
    // 50 picks up the change.
    Feed(m, 42, 49, Loud);
    EXPECT_TRUE(m.AgcActive());
    Feed(m, 50, 50, Loud);
    EXPECT_FALSE(m.AgcActive());
    auto before = fx.corrections.size();
    Feed(m, 51, 300, Loud);
    EXPECT_EQ(fx.corrections.size(), before);
}

std::vector<short> Half(unsigned) { return std::vector<short>(160, 16384); }

TEST(MicLevel, TrackingSeriesFromTheTenthFrame)
{
    MicFixture fx;
    fx.profile.tracking = true;
    MicLevel m(fx.log, 16000, fx.profile, fx.Correct());
    Feed(m, 1, 9, Half);
    EXPECT_TRUE(fx.profile.published.empty()); // tracking is read every tenth frame
    // Frames 10 to 59 give ten values, one per five frames. The floor is 0 here, so tracking works
    // without the gain control.
    Feed(m, 10, 59, Half);
    EXPECT_EQ(fx.profile.published, (std::vector<int>{0, 0, 22, 34, 41, 45, 47, 48, 49, 49}));

    fx.profile.tracking = false; // off, then on again: the series starts over
    // Frame 60 has to pass with tracking off for MicLevel to notice the change. Frame 70 then
    // switches it on again, giving three values by frame 84.
    Feed(m, 60, 69, Half);
    fx.profile.tracking = true;
    fx.profile.published.clear();
    Feed(m, 70, 84, Half);
    EXPECT_EQ(fx.profile.published, (std::vector<int>{0, 0, 22}));
}

} // namespace
