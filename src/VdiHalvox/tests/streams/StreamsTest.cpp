// The media object's stream table on the file audio backend, with real UDP ports: what
// a start does without a driver and when the sound device refuses to open.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UdpReceiver.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using VdiHalvox::PjMedia;

namespace {

using VdiHalvoxTest::MediaContext;
using VdiHalvoxTest::OnEngineThread;

HalvoxControl::StreamStartData Start(const std::string& name, int remotePort)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio " + std::to_string(remotePort) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\n";
    HalvoxControl::StreamStartData d;
    d.m_name = name;
    d.m_localSdp = sdp;
    d.m_remoteSdp = sdp;
    return d;
}

} // namespace

TEST(Streams, StartWithoutDriverIsRefusedAndNotKept)
{
    MediaContext m;
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.StartStream(Start("call", 9));
        EXPECT_EQ(m.Count("Error", "Can't run stream call. No driver!"), 1);
        EXPECT_EQ(media.StreamCount(), 0u);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_TRUE(media.StartedStreams().empty());
        // A microphone without a speaker gives no driver either.
        media.SetSndDevice(L"File microphone", L"", *m.cfg, boost::none);
        EXPECT_FALSE(media.HasDriver());
        EXPECT_EQ(m.Count("Error", "Only mic mode not supported!"), 1);
    });
}

TEST(Streams, SoundDeviceThatCannotOpenFailsTheStartAndIsTriedAgain)
{
    MediaContext m;
    // The speaker file's folder does not exist yet: the device refuses to open.
    const std::string spk = m.dir / "later/speaker.wav";
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                          {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}});
    TestSupport::UdpReceiver peer;
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.SetSndDevice(L"", L"", *m.cfg, boost::none);
        ASSERT_TRUE(media.HasDriver());
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(m.Count("Error", "Stream 'call' create error: "), 1);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_EQ(media.StreamCount(), 0u);

        boost::filesystem::create_directory(m.dir.Path() / "later");
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(m.Count("Info", "AddStream 'call'"), 1);
        EXPECT_TRUE(media.HasBridge());
        ASSERT_EQ(media.StreamCount(), 1u);
        EXPECT_TRUE(peer.Next().has_value());  // RTP flows
        media.RemoveStream("call", false);
        EXPECT_EQ(media.StreamCount(), 0u);
    });
}
