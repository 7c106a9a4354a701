#pragma once
// The synthetic echo every canceller benchmark runs on: far-end shaped noise and its echo
// at the microphone through a 997-sample bulk delay plus a 600-sample decaying tail at
// 10 dB echo return loss, over a low noise floor.
#include <cmath>
#include <random>
#include <vector>

// len samples of each; gen goes on from where the signals leave it.
inline void MakeSyntheticEcho(std::mt19937& gen, size_t len, std::vector<float>& far, std::vector<float>& mic)
{
    std::normal_distribution<float> n(0.0f, 1.0f);
    far.resize(len);
    float y = 0.0f;
    for (auto& v : far) {
        y = 0.7f * y + n(gen);
        v = y * 2000.0f;
    }
    std::vector<float> h(997 + 600, 0.0f);
    double e = 0;
    for (int i = 0; i < 600; ++i) {
        h[997 + i] = n(gen) * std::exp(-i / 120.0f);
        e += double(h[997 + i]) * h[997 + i];
    }
    const float g = static_cast<float>(std::pow(10.0, -0.5) / std::sqrt(e));
    mic.assign(len, 0.0f);
    for (size_t k = 0; k < h.size(); ++k)
        if (h[k] != 0.0f)
            for (size_t i = k; i < len; ++i)
                mic[i] += g * h[k] * far[i - k];
    for (auto& v : mic)
        v += n(gen) * 3.0f;
}
