// The proxy driver on the file backend: which devices it asks the factory for, and the
// profile it shares with it.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "VdiHalvox/PjSndPort.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using namespace PjTest;

namespace {

using LevelCtrl = VdiHalvoxTest::NullLevel;

using Vars = std::initializer_list<std::pair<const char*, const char*>>;

// An empty "config.ini": every option at its default.
struct Config
{
    Config()
    {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp ? tmp : "/tmp") + "/proxydriver_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(path, std::ios::trunc) << "";
        AppUtils::AppConfigParams p;
        p.m_configName = std::wstring(path.begin(), path.end());
        cfg.emplace(p);
    }
    ~Config() { std::remove(path.c_str()); }
    std::string path;
    std::optional<AppUtils::AppConfig> cfg;
};

int NotFoundLines(KtLogV2::TestSupport::CapturingRoot& root)
{
    int n = 0;
    for (const auto& l : root.Lines())
        if (l.rfind("Error|", 0) == 0 && l.find("Device '' not found. Use PJMEDIA default.") != std::string::npos) ++n;
    return n;
}

} // namespace

TEST(ProxyDriver, DevicesAndProfile)
{
    struct Case { const char* micName; bool hasMic; int notFound; };
    // nullptr leaves the default "File microphone"; "" removes the capture device.
    const Case cases[] = {{nullptr, true, 2}, {"", false, 1}};
    for (const Case& c : cases)
    {
        std::optional<EnvGuard> env;
        if (c.micName)
            env.emplace(Vars{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                         {"HALVOX_AUDIO_MIC_NAME", c.micName}});
        else
            env.emplace(Vars{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
        Endpoint ep;
        Config config;
        KtLogV2::TestSupport::CapturingRoot root;
        KtLogV2::Log log{root.R(), "Eng"};
        LevelCtrl level;
        Utils::ThreadContext ctx{[](const boost::function<void()>& fn, int) { fn(); }, true};
        auto drv = VdiHalvox::CreateProxyDriver(log, *config.cfg, boost::none, ctx, level, L"", L"");
        EXPECT_EQ(drv->HasMic(), c.hasMic);
        const PjsAudioDev::DriverInformation info = drv->Info();
        // Without a microphone the factory is asked for no capture device (-3) and shows
        // its placeholder; otherwise it wraps the file microphone.
        pjmedia_aud_dev_info cap;
        ASSERT_EQ(pjmedia_aud_dev_get_info(info.m_captureDevIndex, &cap), PJ_SUCCESS);
        EXPECT_EQ(std::string(cap.name), c.hasMic ? "File microphone@file" : "DummyDev@DummyDrv");
        EXPECT_GE(info.m_playbackDevIndex, 0);
        // Both empty names fall back to the defaults, each with its line; without a
        // microphone the capture name is not looked at.
        EXPECT_EQ(NotFoundLines(root), c.notFound);
        {
            auto p = drv->Profile();
            EXPECT_FALSE(p->NoCalls());
            EXPECT_EQ(p->m_streamStopWaitMs, 30000);
            auto again = drv->Profile();  // recursive: the same thread may lock again
        }
        drv.reset();
    }
}
