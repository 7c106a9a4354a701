#pragma once
#include <array>

namespace SBACP {

// The receive chain: far-end frame to speaker frame. High-pass filter, far-end activity
// detection, volume, receive loss while the far end is quiet (or half duplex is
// requested), and a peak limiter with a 4 ms look-ahead (the output is 64 samples late).
// Keeps 192 frames of receive loss and activity for the send path. Single thread.
class C_RxChain
{
public:
    static constexpr int kHistory = 192;
    static constexpr int kLookAhead = 64;

    C_RxChain();

    void SetVolume(float db);           // -40..+20 dB
    float GetVolume_dB() const;
    float Volume() const { return m_volume; }
    void SetRxLoss(float db);           // -40..0 dB, written into the history
    float RxLossGain() const { return m_rxLoss; }
    void SetLimiterLevel(float db);     // -10..0 dB below full scale
    float LimiterLevel() const { return m_limiterLevel; }
    float GetLimiterLevel_dB() const;
    void SetHighPassMode(int mode);     // 1..4, anything else 0 (off)
    int HighPassMode() const { return m_hpMode; }
    int GetHighPassCutoff() const;      // Hz
    void SetHowlingMargin(float db);    // -40..0 dB
    float GetHowlingMargin() const { return m_howlingMargin; }
    void SetHoldTime(int ms);           // frames = ms / 10, 4..10
    int GetHoldTime() const { return m_holdTime * 10; }

    // One frame: speaker out (160), far-end in (160; may be the same buffer).
    void ProcessFrame(float* speaker, const float* farEnd, bool halfDuplex);
    // Receive loss (dB) and activity recorded n frames back, n = delay / 160 rounded.
    float RxLossAtDelay(int delaySamples);
    bool ActivityAtDelay(int delaySamples) const;
    void Reset();

    bool Activity() const { return m_activity; }
    int HangCounter() const { return m_hang; }
    float LimiterGain() const { return m_limiterGain; }
    float RunningMinimum() const { return m_runMin; }
    float TrackedLevel() const { return m_level; }
    float ActivityEnergy() const { return m_energy; }
    float PeakLevel() const { return m_peak; }
    int HistoryIndex() const { return m_index; }

private:
    static int FramesBack(int delaySamples);

    std::array<float, 4> m_hp{};
    int m_hpMode = 1;
    float m_actY1 = 0, m_actX1 = 0, m_actY1b = 0, m_energy = 0;
    float m_fast = 0, m_slow = 0, m_floor = 0, m_candidate = 0;
    int m_stationary = 0, m_rise = 0;
    float m_level = 0;
    float m_runMin = 1, m_runCand = 1;
    int m_runCount = 0, m_window = 0;
    int m_peakHold = 0;
    float m_peak = 0;
    std::array<float, kLookAhead + 160> m_buffer{};
    float m_gain = 1;
    bool m_activity = false;
    int m_hang = 0;
    int m_holdTime = 10;
    float m_limiterLevel = 26028.2f;
    float m_limiterGain = 1;
    float m_volume = 1;
    float m_rxLoss = 1;
    std::array<float, kHistory> m_lossHistory{};
    std::array<bool, kHistory> m_activityHistory{};
    int m_index = 0;
    float m_howlingMargin = 0;
};

} // namespace SBACP
