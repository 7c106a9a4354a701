/*
 * Turns captured frames into a slow-moving level: block peaks feed a smoother that runs three
 * times per block. Until the first block of 15 frames is complete, the published values are 0.
 */
#include "PjsAudioDevProc/LevelTracking.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace PjsAudioDev {

void LevelTracking::Reset()
{
    m_framesInInterval = m_runningMax = m_intervalMax = m_smoothed = m_smoothCount = 0;
}

int LevelTracking::ValueFromFrame(const KtDsp::RawFrame<short>& frame)
{
    ESS_ASSERT(frame.IsValid());
    int m = 0;
    // Widening to int first lets -32768 become 32768 instead of overflowing a short.
    for (unsigned i = 0; i < frame.m_count; ++i) m = std::max(m, std::abs(int(frame.m_pFrame[i])));
    return m;
}

std::string LevelTracking::TimeText(unsigned count)
{
    unsigned long long ms = (static_cast<unsigned long long>(count) + 1) * 20;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02llu.%03llu", ms / 1000, ms % 1000);
    return buf;
}

std::optional<int> LevelTracking::Step(unsigned count, const KtDsp::RawFrame<short>& frame)
{
    m_runningMax = std::max(m_runningMax, ValueFromFrame(frame));
    if (++m_framesInInterval == 15) {
        m_intervalMax = m_runningMax;
        m_runningMax = 0;
        m_framesInInterval = 0;
        m_log.Add(m_tag, "AccMax {}: {}", TimeText(count), m_intervalMax);
    }
    if (++m_smoothCount != 5) return std::nullopt;
    m_smoothCount = 0;
    // Each run closes 45% of the gap: a block peak of 20000 takes 0 to 9000 (27%), then to 13950
    // (42%).
    m_smoothed = int(m_smoothed + (m_intervalMax - m_smoothed) * 0.45);
    m_log.Add(m_tag, "Smooth {}: {}", TimeText(count), m_smoothed);
    int percent = int(m_smoothed * (1.0 / 32768) * 100);
    m_log.Add(m_tag, "value: {}%", percent);
    return percent;
}

} // namespace PjsAudioDev
