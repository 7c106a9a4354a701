/*
 * Turns one far-end frame of 160 samples into the speaker frame. ProcessFrame filters it, measures
 * its loudness, tracks a background level, picks full gain or receive loss, and applies volume,
 * loss and limiter as one smoothed gain. SetRxLoss stores the loss and RxLossAtDelay sets the span
 * of its running minimum, so both feed the next ProcessFrame. Reset clears signal state and
 * histories but leaves volume, limiter level, filter mode and hold time as set.
 */
#include "SBACP/RxChain.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

// Smoothing step for updates of the form x += (target - x) * Coef(c): exp(-c) of the gap remains
// after one update. Coef(0.5) is about 0.39, so a gap of 100 shrinks to about 61.
float Coef(double c) { return static_cast<float>(1.0 - std::exp(-c)); }

const float kFastFall = Coef(0.25), kFastRise = Coef(1.0), kSlowFall = Coef(0.5), kSlowRise = Coef(0.02);
const float kFloorCoef = Coef(0.5), kLevelFollow = Coef(0.005), kLevelJump = Coef(0.5);
const float kPeakCoef = Coef(0.5);
const float kGainCoef = Coef(0.125);
constexpr float kInitialLevel = 23.170475f;

struct HighPass { float a1, a2, b1, c1, c2, d1, k; };
constexpr HighPass kHighPass[4] = {
    {1.9362142f, -0.9383496f, -1.9999338f, 1.9910588f, -0.9919849f, -1.9996719f, 0.9106693f},
    {1.9202353f, -0.9235457f, -1.9998965f, 1.9885465f, -0.98999196f, -1.9994874f, 0.90246236f},
    {1.8402876f, -0.85302067f, -1.9995859f, 1.974346f, -0.98009753f, -1.997949f, 0.86228067f},
    {1.7604762f, -0.788038f, -1.9990672f, 1.9574581f, -0.97032845f, -1.9953822f, 0.8235262f}};

} // namespace

C_RxChain::C_RxChain()
{
    Reset();
    SetVolume(0.0f);
    SetLimiterLevel(-2.0f);
    m_howlingMargin = 0.0f;
    m_holdTime = 10;
}

void C_RxChain::SetVolume(float db) { m_volume = std::pow(10.0f, std::clamp(db, -40.0f, 20.0f) / 20.0f); }
float C_RxChain::GetVolume_dB() const { return 20.0f * std::log10(std::clamp(m_volume, 1e-6f, 1e6f)); }

void C_RxChain::SetRxLoss(float db)
{
    m_rxLoss = std::pow(10.0f, std::clamp(db, -40.0f, 0.0f) / 20.0f);
    m_lossHistory[m_index] = m_rxLoss;
}

void C_RxChain::SetLimiterLevel(float db)
{
    m_limiterLevel = 32768.0f * std::pow(10.0f, std::clamp(db, -10.0f, 0.0f) / 20.0f);
}

float C_RxChain::GetLimiterLevel_dB() const { return 20.0f * std::log10(m_limiterLevel / 32768.0f); }

void C_RxChain::SetHighPassMode(int mode) { m_hpMode = (mode >= 1 && mode <= 4) ? mode : 0; }

int C_RxChain::GetHighPassCutoff() const
{
    static constexpr int kCutoff[5] = {0, 80, 100, 200, 300};
    return kCutoff[m_hpMode];
}

void C_RxChain::SetHowlingMargin(float db) { m_howlingMargin = std::clamp(db, -40.0f, 0.0f); }
void C_RxChain::SetHoldTime(int ms) { m_holdTime = std::clamp(ms / 10, 4, 10); }

void C_RxChain::Reset()
{
    m_hp.fill(0.0f);
    m_actY1 = m_actX1 = m_actY1b = m_energy = 0.0f;
    m_fast = m_slow = m_floor = m_candidate = m_level = kInitialLevel;
    m_stationary = m_rise = 0;
    m_runMin = m_runCand = 1.0f;
    m_runCount = 0;
    m_peak = 0.0f;
    m_peakHold = 0;
    m_buffer.fill(0.0f);
    m_gain = 1.0f;
    m_activity = false;
    m_hang = 0;
    m_rxLoss = m_limiterGain = 1.0f;
    m_lossHistory.fill(1.0f);
    m_activityHistory.fill(false);
    m_index = 0;
}

// Rounds to the nearest frame, halves upward: 239 samples give 1 frame, 240 give 2.
int C_RxChain::FramesBack(int delaySamples)
{
    return static_cast<int>(std::floor(delaySamples / 160.0 + 0.5));
}

// Reading also sets the running-minimum window to the delay in frames, limited to 0..kHistory. A
// changed window restarts the minimum at 1, because the old count and candidate belong to the old
// length.
float C_RxChain::RxLossAtDelay(int delaySamples)
{
    const int n = FramesBack(delaySamples);
    const int window = std::min(std::max(n, 0), kHistory);
    if (window != m_window) {
        m_window = window;
        m_runMin = m_runCand = 1.0f;
        m_runCount = 0;
    }
    const int slot = ((m_index - n) % kHistory + kHistory) % kHistory;
    return 20.0f * std::log10(std::clamp(m_lossHistory[slot], 1e-6f, 1e6f));
}

bool C_RxChain::ActivityAtDelay(int delaySamples) const
{
    const int n = FramesBack(delaySamples);
    return m_activityHistory[((m_index - n) % kHistory + kHistory) % kHistory];
}

void C_RxChain::ProcessFrame(float* out, const float* in, bool halfDuplex)
{
    m_index = (m_index + 1) % kHistory;

    // High-pass: two biquad sections in cascade.
    if (m_hpMode >= 1) {
        const HighPass& c = kHighPass[m_hpMode - 1];
        float w1 = m_hp[0], w2 = m_hp[1], y1 = m_hp[2], y2 = m_hp[3];
        for (int n = 0; n < 160; ++n) {
            const float w = in[n] + c.a1 * w1 + c.a2 * w2;
            const float s = w + c.b1 * w1 + w2;
            const float y = s + c.c1 * y1 + c.c2 * y2;
            out[n] = c.k * (y + c.d1 * y1 + y2);
            w2 = w1;
            w1 = w;
            y2 = y1;
            y1 = y;
        }
        m_hp = {w1, w2, y1, y2};
    } else if (out != in) {
        std::copy(in, in + 160, out);
    }

    // Activity energy: DC blocker, then the mean magnitude of the tilted signal.
    float y1 = m_actY1, x1 = m_actX1, sum = 0.0f;
    for (int n = 0; n < 160; ++n) {
        const float y = 0.973f * y1 + 0.9865f * (out[n] - x1);
        sum += std::fabs(y - 0.8119f * y1);
        x1 = out[n];
        y1 = y;
    }
    m_actY1 = m_actY1b = y1;
    m_actX1 = x1;
    const float e = sum / 160.0f * m_volume;
    m_energy = e;

    // Level tracker.
    m_fast += (e - m_fast) * (m_fast > e ? kFastFall : kFastRise);
    m_slow += (e - m_slow) * (m_slow > e ? kSlowFall : kSlowRise);
    const bool stationary = m_slow > 0.7079f * m_fast;
    if (e < m_floor) {
        m_floor += std::min(0.0f, (e - m_floor) * kFloorCoef);
        m_stationary = 0;
        m_candidate = m_slow;
    } else if (stationary) {
        ++m_stationary;
    }
    if (m_stationary > 50 && e < m_candidate)
        m_candidate += std::min(0.0f, (e - m_candidate) * kFloorCoef);
    m_rise = stationary ? m_rise + 1 : 0;
    // A steady level raises the floor once the count passes 100, or 75 after more than 20 steady
    // frames in a row. Resuming at 50 lets the next raise come sooner.
    if (m_stationary > (m_rise <= 20 ? 100 : 75)) {
        m_floor = m_candidate;
        m_candidate = m_slow;
        m_stationary = 50;
    }
    if (m_floor > 2.0f * m_level)
        m_level += (m_floor - m_level) * kLevelJump;
    float rate;
    // The level drops quickly once the sound falls below half of it, creeps while the sound stays
    // near the floor, and stands still from ten times the floor upward, so loud passages do not
    // lift it here.
    if (2.0f * m_fast < m_level)
        rate = kLevelJump;
    else if (m_fast < 10.0f * m_floor)
        rate = kLevelFollow * std::min(1.0f, m_floor / (std::max(e, m_fast) + 0.23170474f));
    else
        rate = 0.0f;
    m_level += (e - m_level) * rate;

    // Activity and hang-over.
    m_activity = e > 4.0f * std::max(m_level, kInitialLevel);
    if (m_activity)
        m_hang = m_holdTime;
    // The active frame itself uses up one count, so a hold of 10 keeps full gain for 8 quiet
    // frames after the last active one.
    if (m_hang > 0)
        --m_hang;

    // Running minimum of the receive-loss gain over the echo window.
    const float g = m_rxLoss;
    if (m_window == 0) {
        m_runMin = g;
    } else {
        if (g < m_runMin) {
            m_runMin = g;
            m_runCand = 1.0f;
            m_runCount = 0;
        } else {
            ++m_runCount;
        }
        // Lets an old minimum expire. With a window of 20 the candidate collects from count 11,
        // replaces the minimum at count 31, and the count resumes at 10.
        if (m_runCount > m_window / 2 && g < m_runCand)
            m_runCand = g;
        if (m_runCount > 3 * m_window / 2) {
            m_runMin = m_runCand;
            m_runCand = 1.0f;
            m_runCount = m_window / 2;
        }
    }

    // Peak meter (held for 5 frames, then decaying).
    float mx = 0.0f;
    for (int n = 0; n < 160; ++n)
        mx = std::max(mx, std::fabs(out[n]));
    if (m_peak < mx) {
        m_peak = mx;
        m_peakHold = 0;
    } else if (m_peakHold++ > 4) {
        m_peak += kPeakCoef * (mx - m_peak);
    }

    // Loss choice, limiter and the gain applier with its 64-sample look-ahead.
    float loss;
    if (m_hang > 0 && !halfDuplex) {
        loss = 1.0f;
        m_activityHistory[m_index] = m_runMin > 0.5f;
    } else {
        loss = m_runMin;
        m_activityHistory[m_index] = true;
    }
    const float a = m_volume * loss;
    // The lower bound 0.32768 prevents a division by zero on silence. A limit of 26028 and a
    // scaled peak of 30000 give a gain of 0.87.
    m_limiterGain = std::min(1.0f, m_limiterLevel / std::max(m_peak * a, 0.32768f));
    const float target = a * m_limiterGain;

    // The last 64 samples move to the front and the new frame goes behind them. Sixteen gain steps
    // therefore run before its first sample leaves, closing all but exp(-2), about 14%, of the gap
    // to the target.
    std::copy(m_buffer.begin() + 160, m_buffer.end(), m_buffer.begin());
    std::copy(out, out + 160, m_buffer.begin() + kLookAhead);
    for (int n = 0; n < 160; n += 4) {
        m_gain += (target - m_gain) * kGainCoef;
        for (int i = 0; i < 4; ++i)
            out[n + i] = std::clamp(m_buffer[n + i] * m_gain, -32768.0f, 32767.0f);
    }
}

} // namespace SBACP
