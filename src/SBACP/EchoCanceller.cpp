/*
 * Removes the speaker echo from the microphone spectrum with one adaptive filter per frequency bin
 * and supervises that filter with a smaller pair of shadow filters. CancelStep, or MeasureStep
 * when nothing is to be cancelled, gathers powers per partition, a group of neighbouring bins;
 * ControlStep turns them into echo-return estimates and divergence flags. ShadowStep uses the
 * speaker powers of the same frame, and RescueDecision then compares the main error with the
 * shadow errors. The flags set at the end of one frame steer the adaptation of the next, so the
 * order of the steps matters.
 */
#include "SBACP/EchoCanceller.h"
#include "SBACP/ComplexOps.h"

#include <algorithm>
#include <cmath>

namespace SBACP {

namespace {

// Coefficient of a one-pole smoother with a time constant of 1/c frames: c = 1/16 gives about
// 0.061, or 16 frames.
float Coef(double c) { return static_cast<float>(1.0 - std::exp(-c)); }

const float kSpkSmooth = Coef(1.0 / 16);       // per-bin speaker power
const float kResidualDecay = 0.8709636f;       // 10^(-0.06) per frame
const float kEnergySmooth = Coef(0.025);       // partition energies of the ERL/ERLE estimate
const float kSlowUp = Coef(0.0125);            // ERL/ERLE moving up; full band
const float kSlowDown = Coef(0.05);            // ERL/ERLE moving down
const float kRescueSmooth = Coef(0.1);         // everything while rescuing
const float kErleRecovery = 1.0023052f;        // 10^(0.001)
const float kDivergeSmooth = Coef(0.25);
const float kShadowSmooth = Coef(0.125);
const float kBackErlFall = Coef(0.1);
const float kBackErlRise = 1.0139087f;         // 10^(0.006)
const float kRatioSmooth = Coef(0.5);


// The clamp keeps a zero power finite: it reads as -120 dB.
float Db10(float v) { return 10.0f * std::log10(std::clamp(v, 1e-12f, 1e12f)); }

} // namespace

// Walks the partitions in the order in which the constructor numbers the shadow bands, so both
// have to change together. Returns -1 for an index beyond the last band.
int C_EchoCanceller::ShadowBandBin(int band)
{
    int i = 0;
    for (int p = 0; p < kParts; ++p)
        for (int b = kPartStart[p]; b < kPartEnd[p]; b += kShadowStep[p], ++i)
            if (i == band)
                return b;
    return -1;
}

C_EchoCanceller::C_EchoCanceller()
    : m_spkNoise(100, 119.37297f, 1193.7297f, 119.37297f),
      m_outNoise(200, 119.37297f, 377523.625f, 0.0f)
{
    // Speech weighting without the equaliser: the power response of the de-emphasis
    // 1 / (1 - 0.8119 z^-1); the post stage installs its equalised table.
    const auto& eq = m_equalizer.BinGains();
    for (int b = 0; b < kNumBins; ++b) {
        // The constants are 2 * 0.8119 and 0.8119 squared. The weight falls from about 28 at bin 0
        // to about 0.3 at bin 159.
        m_speechWeight1[b] = static_cast<float>(1.0 / (1.0 - 1.6238 * std::cos(2 * M_PI * b / 320) + 0.65918));
        m_speechWeight2[b] = m_speechWeight1[b] * eq[b] * eq[b];
        // Frequency smoothing of the post stage: half-width 0 below bin 20, one more every
        // ten bins from 20, 13 from 140; the window is cut at bin 159.
        const int h = b < 20 ? 0 : std::min(13, 1 + (b - 20) / 10);
        m_halfWidth[b] = h;
        // Inverse of the number of bins in the window. Bin 45 has half-width 3 and averages 7
        // bins; bin 150 has 13, but its window stops at 159 and holds 23.
        m_windowInv[b] = 1.0f / static_cast<float>(std::min(b + h, kNumBins - 1) - (b - h) + 1);
    }
    m_speechWeight = m_speechWeight1;
    int first = 0;
    for (int p = 0; p < kParts; ++p) {
        m_shFirstBand[p] = first;
        // Rounded up, because a partition's first bin is always sampled: 10 bins in steps of 4
        // give 3 bands, at offsets 0, 4 and 8.
        m_shBandCount[p] = (kPartEnd[p] - kPartStart[p] + kShadowStep[p] - 1) / kShadowStep[p];
        m_shBandInv[p] = 1.0f / m_shBandCount[p];
        first += m_shBandCount[p];
    }
    Reset();
    // CancelStep reads the high band before it recomputes it, so the first frame needs a starting
    // value.
    m_spkHighBand = m_bandLimit;
    m_spkNumParts = kParts;
    m_rescueNumParts = kParts;
}

void C_EchoCanceller::Reset()
{
    for (auto& row : m_taps)
        row.fill(Complex{});
    for (auto& row : m_history)
        row.fill(Complex{});
    m_ring = 0;
    m_normError.fill(Complex{});
    m_echo.fill(Complex{});
    m_spkEnergy.fill(0.0f);
    m_residualEcho.fill(0.0f);
    for (auto* a : {&m_spkPart, &m_micPart, &m_outPart, &m_errPart, &m_spkPartNoise, &m_outPartNoise,
                    &m_stepSize})
        a->fill(0.0f);
    // The starting powers agree with the ratios below: microphone over speaker is 100, the ERL,
    // and output over microphone is 1, the ERLE. Both ratios are powers where larger is worse, so
    // the canceller starts by assuming a loud echo and no cancellation.
    m_spkSmooth.fill(142.49907f);
    m_micSmooth.fill(14249.906f);
    m_outSmooth.fill(14249.906f);
    m_erl.fill(100.0f);
    m_erle.fill(1.0f);
    m_divergePartRatio.fill(1.0f);
    m_fullBandErl = 100.0f;
    m_fullBandErle = 1.0f;
    m_divergeRatio = 1.0f;
    m_divergeFlag = false;
    m_lowErlFlag = false;
    m_erleCounter = 0;
    m_spkNoise.Reset();
    m_outNoise.Reset();
    ResetShadow();
    ResetDetectors();
    m_smoothedExcess.fill(0.0f);
    m_postGain.fill(0.0f);
    m_comfortNoise = 12345;
    m_txAgc.Reset();
}

// Puts both shadow filters back to zero taps. The foreground filter counts as unconverged until
// ShadowStep first copies taps into it; until then ControlStep applies its tighter divergence
// limit and clears the rescue flags per partition.
void C_EchoCanceller::ResetShadow()
{
    for (auto* t : {&m_shHistory, &m_back, &m_fore})
        for (auto& row : *t)
            row.fill(Complex{});
    m_shError.fill(Complex{});
    m_shPower.fill(0.0f);
    m_shRing = 0;
    for (auto* a : {&m_shSpk, &m_shMic, &m_backPart, &m_forePart, &m_rescuePart, &m_shSpkSmooth,
                    &m_shMicSmooth, &m_echoPeakPart})
        a->fill(0.0f);
    m_backPartErl.fill(100.0f);
    m_backRatio.fill(1.0f);
    m_foreRatio.fill(1.0f);
    m_rescuePartRatio.fill(1.0f);
    m_rescuePartFlag.fill(false);
    m_rescueHighBand = m_bandLimit;
    m_backErle = m_foreErle = m_backForeRatio = m_foreBackRatio = m_rescueRatio = 1.0f;
    m_shDoubleTalk = 0.0f;
    m_backDoubleTalk = m_backTapsReset = m_foreTapsReset = m_foreTapsUpdate = false;
    m_foreUnconverged = true;
    m_rescueFlag = false;
}

float C_EchoCanceller::FullBandErlDb() const { return Db10(m_fullBandErl); }
float C_EchoCanceller::FullBandErleDb() const { return Db10(m_fullBandErle); }

// The four-bin tail rule: bins from highBand - 4 up take the larger of their own peak and
// the running maximum of the peaks of bins highBand - 4 .. highBand - 1, so the bins above
// the speaker's highest active band inherit the level found just below it.
void C_EchoCanceller::ResidualTail(int b, float& peak, float& runMax, int highBand) const
{
    // The caller must visit the bins in ascending order and start runMax at 0 in each frame. With
    // highBand = 70, bins 66..69 build the maximum and bin 72 takes at least that level.
    if (b < highBand - 4)
        return;
    if (b < highBand)
        runMax = std::max(runMax, peak);
    peak = std::max(peak, runMax);
}

// Cancels one frame in place. For each bin it first applies the tap update prepared in the
// previous frame, then filters, then prepares the update for the next frame from the new error.
// Bins from m_bandLimit up are left as they came.
void C_EchoCanceller::CancelStep(SubbandFrame& d, const SubbandFrame& x)
{
    // The ring runs backwards, so slot m_ring + t holds the speaker bin of t frames ago. Slot
    // m_ring itself still holds the oldest value until the end of the bin's turn.
    m_ring = (m_ring + kMainTaps - 1) % kMainTaps;
    for (auto* a : {&m_spkPart, &m_micPart, &m_outPart, &m_errPart, &m_spkPartNoise, &m_outPartNoise,
                    &m_rescuePart})
        a->fill(0.0f);
    d[0] = d[1] = Complex{};

    const auto& spkNoise = m_spkNoise.NoisePower();
    const auto& outNoise = m_outNoise.NoisePower();
    const int highBand = m_spkHighBand;
    const bool stopped = m_freeze || m_dualTone;
    int highestActive = -1;
    float runMax = 0.0f;

    for (int p = 0; p < kParts; ++p) {
        const int end = std::min(kPartEnd[p], m_bandLimit);
        float ratioSum = 0.0f;
        for (int b = kPartStart[p]; b < end; ++b) {
            const Complex xb = x[b];
            const float px = Norm(xb);
            m_spkPart[p] += px;
            m_spkPartNoise[p] += spkNoise[b];
            float& se = m_spkEnergy[b];
            se += kSpkSmooth * (px - se);

            float mu = 0.0f;
            bool adapting = false;
            if (!stopped && se > kActivityFloor) {
                // Normalising by the smoothed speaker power keeps the adaptation speed independent
                // of loudness. While adaptation is stopped, mu stays 0 and so does the step in
                // each branch below.
                mu = 0.021875f / (se + kRegulariser);
                highestActive = b;
                // Normal adaptation needs a speaker 10 dB above its noise; only a rescue goes
                // without this test.
                adapting = se > 10.0f * spkNoise[b];
            }

            auto& w = m_taps[b];
            auto& h = m_history[b];
            // The stored error belongs to the old taps. After a divergence ControlStep has cleared
            // those, so applying it would disturb the fresh start.
            const Complex e = m_divergeFlag ? Complex{} : m_normError[b];
            if (e.re != 0.0f || e.im != 0.0f)
                for (int t = 0; t < kMainTaps; ++t)
                    AddConjProduct(w[t], e, h[(m_ring + t + 1) % kMainTaps]);
            Complex y{};
            AddProduct(y, w[0], xb);
            for (int t = 1; t < kMainTaps; ++t)
                AddProduct(y, w[t], h[(m_ring + t) % kMainTaps]);
            m_echo[b] = y;

            const Complex db = d[b];
            const float pd = Norm(db);
            const Complex err = Sub(db, y);
            const float pe = Norm(err);
            if (pe < pd)
                d[b] = err; // never louder than the microphone
            // Two error powers are kept: the clipped one describes the output, the unclipped one
            // lets ControlStep see a filter that adds energy.
            const float pout = std::min(pd, pe);
            m_micPart[p] += pd;
            m_errPart[p] += pe;
            m_outPart[p] += pout;
            m_outPartNoise[p] += outNoise[b];
            // Samples the same bins as the shadow bands, so that RescueDecision can compare like
            // with like.
            if ((b - kPartStart[p]) % kShadowStep[p] == 0)
                m_rescuePart[p] += pe;

            // Expected residual echo. While less than 3 dB is cancelled, it comes from the speaker
            // power and the ERL; after that from the echo estimate, so an ERLE of 0.01 and an echo
            // power of 100 give 1.
            const float basis = m_erle[p] > 0.5f ? m_erl[p] * px : m_erle[p] * Norm(y);
            float peak = std::max(kResidualDecay * m_residualEcho[b], basis);
            ResidualTail(b, peak, runMax, highBand);
            m_residualEcho[b] = peak;

            const float floorPeak = std::max(peak, kLowerFloor);
            const float floorOut = std::max(pout, kLowerFloor);
            // Share of the output that can be echo. With an expected residual of 1 and an output
            // of 4, r is 0.25 and the update runs at a quarter of its speed, which protects the
            // taps from near-end speech.
            const float r = std::min(1.0f, floorPeak / floorOut);
            ratioSum += floorOut / floorPeak;
            float step;
            // The low-ERL hold beats the rescue, and the rescue beats the normal rule by using the
            // full step regardless of near-end sound.
            if (m_lowErlFlag)
                step = 0.0f;
            else if (m_rescueFlag)
                step = mu;
            else
                step = adapting ? r * mu : 0.0f;
            m_normError[b] = {step * err.re, step * err.im};
            // Must come last: the tap update above still needed the oldest value in this slot for
            // the last tap.
            h[m_ring] = xb;
        }
        // Divides by the full partition width even when the band limit cuts the partition short.
        const float inv = 1.0f / (kPartEnd[p] - kPartStart[p]);
        m_spkPart[p] *= inv;
        m_micPart[p] *= inv;
        m_outPart[p] *= inv;
        m_errPart[p] *= inv;
        m_spkPartNoise[p] *= inv;
        m_outPartNoise[p] *= inv;
        const float mean = ratioSum * inv;
        // Inverse of the mean output-to-echo ratio, at most 1: a mean of 4 gives 0.25. A partition
        // wholly above the band limit has a sum of 0 and gets 1.
        m_stepSize[p] = mean > 0.0f ? std::min(1.0f, 1.0f / mean) : 1.0f;
    }
    m_spkHighBand = std::max(70, highestActive + 1);
}

void C_EchoCanceller::MeasureStep(SubbandFrame& d, const SubbandFrame& x)
{
    for (auto* a : {&m_spkPart, &m_micPart, &m_spkPartNoise, &m_outPartNoise})
        a->fill(0.0f);
    d[0] = d[1] = Complex{};

    const auto& spkNoise = m_spkNoise.NoisePower();
    const auto& outNoise = m_outNoise.NoisePower();
    const int highBand = m_spkHighBand;
    const bool stopped = m_freeze || m_dualTone;
    int highestActive = -1;
    float runMax = 0.0f;

    for (int p = 0; p < kParts; ++p) {
        const int end = std::min(kPartEnd[p], m_bandLimit);
        float ratioSum = 0.0f;
        for (int b = kPartStart[p]; b < end; ++b) {
            const float px = Norm(x[b]);
            const float pd = Norm(d[b]);
            m_spkPart[p] += px;
            m_spkPartNoise[p] += spkNoise[b];
            m_micPart[p] += pd;
            m_outPartNoise[p] += outNoise[b];
            if (!stopped && m_spkEnergy[b] > kActivityFloor)
                highestActive = b;
            float peak = std::max(kResidualDecay * m_residualEcho[b], m_erl[p] * px);
            ResidualTail(b, peak, runMax, highBand);
            m_residualEcho[b] = peak;
            ratioSum += std::max(pd, kLowerFloor) / std::max(peak, kLowerFloor);
        }
        const float inv = 1.0f / (kPartEnd[p] - kPartStart[p]);
        m_spkPart[p] *= inv;
        m_micPart[p] *= inv;
        m_spkPartNoise[p] *= inv;
        m_outPartNoise[p] *= inv;
        // Nothing was cancelled, so output and microphone power are equal and ControlStep's ERLE
        // moves towards 1.
        m_outPart[p] = m_micPart[p];
        const float mean = ratioSum * inv;
        m_stepSize[p] = mean > 0.0f ? std::min(1.0f, 1.0f / mean) : 1.0f;
    }
    m_spkHighBand = std::max(70, highestActive + 1);
}

// A hold applies to both estimators alike. CancelStep and MeasureStep read the results as the
// reference for speaker activity and as the noise share of the output.
void C_EchoCanceller::EstimateNoise(const SubbandFrame& d, const SubbandFrame& x, bool hold)
{
    m_spkNoise.SetHold(hold);
    m_spkNoise.Estimate(x);
    m_outNoise.SetHold(hold);
    m_outNoise.Estimate(d);
}

// Evaluates the partition powers of the current frame, so CancelStep or MeasureStep has to come
// first. Divergence is settled before the ERL and ERLE, because a divergence forces the ERLE back
// to 1 in the same call.
void C_EchoCanceller::ControlStep(bool delayChanged)
{
    // 1. Divergence.
    if (m_divergeFlag)
        m_divergePartRatio.fill(1.0f);
    m_divergeFlag = false;
    // The limit is ten times tighter until the foreground shadow filter has converged.
    const float divergeLimit = m_foreUnconverged ? 10.0f : 100.0f;
    m_divergeRatio = 0.0f;
    for (int p = 0; p < kParts; ++p) {
        // Error far above the microphone means the filter adds energy. A ratio of 400 at step size
        // 0.1 counts as 40; the smoothed value goes from 1 to 9.6 and then 16.4, so the limit of
        // 10 trips in the second frame and the limit of 100 never does.
        float r = (m_errPart[p] + kLowestFloor) / (m_micPart[p] + kLowestFloor);
        if (!m_rescueFlag)
            r *= m_stepSize[p];
        m_divergePartRatio[p] += kDivergeSmooth * (r - m_divergePartRatio[p]);
        if (m_divergePartRatio[p] > divergeLimit)
            m_divergeFlag = true;
        m_divergeRatio = std::max(m_divergeRatio, m_divergePartRatio[p]);
    }
    // 2. A move of the adaptive delay invalidates the taps.
    if (delayChanged)
        m_divergeFlag = true;
    // 3. Rescue and hold flags.
    if (m_foreUnconverged)
        m_rescuePartFlag.fill(false);
    float m = 0.0f;
    for (int p = 0; p < 5; ++p)
        m = std::max(m, m_erl[p]);
    // With the ERL of the first five partitions below -26 dB there is hardly any echo to learn.
    // The rescue is dropped, the taps are cleared, and CancelStep keeps its step at 0 until a
    // rescue arises that does not meet this condition.
    if ((m_rescueFlag || m_divergeFlag) && m < 0.0025f && m_foreUnconverged) {
        m_rescueFlag = false;
        m_divergeFlag = true;
        m_lowErlFlag = true;
    } else if (m_rescueFlag) {
        m_lowErlFlag = false;
    }
    // 4. Divergence clears the taps.
    if (m_divergeFlag)
        for (int b = 2; b < m_bandLimit; ++b)
            m_taps[b].fill(Complex{});
    // 5. ERL and ERLE per partition.
    const bool stopped = m_freeze || m_dualTone;
    for (int p = 0; p < kParts; ++p) {
        const float s = m_spkPart[p], dm = m_micPart[p], o = m_outPart[p];
        const float ns = m_spkPartNoise[p], no = m_outPartNoise[p], r = m_stepSize[p];
        const bool weighted = !m_rescuePartFlag[p] && m_cancelling;
        float a = kEnergySmooth;
        if (weighted)
            a *= r;
        if (s <= 10.0f * ns)
            a = 0.0f;
        // A rescue overrides both the step-size weighting and the speaker test, so the estimates
        // follow quickly while the main filter relearns.
        if (m_rescueFlag)
            a = kRescueSmooth;
        if (stopped || a == 0.0f) {
            if (m_erleCounter == 0) {
                // Without usable echo the ERLE drifts back to 1 by 0.01 dB per step, since old
                // cancellation figures lose their worth. From 0.01 that takes 2000 steps.
                m_erle[p] = std::min(1.0f, m_erle[p] * kErleRecovery);
                // Solves the ERLE formula below for the output power, so that the next active
                // frame continues from the drifted value and does not jump back.
                m_outSmooth[p] = (m_micSmooth[p] + kLowestFloor) * m_erle[p] - kLowestFloor;
            }
        } else {
            m_spkSmooth[p] += a * (s - m_spkSmooth[p]);
            m_micSmooth[p] += a * (dm - m_micSmooth[p]);
            const float erl = std::clamp(
                (std::max(0.0f, m_micSmooth[p] - no) + kLowestFloor) / (m_spkSmooth[p] + kLowestFloor),
                0.0001f, 100.0f);
            m_outSmooth[p] += a * (o - m_outSmooth[p]);
            const float erle = std::clamp((m_outSmooth[p] + kLowestFloor) / (m_micSmooth[p] + kLowestFloor),
                                          0.001f, 1.0f);
            if (!m_rescueFlag) {
                // The estimates fall about four times faster than they rise, and the rise is also
                // scaled by the step size. Near-end speech lifts the microphone power and would
                // otherwise pass for a louder echo.
                const float up = kSlowUp * (weighted ? r : 1.0f);
                m_erl[p] += (erl <= m_erl[p] ? kSlowDown : up) * (erl - m_erl[p]);
                m_erle[p] += (erle <= m_erle[p] ? kSlowDown : up) * (erle - m_erle[p]);
            } else {
                m_erl[p] += kRescueSmooth * (erl - m_erl[p]);
                m_erle[p] += kRescueSmooth * (erle - m_erle[p]);
            }
        }
        if (m_divergeFlag) {
            // The taps are now zero, so the output equals the microphone signal.
            m_outSmooth[p] = m_micSmooth[p];
            m_erle[p] = 1.0f;
        }
    }
    // Sets the pace of the drift above: with a ratio of 4 it runs in one frame out of four. The
    // ratio is a modulus and must not be 0.
    m_erleCounter = (m_erleCounter + 1) % m_forgetDecRatio;

    // 6. Partitions in use: the top one only while the speaker reaches above 4 kHz.
    const float* sp = m_spkPart.data();
    const float level = (3 * sp[0] + 5 * sp[1] + 10 * sp[2] + 20 * sp[3] + 40 * sp[4]) * 0.0125f;
    // The top partition counts only when its power exceeds a level 50 dB below the weighted mean
    // of the other five.
    m_spkThr4k = std::max(kLowerFloor, level * 1e-5f);
    m_spkNumParts = sp[5] > m_spkThr4k ? 6 : 5;

    // 7. Full band.
    bool speaker = m_rescueFlag;
    for (int p = 0; p < m_spkNumParts; ++p)
        speaker = speaker || m_spkPart[p] > 10.0f * m_spkPartNoise[p];
    if (!stopped && speaker) {
        // A top partition without speaker signal learns nothing, so its ERL is capped by that of
        // the partition below.
        for (int p = m_spkNumParts; p < kParts; ++p)
            m_erl[p] = std::min(m_erl[p], m_erl[p - 1]);
        float total = 0.0f;
        for (int p = 0; p < kParts; ++p)
            total += m_spkSmooth[p];
        float erl = 0.0f, erle = 0.0f;
        for (int p = 0; p < kParts; ++p) {
            // Weights by speaker power, so quiet partitions hardly count: powers of 3 and 1 with
            // ERLs of 0.1 and 0.5 give 0.2.
            const float w = (m_spkSmooth[p] + kLowestFloor) / (total + kLowestFloor);
            erl += w * m_erl[p];
            erle += w * m_erle[p];
        }
        m_fullBandErl += kSlowUp * (erl - m_fullBandErl);
        m_fullBandErle += kSlowUp * (erle - m_fullBandErle);
    }
}

// Runs two short filters on a subset of the bins. The background filter adapts freely; the
// foreground filter never adapts and only receives a copy of the background taps once these have
// proved better. It reads m_spkPart of the current frame, so the powers must have been gathered
// before.
void C_EchoCanceller::ShadowStep(const SubbandFrame& d, const SubbandFrame& x)
{
    m_shRing = (m_shRing + kShadowTaps - 1) % kShadowTaps;
    int parts = 0;
    while (parts < kParts && kPartStart[parts] < m_bandLimit)
        ++parts;
    parts = std::min(parts, m_spkNumParts);
    for (auto* a : {&m_shSpk, &m_shMic, &m_backPart, &m_forePart})
        a->fill(0.0f);

    const bool stopped = m_freeze || m_dualTone;
    int lastActive = m_rescueHighBand - 1; // no active band: no move
    bool anyActive = false;
    for (int p = 0; p < parts; ++p) {
        const int end = std::min(kPartEnd[p], m_bandLimit);
        int band = m_shFirstBand[p];
        for (int b = kPartStart[p]; b < end; b += kShadowStep[p], ++band) {
            const Complex xb = x[b];
            const float px = Norm(xb);
            float& pw = m_shPower[band];
            pw += kShadowSmooth * (px - pw);
            float mu = 0.0f;
            if (!stopped && pw > kActivityFloor) {
                mu = 0.0625f / (pw + kRegulariser);
                // The first active bin replaces the placeholder, which lets the high band shrink
                // as well as grow. Without any activity it keeps its value.
                if (!anyActive || b > lastActive)
                    lastActive = b;
                anyActive = true;
            }
            auto& h = m_shHistory[band];
            auto& wb = m_back[band];
            auto& wf = m_fore[band];
            // This flag was set at the end of the previous frame, the frame in which the stored
            // error arose.
            const Complex e = m_backDoubleTalk ? Complex{} : m_shError[band];
            if (e.re != 0.0f || e.im != 0.0f)
                for (int t = 0; t < kShadowTaps; ++t)
                    AddConjProduct(wb[t], e, h[(m_shRing + t + 1) % kShadowTaps]);
            Complex yb{}, yf{};
            AddProduct(yb, wb[0], xb);
            AddProduct(yf, wf[0], xb);
            for (int t = 1; t < kShadowTaps; ++t) {
                const Complex& hx = h[(m_shRing + t) % kShadowTaps];
                AddProduct(yb, wb[t], hx);
                AddProduct(yf, wf[t], hx);
            }
            const float pd = Norm(d[b]);
            const Complex eb = Sub(d[b], yb);
            m_shSpk[p] += px;
            m_shMic[p] += pd;
            m_backPart[p] += Norm(eb);
            m_forePart[p] += Norm(Sub(d[b], yf));
            // A bin far above the band's speaker power is near-end sound: no adaptation.
            m_shError[band] = pd > 100.0f * pw ? Complex{} : Complex{mu * eb.re, mu * eb.im};
            // Written after the update and the filtering, for the same reason as in CancelStep.
            h[m_shRing] = xb;
        }
        m_shSpk[p] *= m_shBandInv[p];
        m_shMic[p] *= m_shBandInv[p];
        m_backPart[p] *= m_shBandInv[p];
        m_forePart[p] *= m_shBandInv[p];
    }
    m_rescueHighBand = std::max(70, lastActive + 1);

    float dt = 0.0f, backErle = 0.0f, foreErle = 0.0f, backFore = 0.0f, foreBack = 0.0f;
    bool foreUpdate = true;
    for (int p = 0; p < parts; ++p) {
        const float s = m_shSpk[p], dm = m_shMic[p], eb = m_backPart[p], ef = m_forePart[p];
        m_shSpkSmooth[p] += kShadowSmooth * (s - m_shSpkSmooth[p]);
        const bool active = !m_freeze && m_shSpkSmooth[p] > kActivityFloor;
        // Both smoothed powers use the same coefficient, but the microphone power moves only while
        // the speaker is active, so pauses do not pull the ERL down.
        if (active)
            m_shMicSmooth[p] += kShadowSmooth * (dm - m_shMicSmooth[p]);
        const float erl = std::clamp((m_shMicSmooth[p] + kLowestFloor) / (m_shSpkSmooth[p] + kLowestFloor),
                                     0.0001f, 100.0f);
        if (active) {
            // Follows the lower edge of the measured ERL: it climbs by only 0.06 dB per frame and
            // closes about a tenth of the gap when falling. Near-end speech can thus raise it only
            // slowly.
            if (erl >= m_backPartErl[p])
                m_backPartErl[p] *= kBackErlRise;
            else
                m_backPartErl[p] += kBackErlFall * (erl - m_backPartErl[p]);
        }
        m_echoPeakPart[p] = std::max(kResidualDecay * m_echoPeakPart[p], m_backPartErl[p] * m_spkPart[p]);
        // Microphone power over expected echo. A mean above 10 over the partitions is taken as
        // double talk below.
        dt += dm / std::max(m_echoPeakPart[p], kLowerFloor);
        const float rb = active ? std::max(eb, kLowerFloor) / std::max(dm, kLowerFloor) : 1.0f;
        const float rf = active ? std::max(ef, kLowerFloor) / std::max(dm, kLowerFloor) : 1.0f;
        m_backRatio[p] += kRatioSmooth * (rb - m_backRatio[p]);
        m_foreRatio[p] += kRatioSmooth * (rf - m_foreRatio[p]);
        backErle += active ? m_backRatio[p] : 1.0f;
        foreErle += active ? m_foreRatio[p] : 1.0f;
        backFore += std::max(eb, kLowestFloor) / std::max(ef, kLowestFloor);
        foreBack += std::max(ef, kLowestFloor) / std::max(eb, kLowestFloor);
        const float g = active ? 0.8912f : 1.0f;
        // All partitions have to agree. Where the speaker is active, the background error must be
        // at least 0.5 dB below the foreground error; elsewhere it just may not be larger.
        foreUpdate = foreUpdate && dm >= eb && eb <= g * ef;
    }
    for (int p = parts; p < kParts; ++p) {
        m_echoPeakPart[p] *= kResidualDecay;
        m_backRatio[p] += kRatioSmooth * (1.0f - m_backRatio[p]);
        m_foreRatio[p] += kRatioSmooth * (1.0f - m_foreRatio[p]);
    }
    const float inv = 1.0f / std::max(1, parts);
    m_shDoubleTalk = dt * inv;
    m_backErle = backErle * inv;
    m_foreErle = foreErle * inv;
    m_backForeRatio = backFore * inv;
    m_foreBackRatio = foreBack * inv;

    m_backDoubleTalk = m_shDoubleTalk > 10.0f;
    // An error 20 dB above the microphone, averaged over the partitions, means the filter has run
    // away. The ratios return to 1 with the taps, so the same event does not trigger again.
    m_backTapsReset = m_backErle > 100.0f;
    if (m_backTapsReset) {
        for (auto& row : m_back)
            row.fill(Complex{});
        m_backRatio.fill(1.0f);
    }
    m_foreTapsReset = m_foreErle > 100.0f;
    if (m_foreTapsReset) {
        for (auto& row : m_fore)
            row.fill(Complex{});
        m_foreRatio.fill(1.0f);
    }
    // Besides the test per partition, the mean ratios have to show a gain of about 0.25 dB and 0.5
    // dB, and neither a reset nor double talk may have occurred in this frame.
    m_foreTapsUpdate = foreUpdate && !m_backTapsReset && !m_foreTapsReset && !m_backDoubleTalk &&
                       m_backForeRatio < 0.944f && m_foreBackRatio > 1.122f;
    if (m_foreTapsUpdate)
        m_fore = m_back;
    if (m_foreTapsReset)
        m_foreUnconverged = true;
    else if (m_foreTapsUpdate)
        m_foreUnconverged = false;
}

// Decides whether the main filter is so much worse than the shadow filter that it should relearn
// at full speed. Call it after ShadowStep and once per CancelStep, because it scales m_rescuePart
// in place.
void C_EchoCanceller::RescueDecision()
{
    for (int p = 0; p < kParts; ++p)
        m_rescuePart[p] *= m_shBandInv[p];
    int parts = 0;
    // Counts the partitions of which more than half lies below the high band. With a high band of
    // 70, a partition from 40 to 80 would count, since 40 < 60; with 60 it would not.
    while (parts < kParts &&
           kPartEnd[parts] - kPartStart[parts] < 2 * (m_rescueHighBand - kPartStart[parts]))
        ++parts;
    parts = std::min(parts, m_spkNumParts);
    m_rescueNumParts = parts;

    bool any = false;
    float sum = 0.0f;
    for (int p = 0; p < parts; ++p) {
        // After a copy, m_forePart still holds the error of the replaced taps, while m_backPart
        // shows what the copied ones achieve.
        const float best = m_foreTapsUpdate ? std::min(m_backPart[p], m_forePart[p]) : m_forePart[p];
        const float limit = (m_foreUnconverged || m_backPartErl[p] < 0.001f) ? 1.585f : 1.0f;
        // The shadow filter is a fair reference only if its own error is not above the microphone
        // power, or at most 2 dB above it while it is unconverged or the echo is very weak.
        const bool judge = !m_freeze && m_shSpkSmooth[p] > kActivityFloor && m_foreRatio[p] <= limit;
        float ratio = 1.0f;
        if (judge && m_rescuePart[p] != best)
            ratio = m_rescuePart[p] / std::max(best, kLowerFloor);
        m_rescuePartRatio[p] += kRatioSmooth * (ratio - m_rescuePartRatio[p]);
        if (!judge)
            m_rescuePartRatio[p] = 1.0f;
        // Hysteresis: a partition is flagged at 10 dB and released at 6 dB.
        const float threshold = m_rescuePartFlag[p] ? 4.0f : 10.0f;
        m_rescuePartFlag[p] = !m_backDoubleTalk && m_rescuePartRatio[p] > threshold;
        any = any || m_rescuePartFlag[p];
        sum += m_rescuePartRatio[p];
    }
    for (int p = parts; p < kParts; ++p) {
        m_rescuePartRatio[p] += kRatioSmooth * (1.0f - m_rescuePartRatio[p]);
        m_rescuePartFlag[p] = false;
    }
    m_rescueRatio = parts > 0 ? sum / parts : 1.0f;
    // A flagged partition does not start a rescue by itself; it lowers the threshold for the mean
    // from 4 to 2. One partition at 11 and four at 1 give a mean of 3, which is enough only
    // because of that flag. Double talk blocks the rescue in either case.
    if (any)
        m_rescueFlag = true;
    m_rescueFlag = m_rescueRatio > (m_rescueFlag ? 2.0f : 4.0f) && !m_backDoubleTalk;
}

} // namespace SBACP
