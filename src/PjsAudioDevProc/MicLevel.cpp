/*
 * Runs gain control and level tracking on each captured frame, in that order. Gain steps leave
 * through the correction callback and levels through the profile. The settings steering both are
 * cached here and refreshed every tenth frame, so a change takes effect up to ten frames late.
 */
#include "PjsAudioDevProc/MicLevel.h"

#include <exception>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"

namespace PjsAudioDev {

MicLevel::MicLevel(const KtLogV2::Log& log, unsigned clockRate, IMicLevelProfile& profile,
                   GainCorrection correct)
    : m_log(log, "MicLev"),
      m_profile(profile),
      m_agc(m_log, clockRate),
      m_tracking(m_log),
      m_fnCorrectMicGain(std::move(correct))
{
    ESS_ASSERT(m_fnCorrectMicGain);
    m_agcFloor = m_profile.AgcFloor();
    if (m_agcFloor == 0) m_log.Add(KtLogV2::StdTags::LogInfo, "AGC is disabled");
    else m_log.Add(KtLogV2::StdTags::LogInfo, "AGC is enabled, min level (%) = {}", m_agcFloor.load());
}

void MicLevel::FrameStep(unsigned count, KtDsp::RawFrame<short>& frame)
{
    // An empty correction marks an earlier failure, after which the gain control is no longer fed.
    if (m_agcFloor > 0 && m_fnCorrectMicGain) {
        int delta = 0;
        switch (m_agc.Process(frame.m_pFrame, int(frame.m_count))) {
        case Agc::LargeDecrease: delta = -5; break;
        case Agc::Decrease: delta = -1; break;
        case Agc::Increase: delta = 1; break;
        case Agc::LargeIncrease: delta = 5; break;
        case Agc::NoStep: break;
        }
        if (delta != 0) {
            try {
                m_fnCorrectMicGain(delta, m_agcFloor);
            } catch (const std::exception& e) {
                // The level cannot be steered: stop trying for this stream.
                m_log.Add(KtLogV2::StdTags::LogError, "Can`t set mic level {}. AGC switched off.", e.what());
                m_fnCorrectMicGain = nullptr;
            }
        }
    }

    // Each profile call takes a lock, so the capture thread asks only now and then. Tracking is
    // reset only on the change from off to on; otherwise its smoothing would restart every ten
    // frames.
    if (count % 10 == 0) {
        bool tracking = m_profile.MicTracking();
        if (tracking && !m_trackingOn) m_tracking.Reset();
        m_trackingOn = tracking;
        m_agcFloor = m_profile.AgcFloor();
    }

    if (m_trackingOn)
        if (auto percent = m_tracking.Step(count, frame)) m_profile.PublishLevel(*percent);
}

} // namespace PjsAudioDev
