/*
 * Tracks the stationary background level of sub-band frames and yields a noise magnitude and power
 * for each bin. Every call to Estimate smooths all groups and counts their frames without an
 * onset, then updates floors and outputs for just four groups, so a full round takes ten frames.
 * Magnitudes follow the input in the first part and are limited by the floor in the second, so the
 * two parts have to stay in this order.
 */
#include "SBACP/NoiseEstimator.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

// Smoothing rule of the engine: y += a (x - y) once per frame, a = 1 - e^(-c).
float Coef(double c) { return static_cast<float>(1.0 - std::exp(-c)); }

constexpr float kLevelScale = 1.2649021f;   // per-bin magnitude -> group sum level
// Paired with kMagnitudeToPower, which is about 1 / kMagnitudeScale squared: a magnitude clamped
// at limit * kMagnitudeScale comes out as a power of about limit squared.
constexpr float kMagnitudeScale = 0.7072136f;
// The reciprocal of kLevelScale, which takes a group floor back to a per-bin magnitude.
constexpr float kFloorToMagnitude = 0.790575f;
constexpr float kMagnitudeToPower = 1.9993961f;

inline float L1(const Complex& c) { return std::fabs(c.re) + std::fabs(c.im); }

} // namespace

C_NoiseEstimator::C_NoiseEstimator(int ageLimit, float initialLevel, float upperLimit,
                                   float lowerLimit)
    : m_initialLevel(initialLevel), m_upperLimit(upperLimit), m_lowerLimit(lowerLimit),
      m_fastUp(Coef(1.0)), m_fastDown(Coef(0.25)), m_slowDown(Coef(1.0)), m_slowUp(Coef(0.02)),
      m_minTrack(Coef(0.125)), m_ageLimit(ageLimit), m_floorRise(Coef(0.125)),
      m_levelTrack(Coef(0.025))
{
    Reset();
}

void C_NoiseEstimator::Reset()
{
    // Group arrays hold sum levels and the outputs hold per-bin values, hence the two scales here.
    // Reset also clears the hold flag, so a hold has to be set again afterwards.
    const float level = m_initialLevel * kLevelScale;
    m_fast.fill(level);
    m_slow.fill(level);
    m_minimum.fill(level);
    m_floor.fill(level);
    m_quiet.fill(0);
    m_age.fill(0);
    m_magnitude.fill(m_initialLevel);
    m_noisePower.fill(m_initialLevel * m_initialLevel);
    m_nextGroup = 0;
    m_hold = false;
}

void C_NoiseEstimator::Estimate(const SubbandFrame& frame)
{
    for (int g = 0; g < kGroups; ++g) {
        const int first = g == 0 ? 2 : 4 * g;
        const int last = 4 * g + 3;
        float x = 0.0f;
        for (int k = first; k <= last; ++k)
            x += L1(frame[k]);

        float& fast = m_fast[g];
        fast += (x - fast) * (fast <= x ? m_fastUp : m_fastDown);
        float& slow = m_slow[g];
        // The slow level falls by about 63 % of the gap per frame but rises by only 2 %, so it
        // stays near the troughs of the input, while the fast level follows the peaks.
        slow += (x - slow) * (slow <= x ? m_slowUp : m_slowDown);
        m_minimum[g] = std::min(m_minimum[g], slow);

        // An onset: the fast level more than about 15 dB (group 0: 20 dB) above the minimum.
        const float onset = g == 0 ? 0.1f : 0.178f;
        m_quiet[g] = m_minimum[g] <= fast * onset ? 0 : m_quiet[g] + 1;

        // Near the floor the per-bin magnitude follows the input; far above it, hardly.
        const float r = std::min(1.0f, m_floor[g] / (x + 15.1009445f));
        // Squaring the ratio makes loud input count little: at ten times the floor the rate drops
        // to a hundredth of m_levelTrack. The constant added to x keeps the division defined for a
        // silent frame.
        const float c = r * r * m_levelTrack;
        for (int k = first; k <= last; ++k)
            m_magnitude[k] += (L1(frame[k]) - m_magnitude[k]) * c;
    }

    // Floor update of four groups per frame.
    const int base = m_nextGroup;
    bool anyOnset = false;
    for (int g = base; g < base + 4; ++g)
        anyOnset = anyOnset || m_quiet[g] == 0;
    // One onset restarts the quiet count of all four groups, so neighbouring floors do not rise
    // during a sound that shows in only one of them.
    if (anyOnset)
        for (int g = base; g < base + 4; ++g)
            m_quiet[g] = 0;

    const float hi = m_upperLimit * kLevelScale;
    const float lo = m_lowerLimit * kLevelScale;
    const float magHi = m_upperLimit * kMagnitudeScale;
    const float magLo = m_lowerLimit * kMagnitudeScale;
    for (int g = base; g < base + 4; ++g) {
        const float m = std::min(hi, std::max(lo, m_minimum[g]));
        float& floor = m_floor[g];
        if (floor > m) {
            floor = m;
            m_age[g] = 0;
        } else if (m_quiet[g] >= 10) {
            // A group is visited once in ten frames, so adding 10 keeps the age in frames, the
            // unit of m_ageLimit.
            m_age[g] += 10;
        }
        if (m_hold) {
            // A hold blocks only the rise. The drop to a lower minimum above has already taken
            // place.
            m_age[g] = 0;
        } else if ((m_age[g] >= m_ageLimit && m_quiet[g] >= 10) || m_quiet[g] >= 40) {
            floor += (m - floor) * m_floorRise;
        }
        // The running minimum cannot rise by itself, so it is moved about 12 % towards the slow
        // level on each visit. This comes after the floor has used the old value.
        m_minimum[g] += (m_slow[g] - m_minimum[g]) * m_minTrack;
        // For group 0 this includes bins 0 and 1, which the input loop skips, so they too get
        // limited magnitudes and a power.
        for (int k = 4 * g; k <= 4 * g + 3; ++k) {
            float& mag = m_magnitude[k];
            mag = std::min(floor * kFloorToMagnitude, std::min(magHi, std::max(magLo, mag)));
            m_noisePower[k] = mag * mag * kMagnitudeToPower;
        }
    }
    // kGroups is a multiple of four, so the block never runs past the last group.
    m_nextGroup = base + 4 >= kGroups ? 0 : base + 4;
}

} // namespace SBACP
