#pragma once
#include <array>
#include <memory>
#include <vector>

#include "SBACP/AdaptiveDelay.h"
#include "SBACP/Commands.h"
#include "SBACP/EchoCanceller.h"
#include "SBACP/PingClockSkew.h"
#include "SBACP/RxChain.h"
#include "SBACP/SubbandFilterBank.h"
#include "SBACP/TestGen.h"

namespace SBACP {

// The peak meter of the engine: a peak is held for 5 frames, then decays.
struct C_PeakMeter
{
    float level = 0.0f;
    int hold = 0;
    void Update(const float* frame);
    void Reset() { level = 0.0f, hold = 0; }
};

// The engine behind C_SBACP: every stage, the delay lines that align the microphone with
// the speaker reference, the enable flags, test modes and probe bookkeeping, and the two
// frame paths. Owns all its storage (engines in one process are independent); allocates
// nothing per frame. Not thread-safe: the caller serialises every call.
class C_SBACPCore
{
public:
    static constexpr int kRefRing = 30720;   // samples (192 frames)
    static constexpr int kMicLine = 5120;    // samples (32 frames)
    static constexpr int kMaxBaseDelay = 25600;
    static constexpr int kDepthMax = 31;

    C_SBACPCore();

    void ProcessRxFrame(float* farEnd, float* speaker);
    void WriteMicFrames(const float* const* mics);
    void ProcessTxFrame(float* send);
    void Restart();

    // ---- settings ----
    void SetTestMode(int mode);
    int TestMode() const { return m_testMode; }
    void SetBandLimitMode(int mode);
    int BandLimitMode() const { return m_bandLimitMode; }
    int ActiveSubbands() const { return m_activeSubbands; }
    void SetAudioDelay(int samples);
    // Moves the reference by samples against the microphone, keeping what the ring
    // holds: positive delays it (its latest samples come again), negative skips reference
    // samples not read yet. The base delay stays within 0..kMaxBaseDelay: what lies
    // beyond is left to the adaptive delay.
    void ShiftReference(int samples);
    void SetAudioDelayMax(int samples);
    int BaseDelay() const { return m_baseDelay; }
    void SetMicGain(float db);
    float MicGainDb() const;
    void SetEnable(int index, bool on);
    void SetEnableMask(unsigned mask);
    bool GetEnable(int index) const { return m_aec.Enable(index); }
    void SetNumberOfMics(int n);
    int NumberOfMics() const { return m_numMics; }
    void SetSteeredMic(int index);
    int SteeredMic() const { return m_steeredMic; }
    void SetFreeze(bool freeze);
    bool Freeze() const { return m_aec.Freeze(); }

    // Generator placement: 0 off, 1 "tx", 2 "rx", 3 "mic", 4 "spk".
    void SetGeneratorTarget(int target) { m_genTarget = target; }
    int GeneratorTarget() const { return m_genTarget; }
    void SetGeneratorKind(int kind) { m_genKind = kind; }
    int GeneratorKind() const { return m_genKind; }
    C_TestGen& Generator() { return *m_gen; }

    // ---- probes ----
    void SetProbeMode(int mode);
    int ProbeMode() const { return m_probeMode; }
    void SetProbePeriodMs(int ms) { m_probePeriod = ms / 10; }
    int ProbePeriod() const { return m_probePeriod; }
    int ProbeFrameCounter() const { return m_probeFrames; }
    void DumpProbes();

    // ---- state ----
    int AudioDelayMin() const { return m_baseDelay; }
    int AudioDelayMax() const;
    int AudioDelay() const;
    bool DelayChange() const { return m_delay.DelayChange(); }
    bool DelayUpdate() const { return m_delay.DelayUpdate(); }
    float MicLevel() const { return m_micPeak.level; }
    float SpkLevel() const { return m_spkPeak.level; }
    bool MicClip() const { return m_micClip; }
    int MicDepth() const { return m_micDepth; }
    int SpkDepth() const { return m_refDepth; }
    int RefWriteIndex() const { return m_refWrite; }
    int RefReadIndex() const { return m_refRead; }

    C_EchoCanceller& Canceller() { return m_aec; }
    const C_EchoCanceller& Canceller() const { return m_aec; }
    C_RxChain& RxChain() { return m_rx; }
    const C_RxChain& RxChain() const { return m_rx; }
    C_AdaptiveDelay& AdaptiveDelay() { return m_delay; }
    const C_AdaptiveDelay& AdaptiveDelay() const { return m_delay; }
    C_PingDetector& Ping() { return m_ping; }
    const C_PingDetector& Ping() const { return m_ping; }
    C_ClockSkew& ClockSkew() { return m_skew; }
    const C_ClockSkew& ClockSkew() const { return m_skew; }
    C_CommandTable& Commands() { return m_commands; }

private:
    void WriteRef(const float* frame);
    const float* ReadRef();
    void RunGenerator(int target, float* frame);
    int ReferenceDelay() const;

    C_CommandTable m_commands;
    int16_t m_dither = 12345;
    C_RxChain m_rx;
    C_AdaptiveDelay m_delay;
    int m_baseDelay = 0;
    int m_refRead = 0, m_refWrite = 0, m_refDepth = 0;
    std::vector<float> m_refRing;
    C_PingDetector m_ping;
    C_ClockSkew m_skew;
    C_EchoCanceller m_aec;
    int m_numMics = 1;
    int m_steeredMic = 0;
    int m_activeSubbands = kNumBins;
    bool m_micClip = false;
    std::vector<float> m_micLine;
    int m_micRead = 0, m_micWrite = 0, m_micDepth = 0;
    C_SubbandAnalysis m_micBank;
    C_SubbandAnalysis m_refBank;
    C_SubbandSynthesis m_synthesis;
    C_PeakMeter m_micPeak, m_spkPeak;
    int m_bandLimitMode = 0;
    int m_probeMode = 0, m_probeFrames = 0, m_probePeriod = 100;
    int m_testMode = 0;
    std::unique_ptr<C_TestGen> m_gen;
    int m_genKind = 0, m_genTarget = 0;
    SubbandFrame m_micFrame{}, m_refFrame{};
    std::array<float, kFrameSize> m_micSamples{};
};

} // namespace SBACP
