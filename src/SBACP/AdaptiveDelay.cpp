/*
 * Estimates how many whole frames the echo lags the reference and returns the reference delayed by
 * that much. Process stores the new reference frame in a history, runs RunSection on each section
 * in use, lets ExamineDelay turn the filters into a candidate delay, and then writes and reads the
 * delay ring. Each section adapts a background filter every frame and copies it to its foreground
 * filter only when it is clearly better, so the delay decision rests on the foreground taps.
 * ApplyCandidate moves the ring's read position, with hysteresis against small rises.
 */
#include "SBACP/AdaptiveDelay.h"
#include "SBACP/ComplexOps.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

// Turns a rate into a one-pole smoothing weight: 0.125 gives about 0.1175, so a smoothed value
// closes 11.75 % of its gap per frame.
float Coef(double c) { return static_cast<float>(1.0 - std::exp(-c)); }

const float kSmooth = Coef(0.125);
const float kErlFall = Coef(0.1);
const float kErlRise = 1.0139087f;      // 10^(0.006)
const float kPeakDecay = 0.8709636f;    // 10^(-0.06)
const float kRatioSmooth = Coef(0.5);
constexpr float kSelectThreshold = 0.6309f; // -2 dB
constexpr int kRingElements = C_AdaptiveDelay::kRingFrames * kNumBins;


} // namespace

C_AdaptiveDelay::C_AdaptiveDelay() : m_fft(80, 80) { Reset(); }

void C_AdaptiveDelay::Reset()
{
    for (auto& f : m_ring)
        f.fill(Complex{});
    for (auto& h : m_history)
        h.fill(Complex{});
    m_histIndex = 0;
    for (auto* taps : {&m_back, &m_fore})
        for (auto& sec : *taps)
            for (auto& bin : sec)
                bin.fill(Complex{});
    for (auto& e : m_error)
        e.fill(Complex{});
    for (auto& p : m_power)
        p.fill(0.0f);
    for (auto* a : {&m_spkPart, &m_backPart, &m_forePart, &m_ss, &m_ds, &m_echoPeak})
        for (auto& row : *a)
            row.fill(0.0f);
    // Starts at the upper clamp of the echo gain, so the expected echo is large and double talk is
    // hard to trigger until the real gain is learned.
    for (auto* a : {&m_backPartErl})
        for (auto& row : *a)
            row.fill(100.0f);
    for (auto* a : {&m_backPartErle, &m_forePartErle})
        for (auto& row : *a)
            row.fill(1.0f);
    m_micPart.fill(0.0f);
    for (auto* a : {&m_backErle, &m_foreErle, &m_backForeRatio, &m_foreBackRatio})
        a->fill(1.0f);
    m_bestRatio.fill(0.0f);
    for (auto* a : {&m_doubleTalk, &m_backReset, &m_foreReset, &m_tapsUpdate, &m_active})
        a->fill(false);
    m_bestSection = 0;
    m_profile.fill(0.0f);
    m_tapsPhaseRatio = 1.0f;
    m_tapsDelay = 0;
    m_delayUpdate = false;
    m_delayChange = false;
    // Zero lets the first rise by a single frame through; ApplyCandidate sets it to 1 from the
    // first move on.
    m_hysteresis = 0;
}

void C_AdaptiveDelay::SetDelayRange(int frames)
{
    m_range = std::clamp(frames, 0, kMaxDelay);
    // Range 5 gives 4 / 4 + 1 = 2 sections. Range 0 still gives one, as -1 / 4 truncates to 0. The
    // current delay is not touched.
    m_sections = std::clamp((m_range - 1) / 4 + 1, 1, kSections);
}

void C_AdaptiveDelay::RunSection(int s, const SubbandFrame& d, const float* noise)
{
    float dt = 0.0f, backErle = 0.0f, foreErle = 0.0f, backFore = 0.0f, foreBack = 0.0f;
    bool copy = true;
    bool anyActive = false;
    for (int p = 0; p < kAdParts; ++p) {
        const float n = std::clamp(noise[p], 14252.262f, 1425226.1f);
        // m_ss still holds the previous frame's value here. A reference well above the noise
        // adapts ten times faster.
        const float f = m_ss[s][p] > 10.0f * n ? 0.3f : 0.03f;
        const float mu0 = m_freeze ? 0.0f : 0.125f * f;
        float spk = 0.0f, eb = 0.0f, ef = 0.0f;
        for (int b = kPartStart[p]; b < kPartEnd[p]; ++b) {
            const auto& h = m_history[b];
            const int base = m_histIndex + 4 * s;
            const Complex x = h[base % kHistory];
            const float px = Norm(x);
            spk += px;
            float& pw = m_power[s][b];
            pw += kSmooth * (px - pw);
            // Dividing by the smoothed bin power keeps the step independent of loudness. A quiet
            // bin gets step 0, which stores a zero error and leaves its taps alone next frame.
            const float mu = pw > kActivityFloor ? mu0 / (pw + kRegulariser) : 0.0f;
            auto& wb = m_back[s][b];
            auto& wf = m_fore[s][b];
            // The error dates from the previous frame, already scaled by its step, and is dropped
            // if that frame ended in double talk. Its reference has since aged by one frame, hence
            // t + 1 below: in section 1, tap 0 filters age 4 but learns from age 5.
            const Complex e = m_doubleTalk[s] ? Complex{} : m_error[s][b];
            if (e.re != 0.0f || e.im != 0.0f)
                for (int t = 0; t < kTaps; ++t)
                    AddConjProduct(wb[t], e, h[(base + t + 1) % kHistory]);
            Complex yb{}, yf{};
            for (int t = 0; t < kTaps; ++t) {
                const Complex& hx = h[(base + t) % kHistory];
                AddProduct(yb, wb[t], hx);
                AddProduct(yf, wf[t], hx);
            }
            const Complex errB = Sub(d[b], yb);
            eb += Norm(errB);
            ef += Norm(Sub(d[b], yf));
            m_error[s][b] = {mu * errB.re, mu * errB.im};
        }
        const float inv = 1.0f / (kPartEnd[p] - kPartStart[p]);
        m_spkPart[s][p] = spk * inv;
        m_backPart[s][p] = eb * inv;
        m_forePart[s][p] = ef * inv;

        // The section's verdict on this partition.
        const float S = m_spkPart[s][p], M = m_micPart[p], Eb = m_backPart[s][p], Ef = m_forePart[s][p];
        m_ss[s][p] += kSmooth * (S - m_ss[s][p]);
        const bool active = !m_freeze && m_ss[s][p] > kActivityFloor;
        anyActive = anyActive || active;
        if (active)
            m_ds[s][p] += kSmooth * (M - m_ds[s][p]);
        const float erl = std::clamp((m_ds[s][p] + kLowestFloor) / (m_ss[s][p] + kLowestFloor), 0.0001f, 100.0f);
        if (active) {
            // The gain rises slowly, about 167 frames for a factor of ten, but falls by 9.5 % of
            // the gap per frame.
            if (m_backPartErl[s][p] <= erl)
                m_backPartErl[s][p] *= kErlRise;
            else
                m_backPartErl[s][p] += kErlFall * (erl - m_backPartErl[s][p]);
        }
        // The decaying peak keeps expecting echo for some frames after the reference stops, so an
        // echo tail is not taken for double talk.
        m_echoPeak[s][p] = std::max(kPeakDecay * m_echoPeak[s][p], m_backPartErl[s][p] * S);
        dt += M / std::max(m_echoPeak[s][p], kLowerFloor);
        // Residual over microphone energy: lower is better, and 1 means nothing was cancelled.
        // Inactive partitions count as 1, so they cannot make a section look good.
        const float rb = active ? Eb / std::max(M, kLowerFloor) : 1.0f;
        const float rf = active ? Ef / std::max(M, kLowerFloor) : 1.0f;
        m_backPartErle[s][p] += kRatioSmooth * (rb - m_backPartErle[s][p]);
        m_forePartErle[s][p] += kRatioSmooth * (rf - m_forePartErle[s][p]);
        backErle += active ? m_backPartErle[s][p] : 1.0f;
        foreErle += active ? m_forePartErle[s][p] : 1.0f;
        backFore += std::max(Eb, kLowestFloor) / std::max(Ef, kLowestFloor);
        foreBack += std::max(Ef, kLowestFloor) / std::max(Eb, kLowestFloor);
        const float g = active ? 0.8912f : 1.0f;
        // One failing partition vetoes the copy. With Eb = 0.9 Ef in an active partition the limit
        // of 0.8912 is missed, although the average test below would accept 0.9.
        copy = copy && M >= Eb && Eb <= g * Ef;
    }
    m_active[s] = anyActive;
    m_backErle[s] = backErle * 0.2f;
    m_foreErle[s] = foreErle * 0.2f;
    m_backForeRatio[s] = backFore * 0.2f;
    m_foreBackRatio[s] = foreBack * 0.2f;
    m_doubleTalk[s] = dt * 0.2f > 10.0f;
    m_backReset[s] = m_backErle[s] > 100.0f;
    // A mean residual 100 times the microphone energy means the filter has diverged, so it
    // restarts from zero with neutral ratios.
    if (m_backReset[s]) {
        for (auto& bin : m_back[s])
            bin.fill(Complex{});
        m_backPartErle[s].fill(1.0f);
    }
    m_foreReset[s] = m_foreErle[s] > 100.0f;
    if (m_foreReset[s]) {
        for (auto& bin : m_fore[s])
            bin.fill(Complex{});
        m_forePartErle[s].fill(1.0f);
    }
    m_tapsUpdate[s] = copy && !m_backReset[s] && !m_foreReset[s] && !m_doubleTalk[s] &&
                      m_backForeRatio[s] < 0.944f && m_foreBackRatio[s] > 1.122f;
    if (m_tapsUpdate[s])
        m_fore[s] = m_back[s];
}

void C_AdaptiveDelay::ApplyCandidate(int c, bool update)
{
    // A fall needs a confirmed update; a rise needs only to exceed the hysteresis. At delay 5 with
    // hysteresis 1, candidate 6 is held and 7 moves.
    if ((update && c < m_delay) || c > m_delay + m_hysteresis) {
        c = std::clamp(c, 0, kMaxDelay);
        m_delay = c;
        // Places the reader c frames behind the writer. Process advances both equally, so the
        // distance lasts until the next move.
        m_readPos = ((kRingFrames - c) * kNumBins + m_writePos) % kRingElements;
        m_delayChange = true;
        m_hysteresis = 1;
    }
}

void C_AdaptiveDelay::ExamineDelay()
{
    // Best section: the one whose foreground filter predicts the microphone best.
    float threshold = kSelectThreshold;
    for (int s = 0; s < m_sections; ++s) {
        const int best = m_bestSection;
        float sum = 0.0f;
        for (int p = 0; p < kAdParts; ++p)
            sum += std::max(m_forePart[s][p], kLowestFloor) / std::max(m_forePart[best][p], kLowestFloor);
        // The present best scores exactly 1 against itself, so a challenger must have a clearly
        // lower residual to replace it.
        m_bestRatio[s] = sum * 0.2f;
        if (m_active[s] && m_foreErle[s] < 0.5f && m_bestRatio[s] < threshold) {
            threshold = m_bestRatio[s];
            m_bestSection = s;
        }
    }
    // A best section beyond the sections in use (after the range was lowered) is inactive.
    const int best = m_bestSection;
    const bool bestInUse = best < m_sections;
    m_delayUpdate = bestInUse && m_active[best] && m_foreErle[best] < kSelectThreshold;
    // Cleared before the early returns, so the flag marks only a frame in which the delay moved.
    m_delayChange = false;
    if (!m_delayUpdate)
        return;

    // Tap profile of the best foreground filter.
    float taps[kTaps] = {};
    for (int b = 2; b < kBins; ++b) {
        const auto& w = m_fore[best][b];
        // Scaling by the bin's strongest tap gives each bin an equal vote; the floor avoids
        // dividing by zero for an empty filter.
        float m = std::max(Norm(w[0]), 1e-10f);
        for (int t = 1; t < kTaps; ++t)
            m = std::max(m, Norm(w[t]));
        for (int t = 0; t < kTaps; ++t)
            taps[t] += Norm(w[t]) / m;
    }
    float tapMax = 0.0f;
    for (float& v : taps) {
        v *= 0.012820513f; // 1/78
        tapMax = std::max(tapMax, v);
    }
    if (!(tapMax > 0.0f)) {
        m_tapsPhaseRatio = 1.0f;
        m_delayUpdate = false;
        return;
    }

    // Delay profile over the entries in use.
    const int entries = 4 * m_sections + 4;
    const int first = 4 * best;
    float mx = 0.0f;
    for (int i = 0; i < entries; ++i) {
        const float target = (i >= first && i < first + kTaps) ? taps[i - first] : 0.0f;
        m_profile[i] += kSmooth * (target - m_profile[i]);
        mx = std::max(mx, m_profile[i]);
    }
    int strong = -1;
    // Takes the earliest entry above half the peak, not the peak itself. The peak may lie beyond
    // m_range, in which case none may qualify.
    for (int i = 0; i <= m_range && i < entries; ++i)
        if (m_profile[i] > 0.5f * mx) {
            strong = i;
            break;
        }
    if (strong < 0) {
        m_tapsPhaseRatio = 1.0f;
        m_delayUpdate = false;
        return;
    }

    // Phase test: is the strong tap's impulse response early or late within the frame?
    // Delay 32 lies beyond section 7's first tap; it is tap 4 of section 7.
    const int section = std::min(strong / 4, kSections - 1);
    const int tap = strong - 4 * section;
    m_irSpectrum[0] = m_irSpectrum[1] = Complex{};
    for (int b = 2; b < kBins; ++b)
        m_irSpectrum[b] = m_fore[section][b][tap];
    m_fft.Inverse(m_ir.data(), m_irSpectrum.data());
    float early = 0.0f, late = 0.0f;
    for (int n = 0; n < kBins; ++n) {
        early += m_ir[n] * m_ir[n];
        late += m_ir[kBins + n] * m_ir[kBins + n];
    }
    // Compares the two 80-sample halves of the response; the floor guards against an empty early
    // half.
    m_tapsPhaseRatio = late / std::max(early, 8e-9f);
    int c;
    // Mostly late energy picks one frame less, mostly early energy picks the tap itself. In
    // between, the last clear result is reused and may raise the delay but not lower it.
    if (m_tapsPhaseRatio > 4.0f) {
        c = strong >= 1 ? strong - 1 : 0;
        m_tapsDelay = c;
    } else if (m_tapsPhaseRatio < 0.25f) {
        c = strong;
        m_tapsDelay = strong;
    } else {
        c = m_tapsDelay;
        m_delayUpdate = false;
    }
    ApplyCandidate(c, m_delayUpdate);
}

const SubbandFrame& C_AdaptiveDelay::Process(const SubbandFrame& d, const SubbandFrame& x,
                                            const float* noise)
{
    for (int p = 0; p < kAdParts; ++p) {
        float sum = 0.0f;
        for (int b = kPartStart[p]; b < kPartEnd[p]; ++b)
            sum += Norm(d[b]);
        m_micPart[p] = sum / (kPartEnd[p] - kPartStart[p]);
    }
    // The index steps backwards, so an entry a places after it is a frames old. The oldest one
    // read has age 28 + 7 + 1 = 36, well inside the 64 kept.
    m_histIndex = (m_histIndex + kHistory - 1) % kHistory;
    for (int b = 2; b < kBins; ++b)
        m_history[b][m_histIndex] = x[b];
    for (int s = 0; s < m_sections; ++s)
        RunSection(s, d, noise);
    ExamineDelay();

    SubbandFrame& slot = m_ring[m_writePos / kNumBins];
    // Written before the read, so delay 0 returns the current frame. At delay 32 the returned slot
    // is the next to be overwritten.
    slot = x;
    const SubbandFrame& out = m_ring[m_readPos / kNumBins];
    m_writePos = (m_writePos + kNumBins) % kRingElements;
    m_readPos = (m_readPos + kNumBins) % kRingElements;
    return out;
}

} // namespace SBACP
