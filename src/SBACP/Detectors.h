#pragma once
#include <array>

#include "SBACP/PfaFft.h"
#include "SBACP/SubbandFilterBank.h"

namespace SBACP {

// One or two strong tones (a signalling pair such as DTMF) on the speaker reference,
// bins 6..75, at least 28 dB above the rest. While it fires the adaptive filters and the
// echo-return estimates stand still. Single thread.
class C_DualToneDetector
{
public:
    static constexpr int kFirstBin = 6;
    static constexpr int kLastBin = 75;

    void Reset() { *this = C_DualToneDetector(); }
    void Detect(const SubbandFrame& x);

    bool DualTone() const { return m_dualTone; }
    int Freq1() const { return m_freq1; } // bins (x 50 Hz), 0 = none
    int Freq2() const { return m_freq2; }
    float Peak1() const { return m_peak1; }
    float Peak2() const { return m_peak2; }
    float Floor() const { return m_floor; }
    const std::array<float, 76>& Magnitudes() const { return m_magn; }

private:
    std::array<float, 76> m_magn{};
    float m_peak1 = 0.0f, m_peak2 = 0.0f, m_floor = 0.0f;
    int m_freq1 = 0, m_freq2 = 0;
    bool m_dualTone = false;
};

// A consistent pitch (lag 40..213 samples, 75..400 Hz) in the autocorrelation of the
// frame's spectral contrast; holds the speech flag for 9 frames after the last one.
// Owns its transform and work arrays. Single thread.
class C_SpeechDetector
{
public:
    static constexpr int kMinLag = 40;
    static constexpr int kMaxLag = 213;

    C_SpeechDetector();
    void Reset();
    // excess: 160 excess powers per bin; gate: signal present and mostly low band.
    void Detect(const float* excess, bool gate);

    float PitchPeriod() const { return m_pitch; }
    bool SpeechDetect() const { return m_speech; }
    // The pitch search alone (lags clamped to 40..213; previous pitch t0), on the
    // autocorrelation of the last Detect. 0: no pitch.
    float Search(int lo, int hi, float t0) const;

private:
    C_EvenSpectrumIfft m_ifft;
    std::array<float, 160> m_contrast{};
    std::array<float, 320> m_autocorr{};
    float m_pitch = 0.0f;
    int m_hold = 0;
    bool m_speech = false;
};

} // namespace SBACP
