// The media object's stream table on the file audio backend, with real UDP ports: what
// a start does without a driver and when the sound device refuses to open.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UdpReceiver.h"
#include "Utils/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using VdiHalvox::PjMedia;

namespace {

using VdiHalvoxTest::NullClient;
using VdiHalvoxTest::NullLevel;
using VdiHalvoxTest::OnEngineThread;

// An empty "config.ini": every option at its default.
struct Config
{
    explicit Config(const TestSupport::TempDir& dir)
    {
        const std::string path = dir / "config.ini";
        std::ofstream(path, std::ios::trunc) << "";
        AppUtils::AppConfigParams p;
        p.m_configName = Utils::Utf8ToUnicode(path);
        cfg.emplace(p);
    }
    std::optional<AppUtils::AppConfig> cfg;
};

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

// Records of that tag whose message begins with text.
int Count(KtLogV2::TestSupport::CapturingRoot& root, const std::string& tag, const std::string& text)
{
    int n = 0;
    for (const auto& r : root.Records()) n += r.tag == tag && Utils::UnicodeToUtf8(r.message).rfind(text, 0) == 0;
    return n;
}

} // namespace

TEST(Streams, StartWithoutDriverIsRefusedAndNotKept)
{
    TestSupport::TempDir dir;
    Config config(dir);
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Halvox"};
    NullClient client;
    NullLevel level;
    OnEngineThread([&] {
        PjMedia media(log, client, level);
        media.StartStream(Start("call", 9));
        EXPECT_EQ(Count(root, "Error", "Can't run stream call. No driver!"), 1);
        EXPECT_EQ(media.StreamCount(), 0u);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_TRUE(media.StartedStreams().empty());
        // A microphone without a speaker gives no driver either.
        media.SetSndDevice(L"File microphone", L"", *config.cfg, boost::none);
        EXPECT_FALSE(media.HasDriver());
        EXPECT_EQ(Count(root, "Error", "Only mic mode not supported!"), 1);
    });
}

TEST(Streams, SoundDeviceThatCannotOpenFailsTheStartAndIsTriedAgain)
{
    TestSupport::TempDir dir;
    // The speaker file's folder does not exist yet: the device refuses to open.
    const std::string spk = dir / "later/speaker.wav";
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                          {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}});
    Config config(dir);
    TestSupport::UdpReceiver peer;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Halvox"};
    NullClient client;
    NullLevel level;
    OnEngineThread([&] {
        PjMedia media(log, client, level);
        media.SetSndDevice(L"", L"", *config.cfg, boost::none);
        ASSERT_TRUE(media.HasDriver());
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(Count(root, "Error", "Stream 'call' create error: "), 1);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_EQ(media.StreamCount(), 0u);

        boost::filesystem::create_directory(dir.Path() / "later");
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(Count(root, "Info", "AddStream 'call'"), 1);
        EXPECT_TRUE(media.HasBridge());
        ASSERT_EQ(media.StreamCount(), 1u);
        EXPECT_TRUE(peer.Next().has_value());  // RTP flows
        media.RemoveStream("call", false);
        EXPECT_EQ(media.StreamCount(), 0u);
    });
}
