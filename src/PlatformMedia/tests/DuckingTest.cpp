#include <gtest/gtest.h>

#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMediaTestSupport.h"
#include "PulseTestServer.h"

using namespace PlatformMedia;

namespace {

int PhoneStreams(const PulseTest::PulseTestServer& server)
{
    std::string all = server.Pactl("list sink-inputs");
    int n = 0;
    for (size_t at = all.find("media.role = \"phone\""); at != std::string::npos;
         at = all.find("media.role = \"phone\"", at + 1))
        ++n;
    return n;
}

TEST(DuckingTest, ASilentPhoneStreamLivesExactlyAsLongAsTheHandle)
{
    PulseTest::PulseTestServer server;
    PulseTest::CapturedLog log;
    AudioDeviceVolume vol;
    server.Pactl("set-default-sink micfeed");
    {
        ObserverHandle h = vol.MuteOtherSounds(log.R(), L"Speakers");
        ASSERT_TRUE(h);
        EXPECT_EQ(PhoneStreams(server), 1);
        // On the default sink, whichever speaker was named.
        std::string list = server.Pactl("list sink-inputs");
        EXPECT_NE(list.find("Sink: 1\n"), std::string::npos) << list;
        EXPECT_EQ(log.sink->Count("MuteOtherSoundsWin started"), 1);
        // A second handle is a second stream; both go with their handles.
        ObserverHandle h2 = vol.MuteOtherSounds(log.R(), L"MicFeed");
        ASSERT_TRUE(h2);
        EXPECT_EQ(PhoneStreams(server), 2);
        h2.reset();
        EXPECT_EQ(PhoneStreams(server), 1);
    }
    EXPECT_EQ(PhoneStreams(server), 0);
    EXPECT_EQ(log.sink->Count("MuteOtherSoundsWin finished"), 2);

    // Our ducking stream is no stream of ours for the volume: the kept value is read.
    ObserverHandle h = vol.MuteOtherSounds(log.R(), L"Speakers");
    EXPECT_TRUE(vol.SetVolume(adtSpeakers, L"MicFeed", 0.3f));
    EXPECT_NE(server.Pactl("list sink-inputs").find("100%"), std::string::npos);
}

TEST(DuckingTest, AnUnknownSpeakerGivesAnEmptyHandleAndAnErrorLine)
{
    PulseTest::PulseTestServer server;
    PulseTest::CapturedLog log;
    AudioDeviceVolume vol;
    EXPECT_FALSE(vol.MuteOtherSounds(log.R(), L"Headset"));
    EXPECT_EQ(log.sink->Count("CreateMuteOtherSounds( 'Headset' failed, error: AudioDeviceError"), 1);
    EXPECT_EQ(PhoneStreams(server), 0);
}

} // namespace
