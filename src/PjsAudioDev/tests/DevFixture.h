#pragma once
// Shared set-up of the factory tests: an endpoint on the backend named by the
// environment, a captured log, the profile, a level control and a DriverInit.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "PjsAudioDev/PjsAudioDev.h"
#include "Utils/Core/StringUtils.h"
#include "KtLogV2/tests/LogLines.h"

namespace PjsAudioDevTest {

struct LevelCtrl : Pjsua::IAudioLevelCtrl
{
    int QueryLevelScale() override { return 75; }
    void SetReserved1(int) override {}
    void SetReserved2(int) override {}
    int GetMicLevel() override { return 0; }
    // Both frame directions may call it; tests read the calls once the streams stopped.
    void SetMicLevel(int p) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        setCalls.push_back(p);
    }
    void SetReserved3(int) override {}
    void CorrectMicGain(int, int) override {}
    std::mutex mutex;
    std::vector<int> setCalls;
};

struct DevEnv
{
    explicit DevEnv(std::initializer_list<std::pair<const char*, const char*>> vars, unsigned rate = 48000,
                    int stopWaitMs = 30000)
        : env(vars)
    {
        endpoint = std::make_unique<PjTest::Endpoint>();
        profile = boost::make_shared<PjsAudioDev::PjDrvCtrlProfile>(
            PjsAudioDev::PjDrvCtrlProfileImpl(320, 5, false, true, true, rate, [this] { ++micIssues; }));
        PjsAudioDev::PjDrvCtrlProfile::Ptr p(profile);
        p->SetNoCalls([] { return false; });
        p->m_streamStopWaitMs = stopWaitMs;
        root.Clear();
    }
    ~DevEnv() { endpoint.reset(); }

    PjsAudioDev::DriverInit Init(int in, int out)
    {
        return PjsAudioDev::DriverInit{log, levelRef, ctx, boost::none, in, out, profile, true};
    }

    // The echo canceller kind of the profile: AEC3, or the sub-band one.
    void UseWebRtcAec(bool on) { PjsAudioDev::PjDrvCtrlProfile::Ptr(profile)->m_useWebRtcAec = on; }
    // The profile as "AecAudioDelayMaxMs" would build it.
    void AecDelayMaxMs(int ms)
    {
        PjsAudioDev::PjDrvCtrlProfile::Ptr p(profile);
        const PjsAudioDev::PjDrvCtrlProfileImpl fresh(ms, 5, false, true, p->m_useWebRtcAec, p->m_preferredSampleRate, {});
        p->m_aecEnabled = fresh.m_aecEnabled;
        p->m_aecDelayMaxMs = fresh.m_aecDelayMaxMs;
    }

    // Messages of records whose text contains part.
    std::vector<std::string> Find(const std::string& part) const { return KtLogV2::TestSupport::Find(root, part); }

    PjTest::EnvGuard env;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Engine"};
    LevelCtrl level;
    Utils::WeakRefHost host;
    Utils::WeakRef<Pjsua::IAudioLevelCtrl*> levelRef = host.Create<Pjsua::IAudioLevelCtrl*>(&level);
    Utils::ThreadContext ctx{[](const boost::function<void()>& fn, int) { fn(); }, true};
    std::unique_ptr<PjTest::Endpoint> endpoint;
    PjsAudioDev::PjDrvCtrlProfilePtr profile;
    std::atomic<int> micIssues{0};
};

inline pjmedia_aud_dev_info DevInfo(int idx)
{
    pjmedia_aud_dev_info info{};
    EXPECT_EQ(pjmedia_aud_dev_get_info(idx, &info), PJ_SUCCESS);
    return info;
}

// A sound port's parameters on both of the driver's devices, as the engine opens
// them (rate 0: the playback device's own).
inline pjmedia_snd_port_param BothDevicesParam(const PjsAudioDev::DriverInformation& info, unsigned spf,
                                               unsigned rate = 0)
{
    pjmedia_snd_port_param prm;
    pjmedia_snd_port_param_default(&prm);
    EXPECT_EQ(pjmedia_aud_dev_default_param(info.m_playbackDevIndex, &prm.base), PJ_SUCCESS);
    prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    prm.base.rec_id = info.m_captureDevIndex;
    prm.base.play_id = info.m_playbackDevIndex;
    if (rate) prm.base.clock_rate = rate;
    prm.base.samples_per_frame = spf;
    return prm;
}

} // namespace PjsAudioDevTest
