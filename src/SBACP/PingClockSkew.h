#pragma once
#include <array>

#include "SBACP/SubbandFilterBank.h"

namespace SBACP {

// Acoustic round-trip delay from dual-tone pings (test mode 5): the receive path marks the
// played frames that carry a ping, the send path looks for both tones on the microphone.
// Delays are in frames. Single thread (the engine serialises its calls).
class C_PingDetector
{
public:
    static constexpr int kHistory = 192;

    C_PingDetector();
    void SetFrequencies(int f1Hz, int f2Hz); // each 500..4000 Hz, 100 Hz steps
    int Freq1() const { return m_k1 * 100; }
    int Freq2() const { return m_k2 * 100; }
    // Search window in ms (frames = ms / 10, 0..160); the other end follows.
    void SetMinDelayMs(int ms);
    void SetMaxDelayMs(int ms);
    int MinDelay() const { return m_minDelay; }
    int MaxDelay() const { return m_maxDelay; }

    void MarkSent(const float* frame);
    bool Detect(const float* mic);
    void Reset();

    bool DetectFlag() const { return m_detect; }
    bool TimeoutFlag() const { return m_timeout; }
    int Delay() const { return m_delay; }
    float Power() const { return m_power; }
    float ToneLevel(int i) const { return m_psd[i]; }
    float PeakLevel(int i) const { return m_peakPsd[i]; }

private:
    std::array<bool, kHistory> m_sent{};
    int m_write = 0, m_read = 0;
    float m_x1 = 0, m_y1 = 0;
    int m_k1 = 8, m_k2 = 30;
    float m_c1 = 0, m_c2 = 0;
    std::array<float, 160> m_filtered{};
    float m_psd[2] = {}, m_peakPsd[2] = {};
    float m_power = 0;
    bool m_detect = false, m_timeout = false, m_prevSent = false;
    int m_counter = -1;
    int m_delay = 0;
    int m_minDelay = 0, m_maxDelay = 160;
};

// Relative drift of the speaker and microphone clocks from the phase advance of a steady
// tone in one sub-band bin (test mode 6). Single thread.
class C_ClockSkew
{
public:
    void SetFrequency(float hz);               // bin 80..160
    int Bin() const { return m_bin; }
    float Frequency() const { return m_bin * 50.0f; }
    void SetAveragingSeconds(float s);         // 100..1000 frames
    int AveragingFrames() const { return m_length; }
    void SetPeakRatioDb(float db);             // 20..60 dB
    float PeakRatioDb() const;

    void Step(const SubbandFrame& mic);
    void Reset();

    bool active = false;
    bool PeakDetect() const { return m_peakDetect; }
    bool Update() const { return m_update; }
    float Delta() const { return m_delta; }

private:
    int m_bin = 80;
    Complex m_prev{};
    double m_accRe = 0, m_accIm = 0;
    int m_length = 400;
    int m_count = 0;
    bool m_peakDetect = false, m_prevPeak = false;
    float m_threshold = 0.1f;
    float m_delta = 0;
    bool m_update = false;
};

} // namespace SBACP
