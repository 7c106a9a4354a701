#pragma once
#include <cstdint>

namespace SBACP {

// Synthetic test signals for one frame of the engine: white and pink noise, a tone, a dual
// tone, a linear or logarithmic sweep, or single-sample pulses, switched on and off by a
// cadence. Samples are on the 16-bit scale and overwrite the frame. Levels are clamped to
// -120 .. 0 dB, frequencies to 0 .. rate/2. Owned by the engine core; one thread.
class C_TestGen
{
public:
    enum Kind { KindNone = 0, KindWhite, KindPink, KindTone, KindDualTone, KindSweep, KindPulse };

    C_TestGen(int sampleRate = 16000, int frameLength = 160);

    void SetWhite(float levelDb, int onMs, int offMs);
    void SetPink(float levelDb, int onMs, int offMs);
    void SetTone(float levelDb, float freqHz, int onMs, int offMs);
    void SetDualTone(float level1Db, float level2Db, float freq1Hz, float freq2Hz, int onMs,
                     int offMs);
    void SetSweep(float levelDb, float freq1Hz, float freq2Hz, float durationS, bool logarithmic,
                  int onMs, int offMs);
    void SetPulse(float levelDb, int periodMs);
    void Stop();

    // Writes frameLength samples (zeros while the cadence is off or no kind is set).
    void Generate(float* frame);

    int GetKind() const { return m_kind; }
    int OnFrames() const { return m_onFrames; }
    int OffFrames() const { return m_offFrames; }
    bool IsOn() const { return m_onState; }
    int PulsePeriod() const { return m_pulsePeriod; }

private:
    void Select(int kind);
    void SetCadence(int onMs, int offMs);
    static float NextRandom(uint16_t& state);

    int m_frameLength;
    int m_sampleRate;
    int m_kind = KindNone;

    int m_frameMs;
    int m_onFrames = 1;
    int m_offFrames = 0;
    bool m_onState = true;
    int m_counter = 0;

    float m_whiteAmp = 0.0f;
    uint16_t m_whiteState = 0;
    float m_pinkAmp = 0.0f;
    uint16_t m_pinkState = 0;
    float m_pink[7] = {};

    float m_toneAmp = 0.0f, m_toneInc = 0.0f, m_tonePhase = 0.0f;

    float m_dualAmp[2] = {}, m_dualInc[2] = {}, m_dualPhase[2] = {};

    float m_sweepAmp = 0.0f, m_sweepInc = 0.0f, m_sweepPhase = 0.0f;
    float m_sweepStart = 0.0f, m_sweepEnd = 0.0f;
    int m_sweepLength = 0;
    int m_sweepLog = 0;

    float m_pulseAmp = 0.0f;
    int m_pulsePeriod = 1;
    int m_pulseCounter = 0;
};

} // namespace SBACP
