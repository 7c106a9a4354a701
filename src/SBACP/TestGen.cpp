/*
 * Synthesises test signals frame by frame: noise, tones, sweeps and pulses, as floats on a 16-bit
 * scale. One kind is active at a time; its setter converts decibels, hertz and milliseconds into
 * amplitudes, phase steps and frame counts, and Generate turns these into samples, overwriting the
 * caller's buffer. Phases, noise states and counters persist between calls, so successive frames
 * join without a break. An on/off cadence, counted in whole frames, gates the output.
 */
#include "SBACP/TestGen.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace SBACP {

namespace {

constexpr float kTwoPi = 6.283185307179586f;

// Levels above 0 dB act as 0 dB. With a scale of 32768, -20 dB gives 3276.8; the lowest level,
// -120 dB, is still not quite zero.
float Amplitude(float db, float scale)
{
    return std::pow(10.0f, std::clamp(db, -120.0f, 0.0f) / 20.0f) * scale;
}

} // namespace

C_TestGen::C_TestGen(int sampleRate, int frameLength)
    : m_frameLength(frameLength), m_sampleRate(sampleRate),
      m_frameMs(frameLength * 1000 / sampleRate)
{
}

// The multiplier less 1 is divisible by 4 and the increment is odd, so the state runs through all
// 65536 values and a start at 0 is as good as another.
float C_TestGen::NextRandom(uint16_t& state)
{
    // One 16-bit linear congruential form for both noise kinds, read as signed.
    state = static_cast<uint16_t>(state * 31321u + 15467u);
    return static_cast<float>(static_cast<int16_t>(state));
}

// Setters call this before storing their parameters, because a change of kind zeroes them. Setting
// the same kind again changes level or frequency without a jump in phase.
void C_TestGen::Select(int kind)
{
    if (kind == m_kind)
        return; // the running state (phases, generator) continues
    switch (kind) {
    case KindWhite: m_whiteAmp = 0.0f; m_whiteState = 0; break;
    case KindPink:
        m_pinkAmp = 0.0f;
        m_pinkState = 0;
        std::fill(std::begin(m_pink), std::end(m_pink), 0.0f);
        break;
    case KindTone: m_toneAmp = m_toneInc = m_tonePhase = 0.0f; break;
    case KindDualTone:
        for (int i = 0; i < 2; ++i)
            m_dualAmp[i] = m_dualInc[i] = m_dualPhase[i] = 0.0f;
        break;
    case KindSweep:
        m_sweepAmp = m_sweepInc = m_sweepPhase = m_sweepStart = m_sweepEnd = 0.0f;
        m_sweepLength = m_sweepLog = 0;
        break;
    case KindPulse: m_pulseAmp = 0.0f; m_pulseCounter = 0; m_pulsePeriod = 1; break;
    default: break;
    }
    m_kind = kind;
}

// Rounds to the nearest frame: with 10 ms frames, 25 ms on becomes 3 frames and 4 ms off becomes
// 0, which means a continuous signal.
void C_TestGen::SetCadence(int onMs, int offMs)
{
    // m_frameMs comes from an integer division and is 0 for frames shorter than 1 ms.
    const int frameMs = std::max(1, m_frameMs);
    m_onFrames = std::max(1, static_cast<int>(std::floor(static_cast<double>(onMs) / frameMs + 0.5)));
    m_offFrames = std::max(0, static_cast<int>(std::floor(static_cast<double>(offMs) / frameMs + 0.5)));
}

void C_TestGen::SetWhite(float levelDb, int onMs, int offMs)
{
    Select(KindWhite);
    m_whiteAmp = Amplitude(levelDb, 1.226f); // 0 dB: about the power of a full-scale sine
    SetCadence(onMs, offMs);
}

void C_TestGen::SetPink(float levelDb, int onMs, int offMs)
{
    Select(KindPink);
    m_pinkAmp = Amplitude(levelDb, 0.3976404f);
    SetCadence(onMs, offMs);
}

void C_TestGen::SetTone(float levelDb, float freqHz, int onMs, int offMs)
{
    Select(KindTone);
    m_toneAmp = Amplitude(levelDb, 32768.0f);
    // Up to half the sample rate the phase step is at most pi, so one subtraction of two pi per
    // sample is enough in Generate.
    const float f = std::clamp(freqHz, 0.0f, m_sampleRate / 2.0f);
    m_toneInc = kTwoPi * f / m_sampleRate;
    SetCadence(onMs, offMs);
}

void C_TestGen::SetDualTone(float level1Db, float level2Db, float freq1Hz, float freq2Hz,
                            int onMs, int offMs)
{
    Select(KindDualTone);
    const float levels[2] = {level1Db, level2Db};
    const float freqs[2] = {freq1Hz, freq2Hz};
    for (int i = 0; i < 2; ++i) {
        m_dualAmp[i] = Amplitude(levels[i], 32768.0f);
        m_dualInc[i] = kTwoPi * std::clamp(freqs[i], 0.0f, m_sampleRate / 2.0f) / m_sampleRate;
    }
    SetCadence(onMs, offMs);
}

void C_TestGen::SetSweep(float levelDb, float freq1Hz, float freq2Hz, float durationS,
                         bool logarithmic, int onMs, int offMs)
{
    Select(KindSweep);
    m_sweepAmp = Amplitude(levelDb, 32768.0f);
    const float nyquist = m_sampleRate / 2.0f;
    // The lower limit of 1 Hz keeps the start above zero, since the logarithmic sweep divides by
    // it.
    m_sweepStart = kTwoPi * std::clamp(freq1Hz, 1.0f, nyquist) / m_sampleRate;
    m_sweepEnd = kTwoPi * std::min(freq2Hz, nyquist) / m_sampleRate;
    m_sweepLength = static_cast<int>(m_sampleRate * std::max(durationS, 1.0f));
    m_sweepLog = logarithmic ? 1 : 0;
    // Restarts the frequency run even when a sweep is already active; only the phase carries on.
    m_sweepInc = m_sweepStart;
    SetCadence(onMs, offMs);
}

void C_TestGen::SetPulse(float levelDb, int periodMs)
{
    Select(KindPulse);
    m_pulseAmp = Amplitude(levelDb, 32768.0f);
    const double frames = std::floor(periodMs * 0.001 * m_sampleRate / m_frameLength + 0.5);
    m_pulsePeriod = std::max(1, static_cast<int>(frames));
}

// With the kind cleared, the next setter starts from fresh state, even for the kind that was just
// playing.
void C_TestGen::Stop()
{
    m_kind = KindNone;
    m_onFrames = 1;
    m_offFrames = 0;
    m_onState = true;
    m_counter = 0;
}

void C_TestGen::Generate(float* frame)
{
    // The cadence advances first, but the output follows the state at entry, so the frame that
    // completes the on count still sounds: 3 on and 2 off gives exactly 3 sounding and 2 silent
    // frames. Phases stand still during silence.
    const bool onAtEntry = m_onState;
    if (!m_onState) {
        if (++m_counter >= m_offFrames) {
            m_onState = true;
            m_counter = 0;
        }
    } else if (m_offFrames > 0) {
        if (++m_counter >= m_onFrames) {
            m_onState = false;
            m_counter = 0;
        }
    }

    const int n = m_frameLength;
    if (!onAtEntry || m_kind == KindNone) {
        std::fill(frame, frame + n, 0.0f);
        return;
    }

    switch (m_kind) {
    case KindWhite:
        for (int i = 0; i < n; ++i)
            frame[i] = m_whiteAmp * NextRandom(m_whiteState);
        break;
    case KindPink: {
        float* b = m_pink;
        for (int i = 0; i < n; ++i) {
            const float w = NextRandom(m_pinkState);
            b[0] = 0.99886f * b[0] + 0.0555179f * w;
            b[1] = 0.99332f * b[1] + 0.0750759f * w;
            b[2] = 0.969f * b[2] + 0.153852f * w;
            b[3] = 0.8665f * b[3] + 0.3104856f * w;
            b[4] = 0.55f * b[4] + 0.5329522f * w;
            b[5] = -0.7616f * b[5] - 0.016898f * w;
            // b[6] still holds the previous sample's share here, so it has to be updated after the
            // sum.
            frame[i] = m_pinkAmp * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w);
            b[6] = 0.115926f * w;
        }
        break;
    }
    case KindTone:
        for (int i = 0; i < n; ++i) {
            m_tonePhase += m_toneInc;
            frame[i] = m_toneAmp * std::sin(m_tonePhase);
            if (m_tonePhase > kTwoPi)
                m_tonePhase -= kTwoPi;
        }
        break;
    case KindDualTone:
        for (int i = 0; i < n; ++i) {
            m_dualPhase[0] += m_dualInc[0];
            m_dualPhase[1] += m_dualInc[1];
            frame[i] = m_dualAmp[0] * std::sin(m_dualPhase[0]) + m_dualAmp[1] * std::sin(m_dualPhase[1]);
            for (float& p : m_dualPhase)
                if (p > kTwoPi)
                    p -= kTwoPi;
        }
        break;
    case KindSweep: {
        float d;
        // The logarithmic step is renewed each frame from the current frequency, and the rise is
        // linear within the frame. From 100 to 1000 Hz in 1 s at 16000 Hz there are 100 blocks of
        // 160 samples, each raising the frequency by 10^(1/100), about 2.3 percent.
        if (m_sweepLog) {
            const int frames = std::max(1, m_sweepLength / 160);
            d = (std::pow(10.0f, std::log10(m_sweepEnd / m_sweepStart) / frames) - 1.0f) *
                m_sweepInc / 160.0f;
        } else {
            d = (m_sweepEnd - m_sweepStart) / m_sweepLength;
        }
        for (int i = 0; i < n; ++i) {
            m_sweepPhase += m_sweepInc;
            frame[i] = m_sweepAmp * std::sin(m_sweepPhase);
            if (m_sweepPhase > kTwoPi)
                m_sweepPhase -= kTwoPi;
            m_sweepInc += d;
            // The negated test is also true for NaN, so an invalid step returns to the start
            // frequency.
            if (!(m_sweepInc < m_sweepEnd))
                m_sweepInc = m_sweepStart; // the sweep repeats
        }
        break;
    }
    case KindPulse:
        std::fill(frame, frame + n, 0.0f);
        // Pulses are single samples of alternating sign: with a period of 100 frames, positive at
        // count 100 and negative at 200, where the count restarts.
        ++m_pulseCounter;
        if (m_pulseCounter == m_pulsePeriod) {
            frame[0] = m_pulseAmp;
        } else if (m_pulseCounter == 2 * m_pulsePeriod) {
            frame[0] = -m_pulseAmp;
            m_pulseCounter = 0;
        }
        break;
    default: break;
    }
}

} // namespace SBACP
