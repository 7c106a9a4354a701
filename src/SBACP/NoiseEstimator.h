#pragma once
#include <array>

#include "SBACP/SubbandFilterBank.h"

namespace SBACP {

// Stationary background level per bin of a sub-band frame: minimum statistics on groups
// of four bins (group 0: bins 2 and 3; group g: bins 4g .. 4g+3), with a fast and a slow
// smoother, a running minimum and a floor that falls at once but rises only after the
// group stayed free of onsets. Magnitudes are L1 (|re| + |im|), on the bank's scale.
// Single thread (the send path); no allocation.
class C_NoiseEstimator
{
public:
    static constexpr int kGroups = 40;

    // ageLimit in frames; levels are per-bin magnitudes.
    C_NoiseEstimator(int ageLimit, float initialLevel, float upperLimit, float lowerLimit);

    void Reset();
    // The hold flag (a dual tone is present) for the next Estimate: floors may fall
    // but do not rise, ages stay 0.
    void SetHold(bool hold) { m_hold = hold; }
    void Estimate(const SubbandFrame& frame);

    // Per-bin noise power floor and noise magnitude (160 values each).
    const std::array<float, kNumBins>& NoisePower() const { return m_noisePower; }
    const std::array<float, kNumBins>& NoiseMagnitude() const { return m_magnitude; }

    float Floor(int group) const { return m_floor[group]; }
    float Minimum(int group) const { return m_minimum[group]; }
    int QuietCount(int group) const { return m_quiet[group]; }
    int Age(int group) const { return m_age[group]; }
    float UpperLimit() const { return m_upperLimit; }
    float LowerLimit() const { return m_lowerLimit; }

private:
    float m_initialLevel;
    float m_upperLimit;
    float m_lowerLimit;
    std::array<float, kGroups> m_fast{};
    float m_fastUp, m_fastDown;
    std::array<float, kGroups> m_slow{};
    float m_slowDown, m_slowUp;
    std::array<int, kGroups> m_quiet{};
    std::array<float, kGroups> m_minimum{};
    float m_minTrack;
    std::array<float, kGroups> m_floor{};
    std::array<int, kGroups> m_age{};
    int m_ageLimit;
    float m_floorRise;
    std::array<float, kNumBins> m_noisePower{};
    std::array<float, kNumBins> m_magnitude{};
    float m_levelTrack;
    int m_nextGroup = 0;
    bool m_hold = false;
};

} // namespace SBACP
