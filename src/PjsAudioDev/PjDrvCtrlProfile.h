#pragma once
// The driver control profile: how captured and played audio is processed, shared by the
// engine thread and the audio device layer behind one recursive mutex
// (PjDrvCtrlProfile = Utils::Mutexed<PjDrvCtrlProfileImpl, Platform::MutexRecursive>).
#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "KtMeta/KtMetaEnum.h"
#include "Platform/MutexRecursive.h"
#include "Utils/Core/Mutexed.h"
#include "Utils/Core/Notification.h"

namespace PjsAudioDev {

// The configured echo canceller kind ("SBACP", "WebRTC"); parsed by exact name.
class AecConfigOption : public KtMeta::SmartEnumT<AecConfigOption>
{
public:
    enum Value : int32_t { SBACP = 0, WebRTC = 1 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

using MicLevelNotification = Utils::Notification<int, Utils::details::NotificationStrategyThreadUnsafe>;

// Every field is read and written only under the profile's mutex. Fixed for the life of
// the profile except m_agcEnabled and m_micTracking (engine thread).
struct PjDrvCtrlProfileImpl
{
    // aecDelayMaxMs <= 0: AEC delay limit off (320 ms kept); agcMinLevelPerc <= 0: AGC
    // off (5 % kept). Fatal "agcMinLevelPerc <= 100" and
    // "IsValidClockRate(m_preferredSampleRate)" (16000, 32000, 48000 only).
    PjDrvCtrlProfileImpl(int aecDelayMaxMs, int agcMinLevelPerc, bool saveToWave, bool noiseCancellation,
                         bool useWebRtcAec, unsigned preferredSampleRate, std::function<void()> onMicIssue);

    PjDrvCtrlProfileImpl(const PjDrvCtrlProfileImpl&) = default;
    PjDrvCtrlProfileImpl(PjDrvCtrlProfileImpl&&) = default;
    PjDrvCtrlProfileImpl& operator=(const PjDrvCtrlProfileImpl&) = default;
    PjDrvCtrlProfileImpl& operator=(PjDrvCtrlProfileImpl&&) = default;

    static bool IsValidClockRate(unsigned rate);

    // Stores the "no call active" query once (fatal "fn && !m_noCalls").
    void SetNoCalls(std::function<bool()> fn);
    // Fatal "m_noCalls" without a stored query.
    bool NoCalls() const;

    // 0 when the delay limit is off or no call is active, else rate/1000 * m_aecDelayMaxMs.
    int AecDelaySamples() const;
    // m_agcMinLevelPerc while AGC and the AEC delay limit are on, a call is active and
    // the AEC delay in samples is non-zero; else 0 (gain control off).
    int EffectiveAgcFloor() const;

    bool m_aecEnabled;
    int m_aecDelayMaxMs;
    bool m_useWebRtcAec;
    unsigned m_preferredSampleRate;
    bool m_agcEnabled;
    int m_agcMinLevelPerc;
    bool m_noiseCancellation;
    bool m_aecSaveToWave;
    std::function<void()> m_onMicIssue;
    std::function<bool()> m_noCalls;
    bool m_micTracking = false;
    std::shared_ptr<MicLevelNotification> m_micLevelNotification;
    // How long a stopping stream waits for its device thread, ms (0: not at all).
    int m_streamStopWaitMs = 0;
};

using PjDrvCtrlProfile = Utils::Mutexed<PjDrvCtrlProfileImpl, Platform::MutexRecursive>;
using PjDrvCtrlProfilePtr = boost::shared_ptr<PjDrvCtrlProfile>;

} // namespace PjsAudioDev
