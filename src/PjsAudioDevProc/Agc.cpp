/*
 * Decides when the microphone level should step up or down. The power of each frame feeds three
 * followers: a fast average, a peak held over that average, and a noise estimate built from the
 * recent minimum. Comparing power with noise sorts frames into speech and silence, and the step is
 * then chosen from the held peak alone. The followers depend on being fed every frame in order,
 * since their timing is counted in frames.
 */
#include "PjsAudioDevProc/Agc.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "AppUtils/Core/AppConfig.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"

namespace PjsAudioDev::Agc {

namespace {

constexpr float c_floorLow = 5.368709f;     // -83 dBFS
constexpr float c_floorHigh = 53687.09f;    // -43 dBFS
constexpr float c_speechFactor = 40.0f;
constexpr float c_largeDecrease = 268435456.0f; // -6 dBFS
constexpr float c_decrease = 134217728.0f;      // -9 dBFS
constexpr float c_largeIncrease = 536870.94f;   // -33 dBFS
constexpr float c_increase = 1342177.25f;       // -29 dBFS

// Weight of a new value in a one-pole average: Coef(1.0) is about 0.63 and follows quickly,
// Coef(0.25) about 0.22, Coef(0.025) about 0.025.
float Coef(double e) { return float(1.0 - std::exp(-e)); }

// Linux has no counterpart of the type-0 system whose drivers add DC offset, so the
// default here is the classic power.
constexpr int c_osType = 2;

std::unique_ptr<IFramePower> Make(bool classic, const KtLogV2::Log& log)
{
    log.Add(KtLogV2::StdTags::LogInfo, classic ? "Run CLASSIC agc." : "Run DC_REMOVAL agc.");
    if (classic) return std::make_unique<Classic>();
    return std::make_unique<DCRemoval>();
}

std::unique_ptr<IFramePower> FromConfig(const KtLogV2::Log& log)
{
    const bool defaultClassic = c_osType != 0;
    if (!AppUtils::AppConfigInstanceInitialized()) {
        log.Add(KtLogV2::StdTags::LogInfo, "Failed to read app config...");
        return Make(defaultClassic, log);
    }
    auto raw = AppUtils::AppConfigInstance().RawValue("AgcFramePowerType");
    if (!raw) {
        log.Add(KtLogV2::StdTags::LogInfo, "AgcFramePowerType not found in app config...");
        return Make(defaultClassic, log);
    }
    const std::string& s = *raw;
    bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most nine digits keep std::stoul from overflowing. "01" counts as 1; "2", "abc" or an
    // empty value falls through to the default.
    if (digits && s.size() < 10) {
        unsigned long v = std::stoul(s);
        if (v == 0) return Make(true, log);
        if (v == 1) return Make(false, log);
    }
    return Make(defaultClassic, log);
}

} // namespace

float Classic::Power(short* samples, int count, bool)
{
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return float(sum) / float(count);
}

float DCRemoval::Power(short* samples, int count, bool writeBack)
{
    float sum = 0;
    for (int i = 0; i < count; ++i) {
        float s = samples[i];
        // A steady offset has no differences, so it dies away by a factor of 0.8 per sample: from
        // a zero state, inputs 1000, 1000 give 900, then 720.
        m_y = (s - m_x) * 0.9f + m_y * 0.8f;
        m_x = s;
        sum += m_y * m_y;
        if (writeBack) samples[i] = short(std::clamp(m_y, -32768.0f, 32767.0f));
    }
    return 1.0f / float(count) * sum;
}

AutomaticGainControl::AutomaticGainControl(const KtLogV2::Log& owner, unsigned clockRate)
    : AutomaticGainControl(owner, clockRate, nullptr)
{
}

AutomaticGainControl::AutomaticGainControl(const KtLogV2::Log& owner, unsigned clockRate,
                                           std::unique_ptr<IFramePower> power)
    : m_log(owner, "agc"),
      m_power(power ? std::move(power) : FromConfig(m_log)),
      m_fastCoef(Coef(1.0)),
      m_peakCoef(Coef(0.25)),
      m_floorInputCoef(Coef(0.25)),
      m_minimum(c_floorHigh),
      m_minimumCandidate(c_floorHigh),
      m_noiseCoef(Coef(0.25)),
      m_noise(c_floorHigh),
      m_frameSize(int(clockRate * 10 / 1000))
{
}

bool AutomaticGainControl::UsesClassicPower() const
{
    return dynamic_cast<const Classic*>(m_power.get()) != nullptr;
}

tagGainStep AutomaticGainControl::Process(short* samples, int nSamples)
{
    ESS_ASSERT(nSamples == m_frameSize);
    const float e = m_power->Power(samples, nSamples, false);

    m_fast += (e - m_fast) * m_fastCoef;

    // The peak rises at once, then holds; it starts to sink towards the fast average on the 42nd
    // frame in a row without a new peak.
    if (m_fast > m_peak) {
        m_peak = m_fast;
        m_holdCount = 0;
    } else if (m_holdCount++ > 40) {
        m_peak += (m_fast - m_peak) * m_peakCoef;
    }

    // The clamp keeps speech from lifting the noise floor above -43 dBFS and digital silence from
    // pulling it to zero, where the faintest sound would pass as speech.
    const float c = std::clamp(e, c_floorLow, c_floorHigh);
    m_floorInput += (c - m_floorInput) * m_floorInputCoef;

    float m;
    if (m_minimum > m_floorInput) {
        m_minimum = m_floorInput;
        m_minimumCount = 0;
        m_minimumCandidate = c_floorHigh;
        m = m_floorInput;
    } else {
        ++m_minimumCount;
        if (m_minimumCount > 200 && m_minimumCandidate > m_floorInput)
            m_minimumCandidate = m_floorInput;
        // The minimum alone could only fall. After 600 frames without a new one, the lowest input
        // seen since frame 200 replaces it, so the floor can follow a room grown louder.
        // Restarting at 200 makes the next replacement due 401 frames later.
        if (m_minimumCount > 600) {
            m_minimum = m_minimumCandidate;
            m_minimumCount = 200;
            m_minimumCandidate = c_floorHigh;
        }
        m = m_minimum;
    }

    m_noise += (m - m_noise) * m_noiseCoef;

    // With noise at 1000, a frame needs a power above 40000. Six speech frames clear the silence
    // count and 41 silent ones the speech count, so a click or a short pause does not flip the
    // state.
    if (e > c_speechFactor * m_noise) {
        if (++m_speechCount > 5) m_silenceCount = 0;
        m_noiseCoef = Coef(0.025); // follow the noise slowly while someone speaks
    } else {
        m_noiseCoef = Coef(0.25);
        if (++m_silenceCount > 40) m_speechCount = 0;
    }

    if (m_decisionCount++ < 10) return NoStep;
    m_decisionCount = 0;

    if (m_speechCount >= 5 && e <= m_peak && m_holdCount <= 40) {
        tagGainStep step = NoStep;
        if (m_peak > c_largeDecrease) step = LargeDecrease;
        else if (m_peak > c_decrease) step = Decrease;
        else if (m_increaseAllowed && m_peak < c_largeIncrease) step = LargeIncrease;
        else if (m_increaseAllowed && m_peak < c_increase) step = Increase;
        // After a step in either direction, increases stay barred until a decision round finds at
        // least 40 silent frames counted; decreases are never barred.
        if (step != NoStep) m_increaseAllowed = false;
        return step;
    }
    m_increaseAllowed = m_silenceCount >= 40;
    return NoStep;
}

} // namespace PjsAudioDev::Agc
