#pragma once
#include <array>

#include "SBACP/EchoCanceller.h"
#include "SBACP/PfaFft.h"

namespace SBACP {

// Bulk delay of the echo in whole frames (0..32), measured with up to eight sections of
// shadow filters (8 taps per bin over bins 2..79) on the reference delayed by 0, 4, ..
// 28 frames; the reference sub-band frame is returned delayed by it. Each move raises the
// delay-change flag for that frame. Owns its delay ring (a second engine is independent).
// Single thread: the send path. No allocation per frame.
class C_AdaptiveDelay
{
public:
    static constexpr int kSections = 8;
    static constexpr int kBins = 80;       // bins 0..79; 2..79 are used
    static constexpr int kTaps = 8;
    static constexpr int kHistory = 64;
    static constexpr int kRingFrames = 33;
    static constexpr int kMaxDelay = 32;
    static constexpr int kAdParts = 5;

    C_AdaptiveDelay();

    // Clears filters, measures and the ring; keeps the delay, ring positions and freeze.
    void Reset();
    // One frame: d and x are the microphone and reference sub-band frames, noise the
    // canceller's speaker noise level of partitions 0..4 (previous frame). Returns x
    // delayed by the current delay: valid until the next call.
    const SubbandFrame& Process(const SubbandFrame& d, const SubbandFrame& x, const float* noise);

    void SetFreeze(bool freeze) { m_freeze = freeze; }
    bool Freeze() const { return m_freeze; }
    // Delay range in frames (clamped to 0..32); the sections in use follow from it
    // ((range - 1) / 4 + 1, 1..8).
    void SetDelayRange(int frames);
    int DelayRange() const { return m_range; }
    int Sections() const { return m_sections; }

    int Delay() const { return m_delay; }
    bool DelayChange() const { return m_delayChange; }
    bool DelayUpdate() const { return m_delayUpdate; }
    int BestSection() const { return m_bestSection; }
    int TapsDelay() const { return m_tapsDelay; }
    float TapsPhaseRatio() const { return m_tapsPhaseRatio; }
    float ForeErle(int s) const { return m_foreErle[s]; }
    float BackErle(int s) const { return m_backErle[s]; }
    bool BackTapsReset(int s) const { return m_backReset[s]; }
    bool ForeTapsReset(int s) const { return m_foreReset[s]; }
    bool TapsUpdate(int s) const { return m_tapsUpdate[s]; }
    float Profile(int i) const { return m_profile[i]; }
    const Complex& BackTap(int s, int bin, int t) const { return m_back[s][bin][t]; }
    const Complex& ForeTap(int s, int bin, int t) const { return m_fore[s][bin][t]; }

    // Arrays for the probes (sections x partitions, row-major).
    const float* SpkPartEnergies() const { return &m_spkPart[0][0]; }
    const float* BackPartEnergies() const { return &m_backPart[0][0]; }
    const float* ForePartEnergies() const { return &m_forePart[0][0]; }
    const float* BackPartErls() const { return &m_backPartErl[0][0]; }
    const float* BackPartErles() const { return &m_backPartErle[0][0]; }
    const float* ForePartErles() const { return &m_forePartErle[0][0]; }
    const float* MicPartEnergies() const { return m_micPart.data(); }
    const float* BackErles() const { return m_backErle.data(); }
    const float* ForeErles() const { return m_foreErle.data(); }
    const float* BackForeRatios() const { return m_backForeRatio.data(); }
    const float* ForeBackRatios() const { return m_foreBackRatio.data(); }
    const float* BestSectionRatios() const { return m_bestRatio.data(); }
    const bool* DoubleTalks() const { return m_doubleTalk.data(); }
    const bool* BackTapsResets() const { return m_backReset.data(); }
    const bool* ForeTapsResets() const { return m_foreReset.data(); }
    const bool* TapsUpdates() const { return m_tapsUpdate.data(); }

    // The step that follows the candidate delay c (for tests of the hysteresis rules):
    // moves the delay when (update and c < delay) or c > delay + hysteresis.
    void ApplyCandidate(int c, bool update);

private:
    using Taps = std::array<std::array<std::array<Complex, kTaps>, kBins>, kSections>;
    using PerPart = std::array<std::array<float, kAdParts>, kSections>;
    using PerSection = std::array<float, kSections>;

    void RunSection(int s, const SubbandFrame& d, const float* noise);
    void ExamineDelay();

    C_RealFft m_fft;
    int m_delay = 0;
    int m_readPos = 0;
    int m_writePos = 0;
    std::array<SubbandFrame, kRingFrames> m_ring{};
    std::array<std::array<Complex, kHistory>, kBins> m_history{};
    Taps m_back{};
    Taps m_fore{};
    std::array<std::array<Complex, kBins>, kSections> m_error{};
    int m_histIndex = 0;
    std::array<std::array<float, kBins>, kSections> m_power{};
    PerPart m_spkPart{}, m_backPart{}, m_forePart{}, m_ss{}, m_ds{}, m_backPartErl{}, m_echoPeak{};
    PerPart m_backPartErle{}, m_forePartErle{};
    std::array<float, kAdParts> m_micPart{};
    PerSection m_backErle{}, m_foreErle{}, m_backForeRatio{}, m_foreBackRatio{}, m_bestRatio{};
    std::array<bool, kSections> m_doubleTalk{}, m_backReset{}, m_foreReset{}, m_tapsUpdate{};
    std::array<bool, kSections> m_active{};
    int m_sections = kSections;
    int m_bestSection = 0;
    std::array<float, 36> m_profile{};
    std::array<Complex, kBins> m_irSpectrum{};
    std::array<float, 2 * kBins> m_ir{};
    float m_tapsPhaseRatio = 1.0f;
    int m_tapsDelay = 0;
    int m_range = kMaxDelay;
    int m_hysteresis = 0;
    bool m_delayUpdate = false;
    bool m_delayChange = false;
    bool m_freeze = false;
};

} // namespace SBACP
