#pragma once
#include <array>
#include <cstdint>

#include "SBACP/Detectors.h"
#include "SBACP/Equalizer.h"
#include "SBACP/TxAgc.h"
#include "SBACP/NoiseEstimator.h"
#include "SBACP/SubbandFilterBank.h"

namespace SBACP {

// The six frequency partitions of the send path (bins, end exclusive) and the decimation
// step of the shadow filters in each.
inline constexpr int kParts = 6;
inline constexpr std::array<int, kParts> kPartStart = {2, 5, 10, 20, 40, 80};
inline constexpr std::array<int, kParts> kPartEnd = {5, 10, 20, 40, 80, 160};
inline constexpr std::array<int, kParts> kShadowStep = {1, 1, 2, 2, 2, 4};
inline constexpr int kShadowBands = 63;
inline constexpr int kMainTaps = 16;

// The fifteen enable flags of the engine (index, console name), held by the canceller.
enum EnableFlag {
    FlagEchoCanceller = 0, FlagRescueDetector, FlagPostfilter, FlagNoiseReduction, FlagEqualizer,
    FlagSpeechDetector, FlagTxAGC, FlagHalfDuplex, FlagRxLimiter, FlagRxLoss, FlagDualToneDetector,
    FlagAdaptDelay, FlagTxMute, FlagRxMute, FlagUserTest, kEnableFlags
};
inline constexpr std::array<const char*, kEnableFlags> kEnableNames = {
    "EchoCanceller", "RescueDetector", "Postfilter", "NoiseReduction", "Equalizer", "SpeechDetector",
    "TxAGC", "HalfDuplex", "RxLimiter", "RxLoss", "DualToneDetector", "AdaptDelay", "TxMute", "RxMute",
    "UserTest"};
inline constexpr std::array<bool, kEnableFlags> kEnableDefaults = {
    true, true, true, true, true, true, true, false, true, false, true, true, false, false, false};
inline constexpr int kShadowTaps = 8;

// Power thresholds on the filter bank's scale (squared bin magnitudes).
inline constexpr float kActivityFloor = 142522.62f;
inline constexpr float kRegulariser = 1425.2261f;     // 20 dB below
inline constexpr float kLowerFloor = 142.52261f;      // 30 dB below
inline constexpr float kLowestFloor = 14.252261f;     // 40 dB below

// The sub-band echo canceller: a 16-tap adaptive complex filter per bin (2..159) with
// echo-return measures per partition and divergence control, guarded by a pair of shadow
// filters (background and foreground, 8 taps on 63 decimated bands) whose verdict is the
// rescue flag. Owns all its storage (a second engine in the process is independent).
// Single thread: the send path. No allocation per frame.
class C_EchoCanceller
{
public:
    C_EchoCanceller();

    // Engine restart: filters, histories, measures and flags back to their initial state.
    void Reset();

    // Per frame, in this order (D: microphone frame, X: reference frame):
    void ShadowStep(const SubbandFrame& d, const SubbandFrame& x);
    // Replaces D bin by bin with the echo-cancelled output (never louder than D).
    void CancelStep(SubbandFrame& d, const SubbandFrame& x);
    // Instead of CancelStep when cancellation is off: measures only (bins 0 and 1 zeroed).
    void MeasureStep(SubbandFrame& d, const SubbandFrame& x);
    void RescueDecision();
    void ClearRescueFlag() { m_rescueFlag = false; }
    // Runs both noise estimators (speaker on X, output on the new D), told the hold flag.
    void EstimateNoise(const SubbandFrame& d, const SubbandFrame& x, bool hold);
    void ControlStep(bool delayChanged);

    // ---- settings ----
    void SetBandLimit(int bins) { m_bandLimit = bins < 2 ? 2 : bins > kNumBins ? kNumBins : bins; }
    int BandLimit() const { return m_bandLimit; }
    void SetFreeze(bool freeze) { m_freeze = freeze; }
    bool Freeze() const { return m_freeze; }
    // The dual-tone detector's flag of the speaker signal (stops adaptation).
    void SetDualTone(bool dualTone) { m_dualTone = dualTone; }
    // Whether the cancelling step is the one in use (ERL/ERLE step weighting).
    void SetCancelling(bool on) { m_cancelling = on; }
    // ERLE forgetting ramp decimation ratio, clamped to 1..40.
    void SetForgetDecRatio(int ratio) { m_forgetDecRatio = ratio < 1 ? 1 : ratio > 40 ? 40 : ratio; }
    int ForgetDecRatio() const { return m_forgetDecRatio; }

    // ---- measures ----
    float FullBandErl() const { return m_fullBandErl; }
    float FullBandErle() const { return m_fullBandErle; }
    float FullBandErlDb() const;
    float FullBandErleDb() const;
    float Erl(int p) const { return m_erl[p]; }
    float Erle(int p) const { return m_erle[p]; }
    float StepSize(int p) const { return m_stepSize[p]; }
    float SpkPartEnergy(int p) const { return m_spkPart[p]; }
    float MicPartEnergy(int p) const { return m_micPart[p]; }
    float OutPartEnergy(int p) const { return m_outPart[p]; }
    float SpkPartNoise(int p) const { return m_spkPartNoise[p]; }
    float OutPartNoise(int p) const { return m_outPartNoise[p]; }
    const std::array<float, kParts>& SpkPartNoises() const { return m_spkPartNoise; }
    float SpkEnergy(int bin) const { return m_spkEnergy[bin]; }
    float ResidualEcho(int bin) const { return m_residualEcho[bin]; }
    const std::array<float, kNumBins>& ResidualEchoes() const { return m_residualEcho; }
    const std::array<Complex, kNumBins>& EchoEstimate() const { return m_echo; }
    int SpkHighBand() const { return m_spkHighBand; }
    int SpkNumParts() const { return m_spkNumParts; }
    float SpkPartEnergyThr4000Hz() const { return m_spkThr4k; }
    bool DivergeFlag() const { return m_divergeFlag; }
    float DivergeRatio() const { return m_divergeRatio; }
    float DivergePartRatio(int p) const { return m_divergePartRatio[p]; }
    bool LowErlFlag() const { return m_lowErlFlag; }
    const Complex& Tap(int bin, int t) const { return m_taps[bin][t]; }

    // ---- shadow filters and rescue ----
    bool RescueFlag() const { return m_rescueFlag; }
    bool RescuePartFlag(int p) const { return m_rescuePartFlag[p]; }
    float RescueRatio() const { return m_rescueRatio; }
    float RescuePartRatio(int p) const { return m_rescuePartRatio[p]; }
    bool ForeUnconverged() const { return m_foreUnconverged; }
    bool BackDoubleTalk() const { return m_backDoubleTalk; }
    bool BackTapsReset() const { return m_backTapsReset; }
    bool ForeTapsReset() const { return m_foreTapsReset; }
    bool ForeTapsUpdate() const { return m_foreTapsUpdate; }
    float BackErle() const { return m_backErle; }
    float ForeErle() const { return m_foreErle; }
    float BackPartErl(int p) const { return m_backPartErl[p]; }
    int RescueHighBand() const { return m_rescueHighBand; }
    int RescueNumParts() const { return m_rescueNumParts; }
    const Complex& BackTap(int band, int t) const { return m_back[band][t]; }
    const Complex& ForeTap(int band, int t) const { return m_fore[band][t]; }
    static int ShadowBandBin(int band);

    // Per-partition and per-bin arrays, for the probes.
    using PartArray = std::array<float, kParts>;
    const PartArray& SpkPartEnergies() const { return m_spkPart; }
    const PartArray& MicPartEnergies() const { return m_micPart; }
    const PartArray& OutPartEnergies() const { return m_outPart; }
    const PartArray& OutPartNoises() const { return m_outPartNoise; }
    const PartArray& Erls() const { return m_erl; }
    const PartArray& Erles() const { return m_erle; }
    const PartArray& DivergePartRatios() const { return m_divergePartRatio; }
    const PartArray& StepSizes() const { return m_stepSize; }
    const std::array<float, kNumBins>& SpkEnergies() const { return m_spkEnergy; }
    const PartArray& EchoPeakPartEnergies() const { return m_echoPeakPart; }
    const PartArray& BackPartEnergies() const { return m_backPart; }
    const PartArray& ForePartEnergies() const { return m_forePart; }
    const PartArray& MicShadowPartEnergies() const { return m_shMic; }
    const PartArray& RescuePartEnergies() const { return m_rescuePart; }
    const PartArray& BackPartErls() const { return m_backPartErl; }
    const PartArray& RescuePartRatios() const { return m_rescuePartRatio; }
    const std::array<bool, kParts>& RescuePartFlags() const { return m_rescuePartFlag; }
    float BackForeRatio() const { return m_backForeRatio; }
    float ForeBackRatio() const { return m_foreBackRatio; }
    const C_NoiseEstimator& SpeakerNoise() const { return m_spkNoise; }
    const C_NoiseEstimator& OutputNoise() const { return m_outNoise; }

    // ---- enable flags (settings of the whole engine) ----
    void SetEnable(int index, bool on)
    {
        if (index >= 0 && index < kEnableFlags)
            m_enable[index] = on;
        m_cancelling = m_enable[FlagEchoCanceller];
        m_halfDuplex = m_enable[FlagHalfDuplex];
    }
    bool Enable(int index) const { return index >= 0 && index < kEnableFlags && m_enable[index]; }

    // ---- post stage ----
    // Suppresses residual echo and noise in e (in place), adds comfort noise, applies the
    // equaliser and the send AGC gain. farEnd: the core's far-end activity flag.
    void PostStep(SubbandFrame& e, const SubbandFrame& x, bool farEnd);
    C_Equalizer& Equalizer() { return m_equalizer; }
    const C_Equalizer& Equalizer() const { return m_equalizer; }
    void SetEqualizerGains(const std::array<float, C_Equalizer::kPoints>& db);
    C_TxAgc& TxAgc() { return m_txAgc; }
    const C_TxAgc& TxAgc() const { return m_txAgc; }
    float PostGain(int bin) const { return m_postGain[bin]; }

    // ---- detectors ----
    // Dual tones on the reference; the flag then stops adaptation (SetDualTone).
    void DetectDualTone(const SubbandFrame& x);
    const C_DualToneDetector& DualToneDetector() const { return m_dualToneDetector; }
    // Talk state of the output frame e (first step of the post stage); farEnd: the
    // far-end activity flag of the core.
    void AnalyseTalkState(const SubbandFrame& e, const SubbandFrame& x, bool farEnd);
    // Speech detector on the excess powers (the post stage clears bins at and above the
    // band limit, and all of them in the echo-only state, first: PrepareExcessForSpeech).
    void PrepareExcessForSpeech();
    void DetectSpeech(bool gate) { m_speechDetector.Detect(m_excess.data(), gate); }
    const C_SpeechDetector& SpeechDetector() const { return m_speechDetector; }
    void SetHalfDuplex(bool on) { m_halfDuplex = on; }
    // Per-bin speech weights of the frame and noise powers (the post stage's table).
    void SetSpeechWeights(const std::array<float, kNumBins>& w) { m_speechWeight = w; }

    int TalkState() const { return m_talkState; }
    bool SpeakerDetect() const { return m_speakerDetect; }
    bool SpeakerHeld() const { return m_speakerCounter > 0; }
    bool ResEchoDetect() const { return m_resEchoDetect; }
    bool DoubleTalkDetect() const { return m_doubleTalkDetect; }
    bool SignalDetect() const { return m_signalDetect; }
    bool SignalHeld() const { return m_signalCounter > 0; }
    bool SingleTalkDetect() const { return m_singleTalk; }
    float Coherence() const { return m_coherence; }
    float SadThreshold() const { return m_sadThr; }
    float SignalDetectRatio() const { return m_signalDetectRatio; }
    float SpkNoiseRatio() const { return m_spkNoiseRatio; }
    float ResEchoNoiseRatio() const { return m_resEchoNoiseRatio; }
    float OutEchoNoiseRatio() const { return m_outEchoNoiseRatio; }
    float FramePower() const { return m_framePower; }
    float LowBandPower() const { return m_lowBandPower; }
    float NoisePower() const { return m_noisePower; }
    const std::array<float, kNumBins>& ExcessPower() const { return m_excess; }
    const std::array<float, kNumBins>& InverseNoiseEcho() const { return m_invNoiseEcho; }

private:
    void ResetDetectors();
    void AnalyseCoherence(const SubbandFrame& e, const SubbandFrame& x);

    void ResetShadow();
    void ResidualTail(int bin, float& peak, float& runMax, int highBand) const;

    // Settings
    int m_bandLimit = kNumBins;
    bool m_freeze = false;
    bool m_dualTone = false;
    bool m_cancelling = true;
    int m_forgetDecRatio = 20;

    // Main filter
    std::array<std::array<Complex, kMainTaps>, kNumBins> m_taps{};
    std::array<std::array<Complex, kMainTaps>, kNumBins> m_history{};
    int m_ring = 0;
    std::array<Complex, kNumBins> m_normError{};
    std::array<Complex, kNumBins> m_echo{};
    std::array<float, kNumBins> m_spkEnergy{};
    std::array<float, kNumBins> m_residualEcho{};
    int m_spkHighBand = kNumBins;

    // Per partition, this frame
    std::array<float, kParts> m_spkPart{}, m_micPart{}, m_outPart{}, m_errPart{};
    std::array<float, kParts> m_spkPartNoise{}, m_outPartNoise{};
    // Per partition, slow
    std::array<float, kParts> m_spkSmooth{}, m_micSmooth{}, m_outSmooth{};
    std::array<float, kParts> m_stepSize{}, m_erl{}, m_erle{}, m_divergePartRatio{};
    float m_fullBandErl = 100.0f;
    float m_fullBandErle = 1.0f;
    float m_divergeRatio = 1.0f;
    bool m_divergeFlag = false;
    bool m_lowErlFlag = false;
    int m_spkNumParts = kParts;
    float m_spkThr4k = 0.0f;
    int m_erleCounter = 0;

    C_NoiseEstimator m_spkNoise;
    C_NoiseEstimator m_outNoise;

    // Shadow filters
    std::array<std::array<Complex, kShadowTaps>, kShadowBands> m_shHistory{};
    std::array<std::array<Complex, kShadowTaps>, kShadowBands> m_back{};
    std::array<std::array<Complex, kShadowTaps>, kShadowBands> m_fore{};
    std::array<Complex, kShadowBands> m_shError{};
    std::array<float, kShadowBands> m_shPower{};
    int m_shRing = 0;
    std::array<float, kParts> m_shSpk{}, m_shMic{}, m_backPart{}, m_forePart{}, m_rescuePart{};
    std::array<float, kParts> m_shSpkSmooth{}, m_shMicSmooth{}, m_backPartErl{}, m_echoPeakPart{};
    std::array<float, kParts> m_backRatio{}, m_foreRatio{}, m_rescuePartRatio{};
    std::array<bool, kParts> m_rescuePartFlag{};
    int m_rescueNumParts = kParts;
    int m_rescueHighBand = kNumBins;
    float m_backErle = 1, m_foreErle = 1, m_backForeRatio = 1, m_foreBackRatio = 1;
    float m_rescueRatio = 1, m_shDoubleTalk = 0;
    bool m_backDoubleTalk = false, m_backTapsReset = false, m_foreTapsReset = false;
    bool m_foreTapsUpdate = false, m_foreUnconverged = true, m_rescueFlag = false;

    // Enable flags and post stage
    std::array<bool, kEnableFlags> m_enable = kEnableDefaults;
    C_Equalizer m_equalizer;
    C_TxAgc m_txAgc;
    std::array<float, kNumBins> m_speechWeight1{}, m_speechWeight2{};
    std::array<float, kNumBins> m_smoothedExcess{};
    std::array<float, kNumBins> m_windowInv{};
    std::array<int, kNumBins> m_halfWidth{};
    std::array<float, kNumBins> m_postGain{};
    uint16_t m_comfortNoise = 12345;

    // Detectors
    C_DualToneDetector m_dualToneDetector;
    C_SpeechDetector m_speechDetector;
    bool m_halfDuplex = false;
    std::array<float, kNumBins> m_speechWeight{};
    std::array<float, kNumBins> m_invNoiseEcho{};
    std::array<float, kNumBins> m_excess{};
    float m_spkNoiseRatio = 0, m_resEchoNoiseRatio = 0, m_outEchoNoiseRatio = 0, m_signalDetectRatio = 0;
    float m_sadThr = 1.0f;
    int m_thrCounter = 0;
    bool m_speakerDetect = false, m_resEchoDetect = false, m_doubleTalkDetect = false, m_signalDetect = false;
    int m_speakerCounter = 0, m_doubleTalkCounter = 0, m_signalCounter = 0;
    int m_talkState = 0;
    float m_noisePower = 0, m_framePower = 0, m_lowBandPower = 0;
    float m_coherence = 0;
    bool m_singleTalk = false;
    std::array<float, 80> m_cohPe{}, m_cohPr{};
    std::array<Complex, 80> m_cohCross{};

    // Band counts of the shadow grid per partition and their reciprocals.
    std::array<int, kParts> m_shBandCount{};
    std::array<float, kParts> m_shBandInv{};
    std::array<int, kParts> m_shFirstBand{};
};

} // namespace SBACP
