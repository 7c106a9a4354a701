#pragma once
// Stand-ins for what the media object needs from the engine, and a way to run code on
// an engine-like message thread (the media object asserts that it runs on its thread).
#include <functional>

#include "HalvoxControl/HvcClient.h"
#include "Pjsua/IAudioLevelCtrl.h"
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

// Runs fn on a message thread named as the engine's and returns when it has ended.
inline void OnEngineThread(const std::function<void()>& fn)
{
    iCore::ThreadRunnerFuncProfile profile;
    profile.m_threadName = "Halvox";
    iCore::ThreadRunnerFunc runner(profile, [&](iCore::MsgThread&) { fn(); });
}

} // namespace VdiHalvoxTest
