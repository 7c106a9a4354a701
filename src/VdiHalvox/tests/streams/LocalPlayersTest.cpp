// The media object's local players on the file audio backend: the silence player's
// switch, and the requests that build no player.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/Core/AppConfig.h"
#include "ESS/Exception.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "TestSupport/TempDir.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"
#include "KtLogV2/tests/LogLines.h"

using VdiHalvox::PjMedia;

namespace {

// The media object with a driver on the file backend, on an engine thread.
struct Media : VdiHalvoxTest::MediaContext
{
    PjTest::EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}};

    void Run(const std::function<void(PjMedia&)>& fn, bool withDriver = true)
    {
        VdiHalvoxTest::OnEngineThread([&] {
            PjMedia media(log, client, level);
            if (withDriver) media.SetSndDevice(L"", L"", *cfg, boost::none);
            fn(media);
        });
    }

    int Count(const std::string& text) { return int(KtLogV2::TestSupport::Find(root, text).size()); }
};

} // namespace

TEST(LocalPlayers, SilencePlayerOnAndOff)
{
    Media m;
    m.Run([&](PjMedia& media) {
        media.EnableSilencePlayer(true);
        EXPECT_EQ(m.Count("Info|R.Halvox.PjMedia|Start SilencePlayer"), 1);
        EXPECT_EQ(m.Count("AddStream 'Silence'"), 1);
        EXPECT_NE(media.FindStream("Silence"), nullptr);
        media.EnableSilencePlayer(false);
        EXPECT_EQ(media.StreamCount(), 0u);
        // Off while it does not run: the two lines, nothing removed, no error.
        media.EnableSilencePlayer(false);
        EXPECT_EQ(m.Count("Info|R.Halvox.PjMedia|Stop SilencePlayer"), 2);
        EXPECT_EQ(m.Count("RemoveStream 'Silence'"), 2);
        EXPECT_EQ(media.StreamCount(), 0u);
    });
}

TEST(LocalPlayers, RequestsThatBuildNoPlayer)
{
    {
        Media m;
        m.Run([&](PjMedia& media) {
            HalvoxControl::DtmfPlayer req;
            req.m_name = "p";
            req.m_dtmf = "1#x";
            media.CreateDtmfPlayer(req);  // reported like a stream that could not be built
            EXPECT_EQ(m.Count("Error|R.Halvox.PjMedia|Stream 'p' create error: "), 1);
            EXPECT_EQ(media.StreamCount(), 0u);

            // Over the digit limit: refused before any tone table or queue is built.
            req.m_dtmf = std::string(100'000, '1');
            media.CreateDtmfPlayer(req);
            EXPECT_EQ(m.Count("Stream 'p' create error: 100000 DTMF digits, more than 4096"), 1);
            EXPECT_EQ(media.StreamCount(), 0u);

            req.m_dtmf = std::string(PjMedia::c_dtmfPlayerMaxDigits, '1');
            media.CreateDtmfPlayer(req);
            EXPECT_EQ(media.StreamCount(), 1u);
            media.RemoveStream("p", false);

            req.m_dtmf = "1";
            media.CreateDtmfPlayer(req);
            EXPECT_EQ(media.StreamCount(), 1u);
            EXPECT_THROW(media.CreateDtmfPlayer(req), ESS::Exception);  // the name is in use
            media.RemoveStream("p", false);
        });
        EXPECT_EQ(m.client.events, 0);
    }
    Media noDriver;
    noDriver.Run([&](PjMedia& media) {
        media.StartTestSpkPlayer(noDriver.dir.Path() / "TestSpk.mp3");
        EXPECT_EQ(noDriver.Count("Warning|R.Halvox.PjMedia|Can`t ctrl TestSpkDev. Driver not ready!"), 1);
        EXPECT_EQ(media.StreamCount(), 0u);
    }, false);
}
