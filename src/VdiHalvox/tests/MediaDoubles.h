#pragma once
// Stand-ins for what the media object needs from the engine, and a way to run code on
// an engine-like message thread (the media object asserts that it runs on its thread).
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "AppUtils/Core/AppConfig.h"
#include "HalvoxControl/HvcClient.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "TestSupport/TempDir.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/ThreadRunnerFunc.h"

namespace VdiHalvoxTest {

// Sends nothing; counts the events it was given. Engine thread only.
struct NullClient : HalvoxControl::IHvcClient
{
    HalvoxControl::TranspState GetTranspState() const override { return {}; }
    void Disconnect() override {}
    void SendError(const HalvoxControl::Error&) override {}
    void SendClientInfo(const HalvoxControl::ClientInfo&) override {}
    void SendEvent(const HalvoxControl::ClientEvent&) override { ++events; }
    void SendAudioDeviceListUpdate(const HalvoxControl::AudioDeviceListUpdate&) override {}
    void SendPlatformDevLevelChaned(const HalvoxControl::DevVolume&) override {}
    void SendMicTracking(int) override {}
    int events = 0;
};

// A microphone that stays at 0 % and ignores every change.
struct NullLevel : Pjsua::IAudioLevelCtrl
{
    int QueryLevelScale() override { return 75; }
    void SetReserved1(int) override {}
    void SetReserved2(int) override {}
    int GetMicLevel() override { return 0; }
    void SetMicLevel(int) override {}
    void SetReserved3(int) override {}
    void CorrectMicGain(int, int) override {}
};

// What a media object is made with: a captured log, the stand-ins above and an empty
// "config.ini" (every option at its default) in a private folder.
struct MediaContext
{
    MediaContext()
    {
        const std::string path = dir / "config.ini";
        std::ofstream(path, std::ios::trunc) << "";
        AppUtils::AppConfigParams p;
        p.m_configName = Utils::Utf8ToUnicode(path);
        cfg.emplace(p);
    }
    // Records of that tag whose message begins with text.
    int Count(const std::string& tag, const std::string& text)
    {
        int n = 0;
        for (const auto& r : root.Records())
            n += r.tag == tag && Utils::UnicodeToUtf8(r.message).rfind(text, 0) == 0;
        return n;
    }

    TestSupport::TempDir dir;
    std::optional<AppUtils::AppConfig> cfg;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Halvox"};
    NullClient client;
    NullLevel level;
};

// Runs fn on a message thread named as the engine's and returns when it has ended.
inline void OnEngineThread(const std::function<void()>& fn)
{
    iCore::ThreadRunnerFuncProfile profile;
    profile.m_threadName = "Halvox";
    iCore::ThreadRunnerFunc runner(profile, [&](iCore::MsgThread&) { fn(); });
}

} // namespace VdiHalvoxTest
