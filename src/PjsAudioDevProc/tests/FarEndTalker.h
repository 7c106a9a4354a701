#pragma once
// A far-end signal for the echo-canceller tests.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace PjsAudioDevTest {

// Speech-like at 16 kHz (or rate): noise through a moving formant, in syllables with
// pauses (or, without pauses, sound in every frame); the same seed gives the same signal.
inline std::vector<short> FarEndTalker(unsigned samples, unsigned seed, double rate = 16000.0, bool pauses = true)
{
    constexpr double pi = 3.14159265358979323846;
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0, 1);
    std::vector<short> out(samples);
    double y1 = 0, y2 = 0;
    for (unsigned i = 0; i < samples; ++i) {
        const double t = i / rate;
        const double f = 500 + 400 * std::sin(2 * pi * 1.3 * t);
        const double r = 0.97, w = 2 * pi * f / rate;
        const double y = n(gen) + 2 * r * std::cos(w) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        const double env = pauses ? std::max(0.0, std::sin(2 * pi * 2.5 * t)) : 1.0;
        out[i] = short(std::clamp(y * 150 * env, -32000.0, 32000.0));
    }
    return out;
}

} // namespace PjsAudioDevTest
