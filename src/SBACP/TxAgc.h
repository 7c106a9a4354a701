#pragma once

namespace SBACP {

// Send-side automatic gain control: levels the near-end talker towards a reference level
// (dB relative to a full-scale sine, amplitude 23170.475, power 2^29). The post stage
// computes the gain once per frame and applies it per bin. Single thread.
class C_TxAgc
{
public:
    C_TxAgc();

    // Target level, clamped to -30..-10 dB.
    void SetReference(float db);
    float GetReference() const; // dB
    // Noise upper limit, clamped to -80..-40 dB.
    void SetNoiseLimit(float db);
    float GetNoiseLimit() const; // dB
    float GetSpeechLevel() const; // dB
    float GetGain() const;        // dB of the output gain

    // One frame: frame power, noise power, speech decision, hold (echo-only state).
    void Update(float power, float noisePower, bool speech, bool hold);
    void Reset();

    float OutputGain() const { return m_outputGain; }
    float PeakPower() const { return m_peakPower; }
    float SpeechPower() const { return m_speechPower; }
    float LimiterGain() const { return m_limiterGain; }
    float NoiseGain() const { return m_noiseGain; }
    float SlowGain() const { return m_gain; }
    int HoldCounter() const { return m_holdCounter; }
    int ReleaseCounter() const { return m_releaseCounter; }
    int PeakHoldCount() const { return m_holdCount; }

private:
    float m_reference = 0.1f;
    float m_c = 0.0f, m_k0 = 0.0f, m_k1 = 0.0f, m_refPower = 0.0f;
    float m_peakPower = 0.0f;
    int m_holdCount = 0;
    float m_speechPower = 0.0f;
    int m_holdCounter = 0, m_releaseCounter = 0;
    float m_gain = 1.0f;
    float m_limiterGain = 1.0f;
    float m_noiseLimit = 231.70474f;
    float m_noiseGain = 1.0f;
    float m_outputGain = 1.0f;
};

} // namespace SBACP
