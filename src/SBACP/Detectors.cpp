/*
 * Two per-frame detectors that work on sub-band data. The dual-tone detector picks up to two peaks
 * from the bin magnitudes, smooths their levels and the level of everything else, and keeps a peak
 * only if it stands clear of that floor. The speech detector turns excess powers into an
 * autocorrelation, searches it for a pitch and compares the result with the pitch of the previous
 * call. Both carry smoothed or held state between calls, so they expect one Detect per frame in
 * time order.
 */
#include "SBACP/Detectors.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

const float kAlpha = static_cast<float>(1.0 - std::exp(-0.5));
constexpr float kContrast = 25.12f; // 28 dB in magnitude

} // namespace

void C_DualToneDetector::Detect(const SubbandFrame& x)
{
    auto& m = m_magn;
    for (int k = kFirstBin; k <= kLastBin; ++k)
        m[k] = std::fabs(x[k].re) + std::fabs(x[k].im);

    // Main peak: counts only when some bin lies 28 dB below the running maximum.
    int k1 = kFirstBin;
    // In a silent frame no bin is below the maximum, so there is no contrast and k1 becomes 0,
    // meaning no tone.
    float runMax = m[kFirstBin];
    bool contrast = false;
    for (int k = kFirstBin; k <= kLastBin; ++k) {
        if (m[k] > runMax) {
            runMax = m[k];
            k1 = k;
        }
        if (m[k] * kContrast < runMax)
            contrast = true;
    }
    if (!contrast)
        k1 = 0;

    int second = 0;
    if (k1 > 0) {
        int lower = 0, upper = 0;
        // Below: off the main peak's flank, then the largest bin before a deep dip.
        if (k1 - 2 >= kFirstBin) {
            // Starts two bins off the peak and walks away from it while the level falls, so the
            // main tone's own skirt is not taken for a second tone. If no bin 28 dB below the best
            // one follows, this side yields nothing.
            int i = k1 - 2;
            while (i > kFirstBin && m[i] <= m[i + 1])
                --i;
            float best = -1.0f;
            int kept = 0;
            for (int j = i; j >= kFirstBin; --j) {
                if (m[j] > best) {
                    best = m[j];
                    kept = j;
                }
                if (m[j] * kContrast < best) {
                    lower = kept;
                    break;
                }
            }
        }
        if (k1 + 2 <= kLastBin) {
            int i = k1 + 2;
            while (i < kLastBin && m[i] <= m[i - 1])
                ++i;
            float best = -1.0f;
            int kept = 0;
            for (int j = i; j <= kLastBin; ++j) {
                if (m[j] > best) {
                    best = m[j];
                    kept = j;
                }
                if (m[j] * kContrast < best) {
                    upper = kept;
                    break;
                }
            }
        }
        // The stronger side wins; on a tie the lower one is kept.
        second = (upper > 0 && (lower == 0 || m[lower] < m[upper])) ? upper : lower;
    }
    int f1 = k1, f2 = second;
    if (f1 > 0 && f2 > 0 && f2 < f1)
        std::swap(f1, f2);
    if (f1 == 0 && f2 > 0)
        std::swap(f1, f2);
    m_freq1 = f1;
    m_freq2 = f2;

    // A slot without a tone is fed 0, so its level fades by about 39% per frame.
    m_peak1 += kAlpha * ((m_freq1 ? m[m_freq1] : 0.0f) - m_peak1);
    m_peak2 += kAlpha * ((m_freq2 ? m[m_freq2] : 0.0f) - m_peak2);

    float candidate = 0.0f;
    auto scan = [&](int from, int to) {
        for (int k = std::max(from, kFirstBin); k <= std::min(to, kLastBin); ++k)
            candidate = std::max(candidate, m[k]);
    };
    if (m_freq1 == 0) {
        scan(kFirstBin, kLastBin);
    } else {
        // The floor is the largest magnitude at least three bins away from both tones. For tones
        // at bins 14 and 24 the ranges are 6..11, 17..21 and 27..75.
        scan(kFirstBin, m_freq1 - 3);
        if (m_freq2 > 0)
            scan(m_freq1 + 3, m_freq2 - 3);
        scan(std::max(m_freq1, m_freq2) + 3, kLastBin);
    }
    m_floor += kAlpha * (candidate - m_floor);

    // Each slot is judged alone, so Freq1 can be 0 while Freq2 is set. With all levels at 0 the
    // comparison still clears both.
    if (m_peak1 <= kContrast * m_floor)
        m_freq1 = 0;
    if (m_peak2 <= kContrast * m_floor)
        m_freq2 = 0;
    m_dualTone = m_freq1 > 0 || m_freq2 > 0;
}

C_SpeechDetector::C_SpeechDetector() : m_ifft(160, 80) {}

void C_SpeechDetector::Reset()
{
    m_contrast.fill(0.0f);
    m_autocorr.fill(0.0f);
    m_pitch = 0.0f;
    m_hold = 0;
    m_speech = false;
}

float C_SpeechDetector::Search(int lo, int hi, float t0) const
{
    lo = std::clamp(lo, kMinLag, kMaxLag);
    hi = std::clamp(hi, kMinLag, kMaxLag);
    const auto& r = m_autocorr;
    int m = lo;
    for (int lag = lo; lag <= hi; ++lag)
        if (r[lag] > r[m])
            m = lag;
    // A maximum at a limit may belong to a peak outside the range. It is returned unjudged, and
    // Detect turns it into no pitch.
    if (m == kMinLag || m == kMaxLag)
        return static_cast<float>(m);
    if (r[m] >= 0.4f * r[0]) {
        const float d = r[m - 1] + r[m + 1] - 2.0f * r[m];
        if (d < 0.0f) {
            // Vertex of the parabola through three points: values 0.6, 1.0 and 0.8 give d = -0.6
            // and move the lag up by 0.17.
            const float t = m + 0.5f * (r[m - 1] - r[m + 1]) / d;
            // A lag close to the previous pitch passes with a weaker peak, 0.4 instead of 0.5 of
            // r[0].
            const bool near = std::fabs(t - t0) < 2.0f;
            if (r[m] >= (near ? 0.4f : 0.5f) * r[0])
                return t;
        }
    }
    return 0.0f;
}

void C_SpeechDetector::Detect(const float* p, bool gate)
{
    m_contrast[0] = m_contrast[1] = m_contrast[158] = m_contrast[159] = 0.0f;
    for (int b = 2; b < 158; ++b)
        m_contrast[b] = std::max(0.0f, p[b] - 0.5f * (p[b - 2] + p[b + 2]));
    m_ifft.Transform(m_autocorr.data(), m_contrast.data());

    const float t0 = m_pitch;
    float t = Search(kMinLag, kMaxLag, t0);
    if (t > 0.0f && t0 > 0.0f) {
        // Corrects octave errors. With t = 160 and a previous pitch of 80, half the lag fits
        // better, so lags 40..120 are searched again.
        if (t / 2 > kMinLag && std::fabs(t / 2 - t0) < std::fabs(t - t0))
            t = Search(static_cast<int>(std::floor(0.25f * t)), static_cast<int>(std::floor(0.75f * t)), t0);
        else if (2 * t < kMaxLag && std::fabs(2 * t - t0) < std::fabs(t - t0))
            t = Search(static_cast<int>(std::floor(1.5f * t)), static_cast<int>(std::floor(2.5f * t)), t0);
    }
    if (t == kMinLag || t == kMaxLag)
        t = 0.0f;
    // After a frame without pitch t0 is 0, so at least two pitched frames are needed. The hold of
    // 10 is decremented in the same call, which leaves the flag set for nine frames including this
    // one.
    const bool consistent = t > 0.0f && std::fabs(t - t0) < 2.0f;
    m_pitch = t;
    if (gate && consistent)
        m_hold = 10;
    if (m_hold > 0)
        --m_hold;
    m_speech = m_hold > 0;
}

} // namespace SBACP
