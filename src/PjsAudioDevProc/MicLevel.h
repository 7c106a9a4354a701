#pragma once
// Microphone level of one capture stream: automatic gain control of the analogue system
// level and level tracking for the engine, both switched by the driver control profile.
#include <atomic>
#include <functional>
#include <memory>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDevProc/Agc.h"
#include "PjsAudioDevProc/LevelTracking.h"

namespace PjsAudioDev {

// What the microphone level reads from the driver control profile. Each call takes the
// profile's lock for its whole duration; called on the capture thread.
class IMicLevelProfile
{
public:
    virtual ~IMicLevelProfile() = default;
    // Effective AGC floor in percent; 0: gain control off.
    virtual int AgcFloor() = 0;
    virtual bool MicTracking() = 0;
    // Delivers the level (percent) to the listeners, only while tracking is still on.
    virtual void PublishLevel(int percent) = 0;
};

class MicLevel
{
public:
    // (delta percent, floor percent): sets max(current + delta, floor); may throw.
    using GainCorrection = std::function<void(int delta, int floor)>;

    // `profile` outlives this object. An empty correction is fatal ("m_fnCorrectMicGain").
    MicLevel(const KtLogV2::Log& log, unsigned clockRate, IMicLevelProfile& profile,
             GainCorrection correct);

    // Every captured frame; count is the capture frame count (1 for the first frame).
    void FrameStep(unsigned count, KtDsp::RawFrame<short>& frame);
    // Whether gain control is active for the stream; any thread (the playback side asks).
    bool AgcActive() const { return m_agcFloor.load(std::memory_order_relaxed) > 0; }

private:
    KtLogV2::Log m_log;
    IMicLevelProfile& m_profile;
    Agc::AutomaticGainControl m_agc;
    LevelTracking m_tracking;
    GainCorrection m_fnCorrectMicGain;
    bool m_trackingOn = false;
    std::atomic<int> m_agcFloor{0};  // written on the capture side, read by both
};

} // namespace PjsAudioDev
