// The detectors of the send path that live in the canceller: dual tone on the reference,
// talk state of the output and the speech detector's input.
#include <algorithm>
#include <cmath>

#include "SBACP/EchoCanceller.h"
#include "SBACP/ComplexOps.h"

namespace SBACP {

namespace {


// These smoothing factors, about 0.221 and 0.118, correspond to time constants of 4 and 8 updates.
const float kCohFast = static_cast<float>(1.0 - std::exp(-0.25));
const float kCohSlow = static_cast<float>(1.0 - std::exp(-0.125));
// At these factors m_sadThr needs about 25 rises to go from 1 to its ceiling of 100, and about 200
// falls to come back.
const float kSadRise = 1.2022645f;  // 10^(0.08)
const float kSadFall = 0.97723722f; // 10^(-0.01)
constexpr float kFrameScale = 3.9062503e-05f; // 1/25600
constexpr float kRatio2dB = 1.5849f;

} // namespace

void C_EchoCanceller::ResetDetectors()
{
    m_dualToneDetector.Reset();
    m_speechDetector.Reset();
    m_invNoiseEcho.fill(0.0f);
    m_excess.fill(0.0f);
    m_spkNoiseRatio = m_resEchoNoiseRatio = m_outEchoNoiseRatio = m_signalDetectRatio = 0.0f;
    m_sadThr = 1.0f;
    m_thrCounter = 0;
    m_speakerDetect = m_resEchoDetect = m_doubleTalkDetect = m_signalDetect = false;
    m_speakerCounter = m_doubleTalkCounter = m_signalCounter = 0;
    m_talkState = 0;
    m_noisePower = m_framePower = m_lowBandPower = 0.0f;
    m_coherence = 0.0f;
    m_singleTalk = false;
    m_cohPe.fill(0.0f);
    m_cohPr.fill(0.0f);
    m_cohCross.fill(Complex{});
}

void C_EchoCanceller::DetectDualTone(const SubbandFrame& x)
{
    m_dualToneDetector.Detect(x);
    m_dualTone = m_dualToneDetector.DualTone();
}

// Measures how far the output e still follows the far-end signal, as a mean squared coherence over
// parts 1..4 below bin 80. The comparison signal is the echo estimate where m_erle is at most 0.5,
// otherwise x; the square root turns a power ratio into an amplitude gain.
void C_EchoCanceller::AnalyseCoherence(const SubbandFrame& e, const SubbandFrame& x)
{
    const auto& noise = m_outNoise.NoisePower();
    const int end = std::min(80, m_bandLimit);
    float sum = 0.0f;
    for (int p = 1; p <= 4; ++p) {
        const bool residual = m_erle[p] <= 0.5f;
        const float g = std::sqrt(residual ? m_erle[p] : m_erl[p]);
        for (int b = kPartStart[p]; b < std::min(kPartEnd[p], end); ++b) {
            const Complex src = residual ? m_echo[b] : x[b];
            const Complex r{g * src.re, g * src.im};
            const float pe = Norm(e[b]), pr = Norm(r);
            // The faster factor needs both powers above their averages; an onset in only one
            // signal is averaged slowly.
            const float c = (pe > m_cohPe[b] && pr > m_cohPr[b]) ? kCohFast : kCohSlow;
            m_cohPe[b] += c * (pe - m_cohPe[b]);
            m_cohPr[b] += c * (pr - m_cohPr[b]);
            // conj(R) E
            const Complex cross{r.re * e[b].re + r.im * e[b].im, r.re * e[b].im - r.im * e[b].re};
            m_cohCross[b].re += c * (cross.re - m_cohCross[b].re);
            m_cohCross[b].im += c * (cross.im - m_cohCross[b].im);
            // Adding the noise to both powers holds down bins near it: a fully coherent bin with
            // both powers at n gives 1 / (2 x 2) = 0.25, with both at 9n it gives 81 / 100 = 0.81.
            const float n = std::max(noise[b], kLowerFloor);
            sum += Norm(m_cohCross[b]) / ((n + m_cohPr[b]) * (n + m_cohPe[b]));
        }
    }
    m_coherence = end > 5 ? sum / (end - 5) : 0.0f;
    m_singleTalk = m_coherence > 0.25f;
}

// Sets m_talkState: 0 for neither residual echo nor signal, 1 for signal alone, 2 for residual
// echo alone or a forced case, 3 for both. PrepareExcessForSpeech works on the m_excess and
// m_talkState left here, so it has to run afterwards.
void C_EchoCanceller::AnalyseTalkState(const SubbandFrame& e, const SubbandFrame& x, bool farEnd)
{
    const auto& noise = m_outNoise.NoisePower();
    float spkNoise = 0.0f, resEcho = 0.0f, outEcho = 0.0f, signal = 0.0f;
    float frame = 0.0f, low = 0.0f, noisePower = 0.0f;
    int counted = 0;
    for (int p = 0; p < kParts; ++p) {
        const int end = std::min(kPartEnd[p], m_bandLimit);
        float apost = 0.0f, wex = 0.0f, rsum = 0.0f;
        for (int b = kPartStart[p]; b < end; ++b) {
            const float pw = Norm(e[b]);
            const float nr = noise[b] + m_residualEcho[b];
            const float inv = 1.0f / (nr + kLowestFloor);
            m_invNoiseEcho[b] = inv;
            apost += pw * inv;
            const float ex = std::max(0.0f, pw - nr);
            m_excess[b] = ex;
            wex += m_speechWeight[b] * ex;
            noisePower += m_speechWeight[b] * noise[b];
            rsum += m_residualEcho[b];
        }
        const float spkToNoise = m_spkPart[p] / std::max(m_spkPartNoise[p], 14252.262f);
        spkNoise += spkToNoise;
        if (end > kPartStart[p]) {
            const float inv = 1.0f / (kPartEnd[p] - kPartStart[p]);
            signal += apost * inv;
            const float meanR = rsum * inv;
            float r = (meanR + m_outPartNoise[p]) / (m_outPartNoise[p] + kLowestFloor);
            // The cap equals the limit that m_resEchoDetect must exceed, so a part with m_erle
            // above 0.5 and a quiet loudspeaker cannot raise that flag.
            if (m_erle[p] > 0.5f && spkToNoise < 4.0f)
                r = std::min(r, kRatio2dB);
            resEcho = std::max(resEcho, r);
            outEcho += m_outPart[p] / std::max(meanR + m_outPartNoise[p], kLowerFloor);
            ++counted;
        }
        frame += wex;
        if (p < 3)
            low += wex;
    }
    m_framePower = frame * kFrameScale;
    m_lowBandPower = low * kFrameScale;
    m_noisePower = noisePower * kFrameScale;
    const float inv = counted > 0 ? 1.0f / counted : 0.0f;
    m_spkNoiseRatio = spkNoise * inv;
    m_outEchoNoiseRatio = outEcho * inv;
    m_signalDetectRatio = signal * inv;
    m_resEchoNoiseRatio = resEcho;

    m_speakerDetect = m_spkNoiseRatio > 4.0f;
    // A detection loads 20 and loses 1 at once: the counter is 19 in that frame and reaches 0 in
    // the 19th frame without detection.
    m_speakerCounter = std::max(0, (m_speakerDetect ? 20 : m_speakerCounter) - 1);
    m_resEchoDetect = m_resEchoNoiseRatio > kRatio2dB;
    m_doubleTalkDetect = m_outEchoNoiseRatio > 4.0f;
    m_doubleTalkCounter = std::max(0, (m_doubleTalkDetect ? 5 : m_doubleTalkCounter) - 1);

    // Has to come before the threshold update and the state choice, which both read m_singleTalk.
    AnalyseCoherence(e, x);

    // The threshold adapts only during residual echo. It rises when single talk exceeds it outside
    // the double-talk hold; after that, the 20th frame with a lower ratio starts the fall.
    if (m_resEchoDetect) {
        if (m_signalDetectRatio > m_sadThr && m_singleTalk && m_doubleTalkCounter == 0) {
            m_sadThr = std::min(100.0f, m_sadThr * kSadRise);
            m_thrCounter = 20;
        } else if (m_signalDetectRatio < m_sadThr) {
            if (m_thrCounter > 0)
                --m_thrCounter;
            if (m_thrCounter == 0)
                m_sadThr = std::max(1.0f, m_sadThr * kSadFall);
        }
    }

    // m_talkState is still the previous frame's here, which gives hysteresis: with residual echo,
    // cancelling on and m_sadThr at 1, the ratio must exceed 16 from state 0 or 2, but only 10
    // from state 1 or 3.
    float threshold;
    if (!m_resEchoDetect)
        threshold = std::min(16.0f, 4.0f * m_sadThr);
    else if (!m_cancelling)
        threshold = 32.0f * m_sadThr;
    else
        threshold = (m_talkState == 0 || m_talkState == 2) ? 16.0f * m_sadThr : 10.0f * m_sadThr;
    m_signalDetect = m_signalDetectRatio > threshold;
    m_signalCounter = std::max(0, (m_signalDetect ? 20 : m_signalCounter) - 1);

    // These cases override the signal detector. Clearing the counter too ends its hold, so an
    // earlier detection cannot put the next frame in state 1 or 3.
    if (m_rescueFlag || (m_resEchoDetect && (m_singleTalk || !farEnd || m_halfDuplex))) {
        m_talkState = 2;
        m_signalDetect = false;
        m_signalCounter = 0;
    } else if (!m_resEchoDetect) {
        m_talkState = m_signalCounter > 0 ? 1 : 0;
    } else {
        m_talkState = m_signalCounter > 0 ? 3 : 2;
    }
}

void C_EchoCanceller::PrepareExcessForSpeech()
{
    if (m_talkState == 2)
        m_excess.fill(0.0f);
    // AnalyseTalkState does not write these bins, so they could still hold values from a wider
    // band limit.
    for (int b = m_bandLimit; b < kNumBins; ++b)
        m_excess[b] = 0.0f;
}

} // namespace SBACP
