#pragma once
#include <array>

namespace SBACP {

// The send equaliser: 19 gains in dB (each -12..+12) at fixed band points, joined by
// raised-cosine steps in the linear domain into one gain per bin. Single thread.
class C_Equalizer
{
public:
    static constexpr int kPoints = 19;
    static constexpr std::array<int, kPoints> kBandBins = {2, 3, 4, 5, 6, 8, 10, 13, 16, 20,
                                                           25, 32, 40, 50, 63, 80, 100, 126, 160};
    static const std::array<float, kPoints> kDefaultGains;

    C_Equalizer();
    // Clamps each to -12..+12 dB, stores them and rebuilds the per-bin gains.
    void SetGains(const std::array<float, kPoints>& db);
    const std::array<float, kPoints>& Gains() const { return m_gainsDb; }
    const std::array<float, 160>& BinGains() const { return m_eq; }

private:
    std::array<float, kPoints> m_gainsDb{};
    std::array<float, 160> m_eq{};
    std::array<float, 160> m_ramp{};
};

} // namespace SBACP
