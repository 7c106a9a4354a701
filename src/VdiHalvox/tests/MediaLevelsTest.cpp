// The media object's microphone tracking and gain-control switch, and what it does when
// the driver cannot be made, on the file audio backend.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "TestSupport/TempDir.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using VdiHalvox::PjMedia;

namespace {

using VdiHalvoxTest::OnEngineThread;

using Fixture = VdiHalvoxTest::MediaContext;

HalvoxControl::GlobalState State(bool muted, bool tracking)
{
    HalvoxControl::GlobalState s;
    s.m_muted = muted;
    s.m_micTrackiinkEnabled = tracking;
    return s;
}

TEST(MediaLevels, TrackingAndGainControlNeedTheDriver)
{
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    Fixture f;
    OnEngineThread([&] {
        PjMedia media(f.log, f.client, f.level);
        media.EnableMicTracking(true);
        media.SetAgcEnable(false);
        EXPECT_EQ(1, f.Count("Warning", "Can`t ctrl MicTracking. Driver not ready!"));
        EXPECT_EQ(1, f.Count("Warning", "Can`t ctrl SetAgcEnable. Driver not ready!"));
        EXPECT_FALSE(media.TrackerActive());

        media.SetSndDevice(L"", L"", *f.cfg, boost::none);
        ASSERT_TRUE(media.HasDriver());
        media.SetAgcEnable(false);  // before any stream
        EXPECT_FALSE(media.Driver()->Profile()->m_agcEnabled);
        media.SetAgcEnable(true);
        EXPECT_TRUE(media.Driver()->Profile()->m_agcEnabled);

        media.EnableMicTracking(true);
        media.EnableMicTracking(true);
        EXPECT_EQ(1, f.Count("Warning", "Can`t enable MicTracking. Already enabled."));
        EXPECT_TRUE(media.TrackerActive());
        EXPECT_TRUE(media.Driver()->Profile()->m_micTracking);
        EXPECT_EQ(1u, media.Driver()->Profile()->m_micLevelNotification->Count());

        // Tracking keeps the devices running with one silence player, so the mute finds
        // the bridge even without a call.
        EXPECT_EQ(1, f.Count("Info", "Start SilencePlayer"));
        media.ApplyState(State(true, false));
        EXPECT_EQ(0, f.Count("Warning", "Skipped ApplyState mute/unmute"));
        EXPECT_EQ(1, f.Count("Info", "Stop SilencePlayer"));
        EXPECT_FALSE(media.TrackerActive());
        EXPECT_FALSE(media.Driver()->Profile()->m_micTracking);
        EXPECT_EQ(0u, media.Driver()->Profile()->m_micLevelNotification->Count());
        media.ApplyState(State(false, true));
        EXPECT_TRUE(media.TrackerActive());
    });
}

// No device at all: the driver cannot be made. The media object stays, without a driver,
// and says so at every start.
TEST(MediaLevels, DriverThatCannotBeMadeLeavesNone)
{
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                          {"HALVOX_AUDIO_MIC_NAME", ""}, {"HALVOX_AUDIO_SPK_NAME", ""}});
    Fixture f;
    OnEngineThread([&] {
        PjMedia media(f.log, f.client, f.level);
        media.SetSndDevice(L"", L"", *f.cfg, boost::none);
        EXPECT_FALSE(media.HasDriver());
        EXPECT_EQ(1, f.Count("Error", "Can't open the audio devices: "));
        HalvoxControl::StreamStartData d;
        d.m_name = "call";
        media.StartStream(d);
        EXPECT_EQ(1, f.Count("Error", "Can't run stream call. No driver!"));
        media.EnableMicTracking(true);
        EXPECT_EQ(1, f.Count("Warning", "Can`t ctrl MicTracking. Driver not ready!"));
    });
}

} // namespace
