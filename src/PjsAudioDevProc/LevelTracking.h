#pragma once
// Microphone level tracking of one capture stream: the peak magnitude over 15 frames,
// smoothed every 5 frames and published in percent of full scale.
#include <optional>
#include <string>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogTagV2.h"

namespace PjsAudioDev {

// Capture thread only.
class LevelTracking
{
public:
    // Lines go to `log` with a User-level tag, so they appear only where enabled.
    explicit LevelTracking(const KtLogV2::Log& log) : m_log(log) {}

    // Restarts the interval state (tracking has just been switched on).
    void Reset();
    // One captured frame; `count` is the capture frame count (1 for the first frame).
    // Returns the level in percent (0 .. 100) on every fifth frame.
    std::optional<int> Step(unsigned count, const KtDsp::RawFrame<short>& frame);

    // Largest absolute sample, 0 .. 32768. An invalid frame is fatal.
    static int ValueFromFrame(const KtDsp::RawFrame<short>& frame);
    // (count + 1) * 20 ms as "ss.mmm", seconds padded to two digits.
    static std::string TimeText(unsigned count);

private:
    const KtLogV2::Log& m_log;
    KtLogV2::UserTag m_tag;
    int m_framesInInterval = 0;
    int m_runningMax = 0;
    int m_intervalMax = 0;
    int m_smoothed = 0;
    int m_smoothCount = 0;
};

} // namespace PjsAudioDev
