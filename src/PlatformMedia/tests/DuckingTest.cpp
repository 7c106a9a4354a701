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
    ASSERT_TRUE(server.SetDefault("sink", "micfeed"));
    {
        ObserverHandle h = vol.MuteOtherSounds(log.R(), L"Speakers");
        ASSERT_TRUE(h);
        EXPECT_EQ(PhoneStreams(server), 1);
        // On the default sink, whichever speaker was named.
        const std::string sinks = server.Pactl("list short sinks");
        const size_t micfeed = sinks.find("\tmicfeed\t");
        ASSERT_NE(micfeed, std::string::npos) << sinks;
        const size_t line = sinks.rfind('\n', micfeed);
        const std::string index = sinks.substr(line == std::string::npos ? 0 : line + 1,
                                               micfeed - (line == std::string::npos ? 0 : line + 1));
        std::string list = server.Pactl("list sink-inputs");
        EXPECT_NE(list.find("Sink: " + index + "\n"), std::string::npos) << list;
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

// The "Mute:" line of the one playing stream with the given role ("" while there is none).
std::string MuteOfRole(const PulseTest::PulseTestServer& server, const std::string& role)
{
    const std::string all = server.Pactl("list sink-inputs");
    const size_t at = all.find("media.role = \"" + role + "\"");
    if (at == std::string::npos) return "";
    const size_t start = all.rfind("Sink Input #", at);
    const size_t mute = all.find("Mute: ", start);
    if (start == std::string::npos || mute == std::string::npos || mute > at) return "";
    return all.substr(mute, all.find('\n', mute) - mute);
}

// What the stream is for: the server's role policy (module-role-cork, loaded by Debian's
// default configuration) silences a music player on the same speaker while the handle
// lives and gives its sound back afterwards. A ducking stream that the policy does not
// count (one started corked or muted) leaves the music playing.
TEST(DuckingTest, MusicOnTheSpeakerIsSilencedWhileTheHandleLives)
{
    PulseTest::PulseTestServer server;
    const int cork = server.LoadModule("module-role-cork trigger_roles=phone cork_roles=music");
    if (cork < 0 && PulseTest::PulseTestServer::PipeWire())
        GTEST_SKIP() << "PipeWire's pulse server has no module-role-cork: its role policy is the session manager's";
    ASSERT_GE(cork, 0);
    const std::string pid = PulseTest::Run(
        "pacat --playback --property=media.role=music --format=s16le --rate=8000 --channels=1 "
        "</dev/zero >/dev/null 2>&1 & echo $!");
    struct Kill { std::string pid; ~Kill() { PulseTest::Run("kill " + pid + " 2>/dev/null"); } } kill{pid};
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return MuteOfRole(server, "music") == "Mute: no"; }))
        << server.Pactl("list sink-inputs");

    PulseTest::CapturedLog log;
    AudioDeviceVolume vol;
    ObserverHandle h = vol.MuteOtherSounds(log.R(), L"Speakers");
    ASSERT_TRUE(h);
    EXPECT_TRUE(PulseTest::WaitUntil([&] { return MuteOfRole(server, "music") == "Mute: yes"; }))
        << server.Pactl("list sink-inputs");
    h.reset();
    EXPECT_TRUE(PulseTest::WaitUntil([&] { return MuteOfRole(server, "music") == "Mute: no"; }))
        << server.Pactl("list sink-inputs");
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
