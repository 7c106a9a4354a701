/*
 * Turns gains given in dB at fixed band points into one linear gain per bin. The constructor
 * computes the interpolation weights once and then applies the default gains through SetGains,
 * which reads those weights, so the ramp has to be filled first.
 */
#include "SBACP/Equalizer.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

const std::array<float, C_Equalizer::kPoints> C_Equalizer::kDefaultGains = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.1f, 2.4f, 4.0f, 4.4f, 5.0f, 6.0f, 6.0f};

C_Equalizer::C_Equalizer()
{
    for (int i = 1; i < kPoints; ++i) {
        const int a = kBandBins[i - 1], b = kBandBins[i];
        // The weight is 0 at the lower point and stays below 1, so a band point gets exactly its
        // own gain. Between bins 8 and 10, bin 9 has weight 0.5. The last point, 160, lies outside
        // the array and only shapes bins 127 to 159.
        for (int c = 0; c < b - a && a + c < 160; ++c)
            m_ramp[a + c] = static_cast<float>(0.5 * (1.0 - std::cos(M_PI * c / (b - a))));
    }
    SetGains(kDefaultGains);
}

void C_Equalizer::SetGains(const std::array<float, kPoints>& db)
{
    for (int i = 0; i < kPoints; ++i)
        m_gainsDb[i] = std::clamp(db[i], -12.0f, 12.0f);
    float prev = std::pow(10.0f, m_gainsDb[0] / 20.0f);
    for (int i = 1; i < kPoints; ++i) {
        const float g = std::pow(10.0f, m_gainsDb[i] / 20.0f);
        const int from = i == 1 ? 2 : kBandBins[i - 1];
        for (int bin = from; bin < std::min(kBandBins[i], 160); ++bin)
            m_eq[bin] = prev + (g - prev) * m_ramp[bin];
        prev = g;
    }
    // The bands start at bin 2, so the two bins below it take its gain.
    m_eq[0] = m_eq[1] = m_eq[2];
}

} // namespace SBACP
