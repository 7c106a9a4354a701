/*
 * Measures the delay of a two-tone ping between sending and microphone, and the relative frequency
 * offset of a steady tone. MarkSent records for each sent frame whether it was loud, and Detect
 * walks through the same ring one slot per call, so both have to be called equally often.
 * C_ClockSkew works separately on sub-band frames, collecting the phase advance of one bin until
 * enough frames are in.
 */
#include "SBACP/PingClockSkew.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {
constexpr float kPeakDecay = 0.8709636f; // 10^(-0.06)
}

C_PingDetector::C_PingDetector() { SetFrequencies(800, 3000); }

void C_PingDetector::SetFrequencies(int f1, int f2)
{
    // Converts Hz to a multiple of 100 Hz, rounding down: 3000 gives 30 and 850 gives 8. A whole
    // number of periods then fits into the 160 samples.
    m_k1 = std::clamp(f1, 500, 4000) * 160 / 16000;
    m_k2 = std::clamp(f2, 500, 4000) * 160 / 16000;
    m_c1 = static_cast<float>(2.0 * std::cos(2 * M_PI * m_k1 / 160.0));
    m_c2 = static_cast<float>(2.0 * std::cos(2 * M_PI * m_k2 / 160.0));
}

void C_PingDetector::SetMinDelayMs(int ms)
{
    m_minDelay = std::clamp(ms / 10, 0, 160);
    // Each delay setter drags the other limit along, so the minimum never exceeds the maximum.
    m_maxDelay = std::max(m_maxDelay, m_minDelay);
}

void C_PingDetector::SetMaxDelayMs(int ms)
{
    m_maxDelay = std::clamp(ms / 10, 0, 160);
    m_minDelay = std::min(m_minDelay, m_maxDelay);
}

void C_PingDetector::Reset()
{
    m_sent.fill(false);
    m_write = m_read = 0;
    m_x1 = m_y1 = 0.0f;
    m_filtered.fill(0.0f);
    m_psd[0] = m_psd[1] = m_peakPsd[0] = m_peakPsd[1] = 0.0f;
    m_power = 0.0f;
    m_detect = m_timeout = m_prevSent = false;
    // -1 means that no ping is awaited. Frequencies and delay limits survive the reset.
    m_counter = -1;
    m_delay = 0;
}

void C_PingDetector::MarkSent(const float* frame)
{
    float sum = 0.0f;
    for (int i = 0; i < 160; ++i)
        sum += std::fabs(frame[i]);
    m_write = (m_write + 1) % kHistory;
    m_sent[m_write] = sum > 5242.8804f;
}

bool C_PingDetector::Detect(const float* mic)
{
    m_read = (m_read + 1) % kHistory;
    const bool sent = m_sent[m_read];
    // Only the first loud frame after a quiet one starts the count, so a ping lasting several
    // frames does not restart it. An earlier detection stays reported until this point.
    if (sent && !m_prevSent) {
        m_detect = false;
        m_counter = 0;
    }
    m_prevSent = sent;

    float s1[2] = {}, s2[2] = {};
    const float c[2] = {m_c1, m_c2};
    double energy = 0.0;
    for (int n = 0; n < 160; ++n) {
        // A first-order high-pass: a constant input gives 0, and the factor (1 + 0.8207) / 2 gives
        // gain 1 at the top of the band. Its state carries over between frames.
        const float y = 0.91034997f * (mic[n] - m_x1) + 0.8207f * m_y1;
        m_x1 = mic[n];
        m_y1 = y;
        m_filtered[n] = y;
        energy += double(y) * y;
        for (int i = 0; i < 2; ++i) {
            const float s = y + c[i] * s1[i] - s2[i];
            s2[i] = s1[i];
            s1[i] = s;
        }
    }
    m_power = static_cast<float>(energy * 0.00625);
    for (int i = 0; i < 2; ++i) {
        // The Goertzel power is scaled by 2 / 160², so a tone of amplitude A on the bin gives A² /
        // 2, its mean square, which is directly comparable with m_power.
        m_psd[i] = (s1[i] * s1[i] + s2[i] * s2[i] - c[i] * s1[i] * s2[i]) * 7.8125e-05f;
        m_peakPsd[i] *= kPeakDecay;
    }
    const bool detected = m_counter >= m_minDelay && m_counter <= m_maxDelay &&
                          m_psd[0] + m_psd[1] > 536.8709f && m_psd[0] > 4.0f * m_peakPsd[0] &&
                          m_psd[1] > 4.0f * m_peakPsd[1] && m_psd[0] + m_psd[1] > 0.25f * m_power;
    // The peaks are updated only after the comparison, since a level could never exceed four times
    // a peak that already includes it.
    for (int i = 0; i < 2; ++i)
        m_peakPsd[i] = std::max(m_peakPsd[i], m_psd[i]);
    if (detected) {
        m_detect = true;
        m_delay = std::max(0, m_counter - 1);
        m_counter = -1;
    } else if (m_counter > m_maxDelay) {
        m_timeout = true;
        m_delay = 0;
        m_counter = -1;
    }
    // An idle counter has to stay at -1, as counting it up to 0 would look like a new ping.
    if (m_counter >= 0)
        ++m_counter;
    return m_detect;
}

void C_ClockSkew::SetFrequency(float hz)
{
    // Bins are 50 Hz apart and the nearest one is taken: 5000 Hz gives bin 100.
    m_bin = std::clamp(static_cast<int>(std::floor(hz * 320.0f / 16000.0f + 0.5f)), 80, 160);
}

void C_ClockSkew::SetAveragingSeconds(float s)
{
    m_length = std::clamp(static_cast<int>(s * 1000.0f / 10.0f), 100, 1000);
}

// Stored as an amplitude ratio so that Step needs no logarithm: 20 dB gives 0.1 and 60 dB gives
// 0.001.
void C_ClockSkew::SetPeakRatioDb(float db) { m_threshold = std::pow(10.0f, -std::clamp(db, 20.0f, 60.0f) / 20.0f); }
float C_ClockSkew::PeakRatioDb() const { return -20.0f * std::log10(m_threshold); }

void C_ClockSkew::Reset()
{
    active = false;
    m_prev = Complex{};
    m_accRe = m_accIm = 0.0;
    m_count = 0;
    m_peakDetect = m_prevPeak = false;
    m_delta = 0.0f;
    m_update = false;
}

void C_ClockSkew::Step(const SubbandFrame& mic)
{
    // The setter accepts bins up to 160, so k + 2 can lie beyond the 160-bin frame:
    // bins outside the frame count as 0.
    auto bin = [&](int k) -> Complex { return (k >= 1 && k < kNumBins) ? mic[k] : Complex{}; };
    const Complex v = bin(m_bin);
    const Complex p = m_prev;
    m_prev = v;
    auto l1 = [](const Complex& c) { return std::fabs(c.re) + std::fabs(c.im); };
    const float h = l1(v);
    const float m = std::max(l1(bin(m_bin + 2)), l1(bin(m_bin - 2)));
    const bool present = h > 119.37297f && m < h * m_threshold;
    m_peakDetect = present;
    // The tone has to be present in two successive frames, otherwise the phase difference would
    // involve a frame without it. Pairs need not be contiguous, so m_count carries on after a gap.
    if (present && m_prevPeak) {
        ++m_count;
        // Adds v times the conjugate of p, whose angle is the phase advance over one frame.
        // Summing the products before taking the angle weights strong frames more and avoids
        // averaging wrapped angles.
        m_accRe += double(v.re) * p.re + double(v.im) * p.im;
        m_accIm += double(v.im) * p.re - double(v.re) * p.im;
    }
    m_prevPeak = present;
    m_update = false;
    if (m_count >= m_length) {
        const double a = std::atan2(m_accIm, m_accRe);
        // 160 / 502.65485 is 1 / pi, so this is a / (pi m_bin), the extra phase relative to what
        // the bin's frequency turns in 160 samples. At bin 80, an angle of 0.0251 gives about
        // 0.0001.
        m_delta = static_cast<float>((a / m_bin) * 160.0 / 502.65485);
        m_accRe = m_accIm = 0.0;
        m_count = 0;
        m_update = true;
    }
}

} // namespace SBACP
