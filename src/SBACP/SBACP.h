#pragma once
#include <memory>

namespace SBACP {

class C_SBACPCore;

// The 16 kHz sub-band acoustic echo canceller: 160-sample frames (10 ms) of floats on the
// 16-bit scale (full scale 32768). A thin handle over one engine core; engines in one
// process are independent. Not thread-safe: the caller serialises every call (the
// audio-device layer holds one mutex around each). No call allocates after construction.
class C_SBACP
{
public:
    C_SBACP();
    ~C_SBACP();
    C_SBACP(const C_SBACP&) = delete;
    C_SBACP& operator=(const C_SBACP&) = delete;

    // One playback frame: farEnd is read and modified in place, speaker written (what the
    // speaker plays and the echo reference). The two may be the same buffer.
    void ProcessRx(float* farEnd, float* speaker);
    // One capture frame per microphone (one), then the send frame (160 floats, written).
    // Without a waiting reference frame the send frame is silence.
    void ProcessTx(const float* const* mics, float* send);
    // Clears delay lines, ring and adaptive state and the test mode; keeps every setting.
    void Restart();
    // The echo moved by samples against the frames' pairing (positive: later); the
    // reference follows it, within the base delay's range.
    void ShiftReference(int samples);

    void SetProbeMode(int mode);
    int GetProbeMode() const;
    void SetProbePeriod(int ms);
    void DumpProbes();
    bool GetEnable(int index) const;

    const char* GetVer() const { return "01.24Z"; }
    const char* GetDate() const { return "12/13/13"; }
    const char* GetProdID() const { return "SBACP_16kHz_10ms"; }
    const char* GetPlatform() const { return "Win32-Float"; }
    static int GetSampleRate() { return 16000; }
    static int GetFrameSize() { return 160; }
    int GetAudioDelayMin() const;
    int GetAudioDelayMax() const;
    int GetAudioDelay() const;
    bool GetDelayChange() const;
    bool GetDelayUpdate() const;
    int GetNumberOfMics() const;
    float GetMicGain_dB() const;
    float GetMicLevel_dB() const;
    float GetSpkLevel_dB() const;
    float GetVolume_dB() const;
    float GetTxAGC_Ref_dB() const;
    float GetTxNoiseMax_dB() const;
    float GetTxAGC_SpeechLevel_dB() const;
    float GetFullBandERL_dB() const;
    float GetFullBandERLE_dB() const;
    bool GetFreeze() const;
    int GetForgetDecRatio() const;
    int GetBandLimitMode() const;
    int GetTestMode() const;
    int GetPingFreq1() const;
    int GetPingFreq2() const;
    int GetPingDelayMin() const;
    int GetPingDelayMax() const;
    bool GetPingDetect() const;
    bool GetPingTimeout() const;
    int GetPingDelay() const;
    float GetClockSkewDelta() const;
    bool GetClockSkewUpdate() const;
    bool GetSignalDetect() const;
    bool GetSpeechDetect() const;
    bool GetSpeakerDetect() const;
    int GetMicDelayLineDepth() const;
    int GetMicDelayLineDepthMax() const { return 31; }
    int GetSpkDelayLineDepth() const;
    int GetSpkDelayLineDepthMax() const { return 31; }

    // The engine behind the handle (console commands, tests).
    C_SBACPCore& Core() { return *m_core; }
    const C_SBACPCore& Core() const { return *m_core; }

private:
    std::unique_ptr<C_SBACPCore> m_core;
};

} // namespace SBACP
