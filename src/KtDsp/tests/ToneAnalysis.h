#pragma once
// Test helpers: the strongest frequencies of a block of samples, measured with a
// windowed single-bin DFT at every integer frequency (independent of the generator's
// tables), and tone synthesis in double precision for the detector tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace KtDspTest {

inline double PowerAt(const std::vector<int>& x, double freq, double rate = 8000.0)
{
    double re = 0, im = 0;
    const double n = double(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / (n - 1));
        const double ph = 2 * M_PI * freq * double(i) / rate;
        re += w * x[i] * std::cos(ph);
        im -= w * x[i] * std::sin(ph);
    }
    return re * re + im * im;
}

// The two strongest spectral peaks between 250 and 3100 Hz, higher first.
inline std::pair<int, int> TwoPeaks(const std::vector<int>& x)
{
    std::vector<double> p;
    for (int f = 250; f <= 3100; ++f) p.push_back(PowerAt(x, f));
    int best = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] > p[best]) best = int(i);
    int second = -1;
    for (size_t i = 0; i < p.size(); ++i)
    {
        if (std::abs(int(i) - best) < 40) continue;  // outside the first peak's main lobe
        if (second < 0 || p[i] > p[second]) second = int(i);
    }
    int a = best + 250, b = second + 250;
    return a > b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// A dual tone with the given peak amplitude per tone, duration in samples at rate.
inline void AppendTone(std::vector<int16_t>& out, double f1, double f2, double peak1, double peak2,
                       int samples, double rate = 8000.0)
{
    for (int i = 0; i < samples; ++i)
    {
        const double v = peak1 * std::sin(2 * M_PI * f1 * i / rate) + peak2 * std::sin(2 * M_PI * f2 * i / rate);
        out.push_back(int16_t(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
}

inline void AppendSilence(std::vector<int16_t>& out, int samples)
{
    out.insert(out.end(), size_t(samples), int16_t(0));
}

// Peak amplitude of one tone at a level in dBm0 (G.711 convention: a full-scale sine of
// peak 32768 is 3.14 dBm0).
inline double PeakForDbm0(double dbm0)
{
    return 32768.0 * std::pow(10.0, (dbm0 - 3.14) / 20.0);
}

} // namespace KtDspTest
