#pragma once
// The processing steps of the stream's chains: echo cancellation, noise cancellation,
// microphone level and gain control. The modules live in PjsAudioDevProc and (AEC3)
// PjsAudioDevWebRtc; this header binds the microphone level to the driver control profile.
#include <functional>
#include <memory>

#include <boost/noncopyable.hpp>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfile.h"
#include "PjsAudioDevProc/IAec.h"
#include "PjsAudioDevProc/MicLevel.h"
#include "PjsAudioDevProc/NoiseCancellation.h"
#include "PjsAudioDevProc/SBACPAec.h"
#include "PjsAudioDevWebRtc/WebRtcAec.h"

namespace PjsAudioDev {

// Replaces the echo canceller that new streams choose from the profile (tests of the
// chain's conditions); nullptr restores the choice. Set it while no stream is opening.
using AecFactoryFn = std::unique_ptr<IAec> (*)(const KtLogV2::Log& log, unsigned samplesPerFrame,
                                               unsigned clockRate);
void SetAecFactoryForTest(AecFactoryFn fn);

// The microphone level's view of the driver control profile; every call holds the
// profile's lock for its whole duration. Capture thread.
class ProfileMicLevelView : public IMicLevelProfile
{
public:
    using ProfileAccess = std::function<PjDrvCtrlProfile::Ptr()>;
    explicit ProfileMicLevelView(ProfileAccess profile) : m_profile(std::move(profile)) {}

    int AgcFloor() override { return m_profile()->EffectiveAgcFloor(); }
    bool MicTracking() override { return m_profile()->m_micTracking; }
    void PublishLevel(int percent) override
    {
        PjDrvCtrlProfile::Ptr p = m_profile();
        if (p->m_micTracking && p->m_micLevelNotification) p->m_micLevelNotification->Notify(percent);
    }

private:
    ProfileAccess m_profile;
};

} // namespace PjsAudioDev
