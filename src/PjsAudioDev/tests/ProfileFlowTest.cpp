/*
 * Checks the values an audio driver profile derives from its echo canceller and gain control
 * settings, and the counters that follow the frames of the playback and capture directions. The
 * profile tests build an object, install its call-state callback and read the derived values. The
 * flow tests start a direction, count frames by hand and compare the summary text, using a fake
 * tick source wherever a period is printed exactly. A logger that compares both directions is
 * driven step by step with its own injected clock. Contracts such as starting a direction twice
 * are checked by death tests.
 */
#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDev/PjDrvCtrlProfile.h"
#include "PjsAudioDev/StreamFlowStat.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TimerTicks.h"

using PjsAudioDev::PjDrvCtrlProfileImpl;

namespace {

// Installs the call-state callback, which must be set exactly once before NoCalls is asked. The
// lambda holds noCalls by value, so it stays valid after Make returns.
PjDrvCtrlProfileImpl Make(int aec, int agc, unsigned rate = 16000, bool noCalls = false)
{
    PjDrvCtrlProfileImpl p(aec, agc, false, true, true, rate, {});
    p.SetNoCalls([noCalls] { return noCalls; });
    return p;
}

unsigned g_ticks = 0;
unsigned Ticks() { return g_ticks; }

// Each test that uses it begins at tick 1000, and the fake source is removed even when an
// assertion leaves the test early. Time then moves only when a test changes g_ticks.
struct TickGuard
{
    TickGuard() { Utils::SetTickSourceForTest(&Ticks); g_ticks = 1000; }
    ~TickGuard() { Utils::SetTickSourceForTest(nullptr); }
};

} // namespace

// The delay is the canceller's limit in samples, so 320 ms at 16000 Hz gives 320 * 16 = 5120. A
// limit of 0 or less switches the feature off but leaves its stored value at 320 ms or 5 percent.
// The gain floor needs the canceller, the gain control and a call all at once; without a call both
// results are 0 while the enabled flags stay set.
TEST(ProfileTest, DerivedValuesAndLimits)
{
    struct Case { int aec, agc; unsigned rate; bool noCalls; bool aecOn; int aecMs; bool agcOn; int agcPerc; int delay; int floor; };
    const Case cases[] = {
        {320, 5, 16000, false, true, 320, true, 5, 5120, 5},
        {0, 5, 16000, false, false, 320, true, 5, 0, 0},       // AEC limit off: no floor even with AGC
        {-4, 10, 48000, false, false, 320, true, 10, 0, 0},
        {200, 0, 48000, false, true, 200, false, 5, 9600, 0},  // AGC off
        {200, -3, 32000, false, true, 200, false, 5, 6400, 0},
        {200, 100, 32000, false, true, 200, true, 100, 6400, 100},
        {200, 50, 32000, true, true, 200, true, 50, 0, 0},     // no call: both 0
    };
    for (const Case& c : cases)
    {
        PjDrvCtrlProfileImpl p = Make(c.aec, c.agc, c.rate, c.noCalls);
        SCOPED_TRACE(testing::Message() << c.aec << "/" << c.agc << "/" << c.rate);
        EXPECT_EQ(p.m_aecEnabled, c.aecOn);
        EXPECT_EQ(p.m_aecDelayMaxMs, c.aecMs);
        EXPECT_EQ(p.m_agcEnabled, c.agcOn);
        EXPECT_EQ(p.m_agcMinLevelPerc, c.agcPerc);
        EXPECT_EQ(p.AecDelaySamples(), c.delay);
        EXPECT_EQ(p.EffectiveAgcFloor(), c.floor);
        EXPECT_EQ(p.m_streamStopWaitMs, 0);
        EXPECT_FALSE(p.m_micTracking);
    }
}

TEST(ProfileTest, MoveLeavesSourceWithoutNotificationAndOptionParsesByExactName)
{
    PjDrvCtrlProfileImpl a = Make(320, 5);
    PjDrvCtrlProfileImpl b(std::move(a));
    // The moved-from object is read on purpose: the notification must belong to one profile only.
    EXPECT_FALSE(a.m_micLevelNotification);
    EXPECT_TRUE(b.m_micLevelNotification);

    PjsAudioDev::AecConfigOption opt;
    EXPECT_EQ(opt.ToString(), "SBACP");
    EXPECT_TRUE(opt.FromString("WebRTC", false));
    EXPECT_EQ(opt.CastToInt(), 1);
    EXPECT_FALSE(opt.FromString("webrtc", false));
}

TEST(ProfileDeathTest, BrokenContracts)
{
    EXPECT_DEATH(Make(320, 101), "agcMinLevelPerc <= 100");
    EXPECT_DEATH(Make(320, 5, 44100), "IsValidClockRate");
    // Built directly because Make would already have installed the callback whose absence is
    // tested here.
    PjDrvCtrlProfileImpl p(320, 5, false, true, true, 16000, {});
    EXPECT_DEATH(p.NoCalls(), "m_noCalls");
    p.SetNoCalls([] { return false; });
    EXPECT_DEATH(p.SetNoCalls([] { return false; }), "fn && !m_noCalls");
    PjsAudioDev::AecConfigOption opt;
    EXPECT_DEATH(opt.SetValueIndex(2), "IsValidIndex");
}

TEST(FlowStatTest, SummaryAfterStartShowsNoStream)
{
    TickGuard ticks;
    PjsAudioDev::StreamFlowStatImpl s(160, 3);
    s.Start();
    // With a period of 0 there is no rate to work out, so the average is left out of the text.
    EXPECT_EQ(s.ToString(), L"PeriodMs 0; FrameCount 0; no stream!! ");
}

TEST(FlowStatTest, CaptureOnlyExampleAndOtherSideCounting)
{
    TickGuard ticks;
    PjsAudioDev::StreamFlowStats stats(160, 3);
    stats.Capture().Start();
    for (int i = 0; i < 100; ++i) PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Capture(), stats.Playback());
    g_ticks += 1000;
    // 100 frames of 160 samples in 1000 ms make 16 kHz. With no playback frame in between, the
    // delta equals the frame number, so frames 3 to 100 reach the limit of 3, which makes 98 of
    // 100.
    EXPECT_EQ(stats.Capture().ToString(),
              L"PeriodMs 1000; FrameCount 100; Avg kHz 16; Delta over 3 -- count 98 (98%); max delta value 100 "
              L"frames at #100 frame");
    EXPECT_EQ(stats.Playback().FrameCount(), 0);

    // A frame of a stopped direction is not counted, but still counts as the other side.
    stats.Playback().Start();
    EXPECT_EQ(PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Capture(), stats.Playback()), 101);
    // Reads 1 and not 101: the 100 capture frames counted before playback was started do not show
    // up here.
    EXPECT_EQ(stats.Playback().OtherSideFrames(), 1);
    EXPECT_NE(stats.Capture().Stop().find(L"; FrameCount 101; Avg kHz "), std::wstring::npos);
    EXPECT_EQ(PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Capture(), stats.Playback()), 0);
    EXPECT_EQ(stats.Playback().OtherSideFrames(), 2);
    EXPECT_EQ(PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Playback(), stats.Capture()), 1);
    // A frame of the direction's own sets its count of the other side back to 0.
    EXPECT_EQ(stats.Playback().OtherSideFrames(), 0);
    EXPECT_EQ(stats.ToString().substr(0, 20), L"Playback statistic: ");
    EXPECT_NE(stats.ToString().find(L"\nCapture statistic: PeriodMs"), std::wstring::npos);
}

TEST(FlowStatDeathTest, StartTwiceOrStopUnstarted)
{
    PjsAudioDev::StreamFlowStatImpl s(160, 3);
    // The death test runs Stop in a child process, so s is still unstarted when Start is called
    // below.
    EXPECT_DEATH(s.Stop(), "m_started.Get\\(\\)");
    s.Start();
    EXPECT_DEATH(s.Start(), "!m_started.Get\\(\\)");
}

// The inner scopes matter: each logger writes its min-max line when it ends, before the records
// are read. The logger with period 0 writes only that line, hence the leading 0-0.
TEST(FlowStatTest, DiffLoggerPeriodAndFinalLine)
{
    KtLogV2::TestSupport::CapturingRoot root;
    PjsAudioDev::StreamFlowStats stats(160, 3);
    stats.Playback().Start();
    stats.Capture().Start();
    // The loggers read this by reference, so it must outlive them. Steps at 5, 1005 and 2005 write
    // a line, and the one at 1004 is 1 short of the period. The last difference is 3 playback
    // frames minus 6 capture frames, or -3.
    std::int64_t now = 5;
    {
        PjsAudioDev::StreamDiffLogger off(stats, root.R(), 0, [&] { return now; });
        off.Step();
    }
    {
        PjsAudioDev::StreamDiffLogger on(stats, root.R(), 1000, [&] { return now; });
        on.Step();  // at once: diff 0
        for (int i = 0; i < 3; ++i) PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Playback(), stats.Capture());
        now += 999;
        on.Step();  // not due yet
        now += 1;
        on.Step();  // diff 3
        for (int i = 0; i < 6; ++i) PjsAudioDev::StreamFlowStatImpl::CountFlowFrame(stats.Capture(), stats.Playback());
        now += 1000;
        on.Step();  // diff -3
    }
    std::vector<std::string> msgs;
    for (const auto& r : root.Records())
        if (r.message.rfind(L"Streams diff", 0) == 0) msgs.push_back(Utils::UnicodeToUtf8(r.message));
    const std::vector<std::string> expected = {
        "Streams diff (playback-capture) min-max: = 0-0.", "Streams diff (playback-capture) = 0.",
        "Streams diff (playback-capture) = 3.",            "Streams diff (playback-capture) = -3.",
        "Streams diff (playback-capture) min-max: = -3-3."};
    EXPECT_EQ(msgs, expected);
}
