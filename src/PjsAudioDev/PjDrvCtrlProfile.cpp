/*
 * Holds the settings for echo cancellation and gain control and works out the values that apply at
 * the moment. The constructor turns zero or negative settings into disabled features, and the
 * derived values drop to 0 while the stored query says that no call is active. SetNoCalls has to
 * run once before NoCalls is asked.
 */
#include "PjsAudioDev/PjDrvCtrlProfile.h"

#include "ESS/Assert.h"

namespace PjsAudioDev {

const KtMeta::EnumRawInfo& AecConfigOption::Table()
{
    // Names and values are paired by position, so both arrays must keep the same order.
    static const char* const names[] = {"SBACP", "WebRTC"};
    static const int32_t values[] = {SBACP, WebRTC};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

PjDrvCtrlProfileImpl::PjDrvCtrlProfileImpl(int aecDelayMaxMs, int agcMinLevelPerc, bool saveToWave,
                                           bool noiseCancellation, bool useWebRtcAec, unsigned preferredSampleRate,
                                           std::function<void()> onMicIssue)
    : m_aecEnabled(false), m_aecDelayMaxMs(320), m_useWebRtcAec(useWebRtcAec),
      m_preferredSampleRate(preferredSampleRate), m_agcEnabled(false), m_agcMinLevelPerc(5),
      m_noiseCancellation(noiseCancellation), m_aecSaveToWave(saveToWave), m_onMicIssue(std::move(onMicIssue)),
      m_micLevelNotification(std::make_shared<MicLevelNotification>())
{
    if (aecDelayMaxMs > 0)
    {
        m_aecEnabled = true;
        m_aecDelayMaxMs = aecDelayMaxMs;
    }
    ESS_ASSERT(agcMinLevelPerc <= 100);
    if (agcMinLevelPerc > 0)
    {
        m_agcEnabled = true;
        m_agcMinLevelPerc = agcMinLevelPerc;
    }
    ESS_ASSERT(IsValidClockRate(m_preferredSampleRate));
}

bool PjDrvCtrlProfileImpl::IsValidClockRate(unsigned rate)
{
    static const unsigned rates[] = {16000, 32000, 48000};
    for (unsigned r : rates)
        if (r == rate) return true;
    return false;
}

void PjDrvCtrlProfileImpl::SetNoCalls(std::function<bool()> fn)
{
    ESS_ASSERT(fn && !m_noCalls);
    m_noCalls = std::move(fn);
}

bool PjDrvCtrlProfileImpl::NoCalls() const
{
    ESS_ASSERT(m_noCalls);
    return m_noCalls();
}

// At 16000 Hz and 320 ms this gives 16 * 320 = 5120 samples. The accepted rates are whole
// multiples of 1000, so the division loses nothing.
int PjDrvCtrlProfileImpl::AecDelaySamples() const
{
    // With the delay limit off the query is not called, so this works even before SetNoCalls.
    if (!m_aecEnabled || NoCalls()) return 0;
    return static_cast<int>(m_preferredSampleRate / 1000) * m_aecDelayMaxMs;
}

int PjDrvCtrlProfileImpl::EffectiveAgcFloor() const
{
    if (m_agcEnabled && m_aecEnabled && !NoCalls() && AecDelaySamples() != 0) return m_agcMinLevelPerc;
    return 0;
}

} // namespace PjsAudioDev
