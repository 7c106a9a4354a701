#pragma once
// Automatic gain control of the analogue system microphone level: measures each
// captured 10 ms frame and, about every 110 ms, proposes a step of the level.
// All powers are mean squares of 16-bit samples (full scale 32768^2).
#include <memory>

#include "KtLogV2/KtLogNodeV2.h"

namespace PjsAudioDev::Agc {

class IFramePower
{
public:
    // Power of `count` samples; with writeBack a filtering implementation may rewrite them.
    virtual float Power(short* samples, int count, bool writeBack) = 0;
    virtual ~IFramePower() = default;
};

// Mean of the squared samples. Stateless.
class Classic : public IFramePower
{
public:
    float Power(short* samples, int count, bool writeBack) override;
};

// Mean square after a first-order DC-removal filter whose state carries across frames.
class DCRemoval : public IFramePower
{
public:
    float Power(short* samples, int count, bool writeBack) override;

private:
    float m_y = 0;
    float m_x = 0;
};

enum tagGainStep { LargeDecrease = -2, Decrease = -1, NoStep = 0, Increase = 1, LargeIncrease = 2 };

// One per capture stream; capture thread only.
class AutomaticGainControl
{
public:
    // The frame power comes from the raw configuration key "AgcFramePowerType"
    // (0 classic, 1 DC removal); otherwise from the operating-system type.
    AutomaticGainControl(const KtLogV2::Log& owner, unsigned clockRate);
    // Injected frame power (tests, benchmarks).
    AutomaticGainControl(const KtLogV2::Log& owner, unsigned clockRate,
                         std::unique_ptr<IFramePower> power);

    // n must be the 10 ms frame size (fatal otherwise). The samples are not changed.
    tagGainStep Process(short* samples, int n);

    bool UsesClassicPower() const;

private:
    KtLogV2::Log m_log;
    std::unique_ptr<IFramePower> m_power;
    float m_fast = 0;
    float m_fastCoef;
    float m_peakCoef;
    float m_peak = 0;
    int m_holdCount = 0;
    float m_floorInput = 0;
    float m_floorInputCoef;
    float m_minimum;
    float m_minimumCandidate;
    int m_minimumCount = 0;
    float m_noiseCoef;
    float m_noise;
    unsigned m_speechCount = 0;
    unsigned m_silenceCount = 0;
    int m_decisionCount = 0;
    bool m_increaseAllowed = true;
    int m_frameSize;
};

} // namespace PjsAudioDev::Agc
