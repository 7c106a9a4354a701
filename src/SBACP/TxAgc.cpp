/*
 * Turns per-frame power, noise power and a speech decision into one send gain. Update tracks a
 * peak power for the limiter and a slower speech power for the talker's level, maps both through
 * the same curve and outputs the smaller gain. SetReference sets the curve's constants, and Reset
 * starts both powers at the reference, so it must run after SetReference.
 */
#include "SBACP/TxAgc.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

constexpr float kSineAmplitude = 23170.475f;
constexpr float kSinePower = 536870912.0f; // 2^29
const float kPeakCoef = static_cast<float>(1.0 - std::exp(-0.5));
const float kSpeechCoef = static_cast<float>(1.0 - std::exp(-0.1));
constexpr float kDecay = 0.99770006f; // 10^(-0.001)

float AmpDb(float v) { return 20.0f * std::log10(std::clamp(v, 1e-6f, 1e6f)); }
float PowDb(float v) { return 10.0f * std::log10(std::clamp(v, 1e-12f, 1e12f)); }

} // namespace

C_TxAgc::C_TxAgc()
{
    SetReference(-20.0f);
    Reset();
}

void C_TxAgc::SetReference(float db)
{
    m_reference = std::pow(10.0f, std::clamp(db, -30.0f, -10.0f) / 20.0f);
    m_c = m_reference * kSineAmplitude;
    // The curve k1 / (k0 + amplitude) is 1 at the reference amplitude c, since both sides are
    // 7c/6. At c/10 it gives 4.375, which Update caps at 4.
    m_k0 = m_c / 6.0f;
    m_k1 = m_c + m_c / 6.0f;
    m_refPower = m_reference * m_reference * kSinePower;
}

float C_TxAgc::GetReference() const { return AmpDb(m_reference); }

void C_TxAgc::SetNoiseLimit(float db)
{
    m_noiseLimit = std::clamp(std::pow(10.0f, db / 20.0f) * kSineAmplitude, 2.3170474f, 231.70474f);
}

float C_TxAgc::GetNoiseLimit() const { return AmpDb(m_noiseLimit / kSineAmplitude); }
float C_TxAgc::GetSpeechLevel() const { return PowDb(m_speechPower / kSinePower); }
float C_TxAgc::GetGain() const { return AmpDb(m_outputGain); }

void C_TxAgc::Reset()
{
    m_peakPower = m_speechPower = m_refPower;
    m_holdCount = m_holdCounter = m_releaseCounter = 0;
    m_gain = m_limiterGain = m_noiseGain = m_outputGain = 1.0f;
}

void C_TxAgc::Update(float p, float pn, bool speech, bool hold)
{
    if (p > m_peakPower) {
        m_peakPower = p;
        // The peak stands for five frames without a higher power and falls from the sixth.
        m_holdCount = 0;
    } else if (++m_holdCount > 5) {
        m_peakPower += kPeakCoef * (p - m_peakPower);
    }
    m_limiterGain = std::min(4.0f, m_k1 / (m_k0 + std::sqrt(m_peakPower)));
    m_noiseGain = std::clamp(m_noiseLimit / std::max(std::sqrt(pn), 0.23170474f), 0.1f, 1.0f);

    if (speech) {
        m_speechPower += kSpeechCoef * (p - m_speechPower);
        const float target = std::min(4.0f, m_k1 / (m_k0 + std::sqrt(m_speechPower)));
        // A higher target is taken at once, while a fall is at most 0.02 dB per frame.
        m_gain = std::max(m_gain * kDecay, target);
        if (m_noiseGain >= m_gain) {
            m_holdCounter = 3000;
            m_releaseCounter = 6000;
        } else if (m_noiseGain == 1.0f) {
            m_holdCounter = 200;
            m_releaseCounter = 400;
        } else {
            m_holdCounter = 50;
            m_releaseCounter = 100;
        }
    } else {
        // hold stops only this counter; the release counter still runs, so a long hold ends too.
        if (m_holdCounter > 0 && !hold)
            --m_holdCounter;
        if (m_releaseCounter > 0)
            --m_releaseCounter;
        if (m_holdCounter == 0 || m_releaseCounter == 0) {
            if (m_noiseGain < m_gain)
                m_gain *= kDecay;
            else
                m_gain += kSpeechCoef * (m_noiseGain - m_gain);
            // Drifting back to the reference makes the next talker start from a target near 1.
            m_speechPower += kSpeechCoef * (m_refPower - m_speechPower);
        }
    }
    m_outputGain = std::min(m_gain, m_limiterGain);
}

} // namespace SBACP
