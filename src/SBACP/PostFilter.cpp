// The post stage of the send path: residual-echo and noise suppression by talk state,
// comfort noise, equaliser and send AGC gain, in one multiplication per bin.
#include <algorithm>
#include <cmath>

#include "SBACP/EchoCanceller.h"

namespace SBACP {

namespace {

// About 0.2485, so a falling excess covers roughly a quarter of the distance to its target on each
// call.
const float kRelease = static_cast<float>(1.0 - std::exp(-2.0 / 7.0));
constexpr float kComfort = 3.732605e-05f;

// Linear congruential step modulo 65536. The multiplier leaves 1 modulo 4 and the increment is
// odd, so state runs through all 65536 values before repeating; state 0 gives 15467. The result is
// signed, -32768..32767.
float NextNoise(uint16_t& state)
{
    state = static_cast<uint16_t>(state * 31321u + 15467u);
    return static_cast<float>(static_cast<int16_t>(state));
}

} // namespace

void C_EchoCanceller::SetEqualizerGains(const std::array<float, C_Equalizer::kPoints>& db)
{
    m_equalizer.SetGains(db);
}

void C_EchoCanceller::PostStep(SubbandFrame& e, const SubbandFrame& x, bool farEnd)
{
    // Cleared even with the post filter off, so the early return below still leaves the band edges
    // silent.
    e[0] = e[1] = Complex{};
    for (int b = m_bandLimit; b < kNumBins; ++b)
        e[b] = Complex{};
    if (!m_enable[FlagPostfilter])
        return;

    m_speechWeight = m_enable[FlagEqualizer] ? m_speechWeight2 : m_speechWeight1;
    AnalyseTalkState(e, x, farEnd);
    if (m_talkState == 2)
        m_excess.fill(0.0f);
    if (m_enable[FlagSpeechDetector]) {
        PrepareExcessForSpeech();
        const bool gate = m_signalDetect && m_lowBandPower > (m_framePower + 0.053687092f) * 0.5f;
        DetectSpeech(gate);
    }

    const float b0 = m_enable[FlagNoiseReduction] ? 0.25f : 1.0f;
    // Scaled in place, so the AGC update below sees the reduced value: a factor of 0.03125 with
    // noise reduction on, 0.5 with it off.
    m_noisePower *= 0.5f * b0 * b0;
    float floor, mix, slope, maxGain;
    switch (m_talkState) {
    // With noise reduction on, floor is 0.31475 and slope about 0.0428; with it off, floor is
    // capped at 1 and slope becomes 0.
    case 1:
        floor = std::min(1.0f, 1.259f * b0);
        mix = floor;
        slope = (1.0f - floor) * 0.0625f;
        maxGain = 1.0f;
        break;
    case 2:
        floor = b0;
        mix = 0.001f;
        maxGain = 0.7943f * b0;
        slope = (maxGain - 0.001f) / 1000.0f;
        break;
    case 3:
        floor = std::min(1.0f, 1.259f * b0);
        mix = 0.125f;
        slope = 0.00875f;
        maxGain = 1.0f;
        break;
    default:
        floor = b0;
        mix = b0;
        slope = (1.0f - b0) / 40.0f;
        maxGain = 1.0f;
        break;
    }
    slope = std::max(0.0f, slope);

    if (m_enable[FlagTxAGC]) {
        const bool speech = m_enable[FlagSpeechDetector] ? m_speechDetector.SpeechDetect() : m_signalDetect;
        m_txAgc.Update(m_framePower, m_noisePower, speech, m_talkState == 2);
    } else {
        m_txAgc.Reset();
    }

    const auto& noise = m_outNoise.NoisePower();
    const auto& magnitude = m_outNoise.NoiseMagnitude();
    const auto& eq = m_equalizer.BinGains();
    const float agc = m_txAgc.OutputGain();
    for (int b = 2; b < m_bandLimit; ++b) {
        const int h = m_halfWidth[b];
        float v = 0.0f;
        // Bins from m_bandLimit up add nothing. The lower index is not clamped, so m_halfWidth[b]
        // must not exceed b.
        for (int j = b - h; j <= std::min(b + h, kNumBins - 1); ++j)
            v += j < m_bandLimit ? m_excess[j] : 0.0f;
        v *= m_windowInv[b];
        float& s = m_smoothedExcess[b];
        // A rise is taken at once, a fall is smoothed: from 8 towards 0 the next value is about
        // 6.01.
        s = v > s ? v : s + kRelease * (v - s);
        const float g = std::min(maxGain, ((noise[b] + kLowestFloor) * floor + m_residualEcho[b] * mix + slope * s) *
                                              m_invNoiseEcho[b]);
        m_postGain[b] = g;
        // Comfort noise is proportional to (floor * floor - g * g) / floor, so it fades out as g
        // rises and is zero once g reaches floor.
        const float n = std::max(0.0f, floor * kComfort - g * g * kComfort / floor) * magnitude[b];
        const float gain = (m_enable[FlagEqualizer] ? eq[b] : 1.0f) * agc;
        const float r1 = NextNoise(m_comfortNoise), r2 = NextNoise(m_comfortNoise);
        e[b] = {gain * (g * e[b].re + n * r1), gain * (g * e[b].im + n * r2)};
    }
}

} // namespace SBACP
