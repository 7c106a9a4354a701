/*
 * Runs the two frame paths of the echo canceller with their settings, delay lines and probes.
 * ProcessRxFrame turns far-end audio into speaker audio and queues it as the reference;
 * WriteMicFrames queues microphone audio; ProcessTxFrame takes one frame from each queue, splits
 * both into subbands, passes them through the delay, cancelling, detection and post stages and
 * synthesises the send frame. The send path looks up the receive chain's loss and activity by echo
 * delay, and the canceller's measurements set the next receive loss. Test modes divert both paths.
 */
#include "SBACP/SBACPCore.h"

#include <algorithm>
#include <cmath>

#include "SBACP/Probe.h"

namespace SBACP {

namespace {

const float kPeakCoef = static_cast<float>(1.0 - std::exp(-0.5));
constexpr float kDitherScale = 3.87697946280241e-05f; // 166515 x 2^-32
constexpr int kMicFrames = C_SBACPCore::kMicLine / kFrameSize;
constexpr int kRefFrames = C_SBACPCore::kRefRing / kFrameSize;

float Db20(float v) { return 20.0f * std::log10(std::clamp(v, 1e-6f, 1e6f)); }

} // namespace

// A louder frame sets the level at once. Otherwise the level holds for five frames, and from the
// sixth on it moves about 39% of the way to the current frame's maximum each time.
void C_PeakMeter::Update(const float* frame)
{
    float mx = 0.0f;
    for (int i = 0; i < kFrameSize; ++i)
        mx = std::max(mx, std::fabs(frame[i]));
    if (level < mx) {
        level = mx;
        hold = 0;
    } else if (hold++ > 4) {
        level += kPeakCoef * (mx - level);
    }
}

// The generator is created in the initialiser list because Restart stops it. SetBandLimitMode(0)
// then fills m_activeSubbands and passes the limit on to the canceller.
C_SBACPCore::C_SBACPCore()
    : m_refRing(kRefRing, 0.0f), m_micLine(kMicLine, 0.0f), m_gen(std::make_unique<C_TestGen>(16000, 160))
{
    m_probeMode = 0;
    m_probePeriod = 100;
    Restart();
    SetBandLimitMode(0);
    m_commands.InitCommands(40);
    RegisterEngineCommands(m_commands);
}

// Clears state in place and keeps the base delay. The write index starts that many samples ahead
// of the read index over a zeroed ring, so with a base delay of 320 the first two reference frames
// read are silence. The test mode is cleared directly and not through SetTestMode, so the
// generator has to be stopped here too.
void C_SBACPCore::Restart()
{
    m_rx.Reset();
    m_delay.Reset();
    std::fill(m_refRing.begin(), m_refRing.end(), 0.0f);
    m_refRead = 0;
    m_refDepth = 0;
    m_baseDelay = std::clamp(m_baseDelay, 0, kMaxBaseDelay);
    m_refWrite = m_baseDelay % kRefRing;
    std::fill(m_micLine.begin(), m_micLine.end(), 0.0f);
    m_micRead = m_micWrite = m_micDepth = 0;
    m_ping.Reset();
    m_skew.Reset();
    m_aec.Reset();
    m_micBank.Reset();
    m_refBank.Reset();
    m_synthesis.Reset();
    m_micPeak.Reset();
    m_spkPeak.Reset();
    m_testMode = 0;
    m_gen->Stop();
    m_genKind = m_genTarget = 0;
    m_probeFrames = 0;
}

// ---- settings ----

void C_SBACPCore::SetTestMode(int mode)
{
    // Each generator setup needs mode 0 as its starting point. Target 4 puts the tone on the
    // speaker frame. Going from mode 5 to 0 stops the generator here, while the end of mode 6 is
    // handled in ProcessTxFrame through m_skew.active.
    if (m_testMode == 0 && mode == 5) {
        m_gen->SetDualTone(-10, -10, float(m_ping.Freq1()), float(m_ping.Freq2()), 20, 980);
        m_genKind = 2;
        m_genTarget = 4;
    } else if (m_testMode == 0 && mode == 6) {
        m_gen->SetTone(0, m_skew.Frequency(), 100, 0);
        m_genKind = 1;
        m_genTarget = 4;
    } else if (m_testMode == 5 && mode == 0) {
        m_gen->Stop();
        m_genKind = m_genTarget = 0;
    }
    m_testMode = mode;
}

void C_SBACPCore::SetBandLimitMode(int mode)
{
    static constexpr int kBands[7] = {160, 70, 140, 280, 80, 160, 320};
    if (mode < 0 || mode > 6)
        mode = 0;
    m_bandLimitMode = mode;
    // The cap keeps the count within the spectrum whatever the table holds. It also sets the
    // length of the noise arrays that DumpProbes writes.
    m_activeSubbands = std::min(kBands[mode], kNumBins);
    m_aec.SetBandLimit(m_activeSubbands);
}

void C_SBACPCore::SetAudioDelay(int samples)
{
    m_baseDelay = std::clamp(samples, 0, kMaxBaseDelay);
    m_refWrite = (m_baseDelay + m_refRead) % kRefRing;
}

void C_SBACPCore::ShiftReference(int samples)
{
    // The clamp can shorten the move: from a base delay of 100, a shift of -160 gives d = -100.
    // The write index has to move by d and not by samples, or it would no longer agree with
    // m_baseDelay.
    const int base = std::clamp(m_baseDelay + samples, 0, kMaxBaseDelay);
    int d = base - m_baseDelay;
    m_baseDelay = base;
    // The write index runs base samples ahead of the read index (depth frames aside).
    // A delay repeats the latest reference, as the device's stretch played the end of
    // its audio again: the filter meets no burst of reference it never saw.
    for (int i = 0; i < d; ++i) {
        const int at = (m_refWrite + i) % kRefRing, back = (m_refWrite + i - d + kRefRing) % kRefRing;
        m_refRing[size_t(at)] = m_refRing[size_t(back)];
    }
    if (d > 0) m_refWrite = (m_refWrite + d) % kRefRing;
    // Moving back makes the next frame overwrite the newest -d samples. The ring length is added
    // because the remainder can be negative.
    if (d < 0) m_refWrite = ((m_refWrite + d) % kRefRing + kRefRing) % kRefRing;
}

void C_SBACPCore::SetAudioDelayMax(int samples)
{
    if (!m_aec.Enable(FlagAdaptDelay))
        return;
    // The range counts whole frames beyond the base delay: 1000 samples with a base of 200 give
    // 800 / 160 = 5. Without FlagAdaptDelay the call has no effect.
    m_delay.SetDelayRange((samples - m_baseDelay) / kFrameSize);
}

void C_SBACPCore::SetMicGain(float db)
{
    m_micBank.SetGain(std::pow(10.0f, std::clamp(db, -20.0f, 20.0f) / 20.0f));
}

float C_SBACPCore::MicGainDb() const { return Db20(m_micBank.Gain()); }

void C_SBACPCore::SetEnable(int index, bool on) { m_aec.SetEnable(index, on); }

void C_SBACPCore::SetEnableMask(unsigned mask)
{
    // Each flag follows its own bit, so clear bits switch flags off: mask 5 turns on flags 0 and 2
    // and turns off the rest.
    for (int i = 0; i < kEnableFlags; ++i)
        m_aec.SetEnable(i, (mask >> i) & 1u);
}

void C_SBACPCore::SetNumberOfMics(int n) { m_numMics = std::clamp(n, 0, 1); }
// The inner maximum keeps the upper bound at 0 when there are no microphones, since std::clamp
// requires a lower bound that is not above the upper one.
void C_SBACPCore::SetSteeredMic(int index) { m_steeredMic = std::clamp(index, 0, std::max(0, m_numMics - 1)); }

void C_SBACPCore::SetFreeze(bool freeze)
{
    m_aec.SetFreeze(freeze);
    m_delay.SetFreeze(freeze);
}

int C_SBACPCore::AudioDelayMax() const
{
    return m_baseDelay + (m_aec.Enable(FlagAdaptDelay) ? m_delay.DelayRange() * kFrameSize : 0);
}

// Total delay in samples: the fixed base plus, with FlagAdaptDelay on, the estimated number of
// frames. A base of 80 and an estimate of 3 give 560. ProcessTxFrame uses this to look up the
// receive chain's history.
int C_SBACPCore::AudioDelay() const
{
    return m_baseDelay + (m_aec.Enable(FlagAdaptDelay) ? m_delay.Delay() * kFrameSize : 0);
}

int C_SBACPCore::ReferenceDelay() const { return AudioDelay(); }

// The target number says which frame the generator works on: 1 the send frame, 2 the far end, 3
// the microphone, 4 the speaker. Target 0 means off.
void C_SBACPCore::RunGenerator(int target, float* frame)
{
    if (m_genTarget == target && m_genTarget != 0)
        m_gen->Generate(frame);
}

// ---- delay lines ----

void C_SBACPCore::WriteRef(const float* frame)
{
    // A full ring drops its oldest unread frame rather than overwriting it unseen: the
    // frames between the read and the write index (depth plus the base delay) must fit.
    const int capacity = (kRefRing - m_baseDelay) / kFrameSize - 1;
    if (m_refDepth >= capacity) {
        m_refRead = (m_refRead + kFrameSize) % kRefRing;
        // One below capacity, because the increment at the end counts the new frame.
        m_refDepth = capacity - 1;
    }
    // The base delay need not be a multiple of 160, so a frame can straddle the end of the ring:
    // with 60 samples left, 60 go there and 100 to the start. An exact fit leaves the index at
    // kRefRing; the next call then has n = 0 and writes its whole frame at the start.
    const int n = std::min(kFrameSize, kRefRing - m_refWrite);
    std::copy(frame, frame + n, m_refRing.begin() + m_refWrite);
    m_refWrite += kFrameSize;
    if (n < kFrameSize) {
        std::copy(frame + n, frame + kFrameSize, m_refRing.begin());
        m_refWrite -= kRefRing;
    }
    ++m_refDepth;
}

// Returns a pointer into the ring, not a copy, and does not check for an empty ring:
// ProcessTxFrame tests the depth first. The read index moves in whole frames from 0, so with a
// ring of whole frames the result lies in one piece.
const float* C_SBACPCore::ReadRef()
{
    const float* f = m_refRing.data() + m_refRead;
    m_refRead = m_refRead + kFrameSize >= kRefRing ? 0 : m_refRead + kFrameSize;
    --m_refDepth;
    return f;
}

void C_SBACPCore::WriteMicFrames(const float* const* mics)
{
    if (m_numMics < 1)
        return;
    std::copy(mics[0], mics[0] + kFrameSize, m_micSamples.begin());
    // The generator works on the copy, since the caller's microphone buffer is const.
    RunGenerator(3, m_micSamples.data());
    // A full line drops its oldest unread frame instead of overwriting it unseen.
    if (m_micDepth >= kMicFrames) {
        m_micRead = (m_micRead + kFrameSize) % kMicLine;
        m_micDepth = kMicFrames - 1;
    }
    std::copy(m_micSamples.begin(), m_micSamples.end(), m_micLine.begin() + m_micWrite);
    m_micWrite = (m_micWrite + kFrameSize) % kMicLine;
    ++m_micDepth;
}

// ---- frame paths ----

void C_SBACPCore::ProcessRxFrame(float* farEnd, float* speaker)
{
    RunGenerator(2, farEnd);
    if (m_aec.Enable(FlagRxMute))
        std::fill(farEnd, farEnd + kFrameSize, 0.0f);
    for (int i = 0; i < kFrameSize; ++i) {
        // A generator modulo 65536 whose result, read as signed, is scaled to at most about 1.27
        // on the 16-bit scale: a state of 0 gives 15467 and adds 0.60. It runs after the mute, so
        // a muted far end still carries this noise.
        m_dither = static_cast<int16_t>(static_cast<uint16_t>(m_dither) * 31321u + 15467u);
        farEnd[i] += m_dither * kDitherScale;
    }
    if (m_testMode != 2 && m_testMode != 3 && m_aec.Enable(FlagRxLimiter)) {
        // The loss is a decibel sum that SetRxLoss limits to -40..0, so a positive result means no
        // loss. A volume of +10 dB with the other terms at 0 gives -10 dB. With FlagRxLoss off, 0
        // dB is still written, which overrides an earlier loss.
        float loss = 0.0f;
        if (m_aec.Enable(FlagRxLoss))
            loss = m_rx.GetHowlingMargin() - m_rx.GetVolume_dB() -
                   (m_aec.FullBandErlDb() + m_aec.FullBandErleDb()) - std::max(0.0f, m_aec.TxAgc().GetGain());
        m_rx.SetRxLoss(loss);
        const int state = m_aec.TalkState();
        const bool halfDuplex = (state == 1 || state == 3) && !m_aec.Enable(FlagEchoCanceller);
        m_rx.ProcessFrame(speaker, farEnd, halfDuplex);
    } else if (speaker != farEnd) {
        std::copy(farEnd, farEnd + kFrameSize, speaker);
    }
    RunGenerator(4, speaker);
    // The ping is marked after the generator has run, so the detector is given the frame that
    // holds the tone.
    if (m_testMode == 5)
        m_ping.MarkSent(speaker);
    m_spkPeak.Update(speaker);
    WriteRef(speaker);
    // Modes 12 to 14 let the speaker frame through only while a detector is on. The gate comes
    // after WriteRef, so the reference ring holds the ungated signal.
    const bool keep = m_testMode == 12 ? m_rx.Activity()
                    : m_testMode == 13 ? m_aec.SpeakerHeld()
                    : m_testMode == 14 ? m_aec.DualToneDetector().DualTone()
                                       : true;
    if (!keep)
        std::fill(speaker, speaker + kFrameSize, 0.0f);
}

void C_SBACPCore::ProcessTxFrame(float* send)
{
    // Both queues need a frame. On this silent return neither is advanced, so a waiting frame is
    // kept for its partner.
    if (m_refDepth <= 0 || m_micDepth <= 0 || m_numMics < 1) {
        std::fill(send, send + kFrameSize, 0.0f);
        return;
    }
    const float* mic = m_micLine.data() + m_micRead;
    m_micRead = (m_micRead + kFrameSize) % kMicLine;
    --m_micDepth;

    // The modes that return early still take one reference frame, which keeps microphone and
    // reference frames paired. They skip the microphone meter, the filter banks and the canceller,
    // whose state stands still meanwhile.
    switch (m_testMode) {
    case 1:
    case 3:
        std::copy(mic, mic + kFrameSize, send);
        ReadRef();
        return;
    case 4: {
        const float* ref = ReadRef();
        for (int i = 0; i < kFrameSize; ++i)
            send[i] = mic[i] + ref[i];
        return;
    }
    case 5:
        if (m_ping.Detect(mic))
            std::copy(mic, mic + kFrameSize, send);
        else
            std::fill(send, send + kFrameSize, 0.0f);
        ReadRef();
        return;
    default: break;
    }

    m_micPeak.Update(mic);
    // -0.5 dB is a level of about 30935. The meter holds its peak, so the flag stays set for some
    // frames after a loud one.
    m_micClip = Db20(m_micPeak.level / 32768.0f) > -0.5f;
    m_micBank.Process(m_micFrame, mic);
    m_refBank.Process(m_refFrame, ReadRef());
    // From here on ref is either the current reference spectrum or, with FlagAdaptDelay, the one
    // the delay stage returns; the later stages need not know which.
    const SubbandFrame* ref = &m_refFrame;
    if (m_aec.Enable(FlagAdaptDelay))
        ref = &m_delay.Process(m_micFrame, m_refFrame, m_aec.SpkPartNoises().data());
    // m_skew.active records that mode 6 has run, so the first frame to get here after the mode has
    // ended stops the generator, and later frames leave it alone.
    if (m_testMode == 6) {
        m_skew.Step(m_micFrame);
        m_skew.active = true;
    } else if (m_skew.active) {
        m_gen->Stop();
        m_genKind = m_genTarget = 0;
        m_skew.active = false;
    }
    // The shadow step is given the microphone spectrum before the cancel step gets to work on it,
    // along with the unscaled reference.
    if (m_aec.Enable(FlagRescueDetector))
        m_aec.ShadowStep(m_micFrame, *ref);
    SubbandFrame refUsed = *ref; // the stages below may scale it
    if (m_aec.Enable(FlagEchoCanceller))
        m_aec.CancelStep(m_micFrame, refUsed);
    else if (m_aec.Enable(FlagPostfilter))
        m_aec.MeasureStep(m_micFrame, refUsed);
    if (m_aec.Enable(FlagRescueDetector))
        m_aec.RescueDecision();
    else
        m_aec.ClearRescueFlag();
    // Raises the reference by the inverse of the loss recorded for the echo's delay: -12 dB gives
    // a factor of about 3.98. The cancel or measure step has already run, so only the tone
    // detector, the noise estimate and the post stage get the raised spectrum.
    if (m_aec.Enable(FlagRxLimiter) && m_aec.Enable(FlagRxLoss)) {
        const float g = std::pow(10.0f, -m_rx.RxLossAtDelay(ReferenceDelay()) / 20.0f);
        for (auto& c : refUsed)
            c = {c.re * g, c.im * g};
    }
    if (m_aec.Enable(FlagDualToneDetector))
        m_aec.DetectDualTone(refUsed);
    else
        m_aec.SetDualTone(false);
    if (!m_aec.Freeze())
        m_aec.EstimateNoise(m_micFrame, refUsed, m_aec.DualToneDetector().DualTone() &&
                                                     m_aec.Enable(FlagDualToneDetector));
    m_aec.ControlStep(m_aec.Enable(FlagAdaptDelay) && m_delay.DelayChange());
    // The far end counts as active unless receive loss is in use without the canceller; then the
    // activity recorded for the echo's delay decides, not the present one.
    bool farEnd = true;
    if (!m_aec.Enable(FlagEchoCanceller) && m_aec.Enable(FlagRxLoss))
        farEnd = m_rx.ActivityAtDelay(ReferenceDelay());
    m_aec.PostStep(m_micFrame, refUsed, farEnd);

    // These test modes make a detector audible by keeping the frames in which it fires. A dropped
    // frame is zeroed before synthesis and not skipped, so the synthesis stage still runs once for
    // this frame.
    bool keep = true;
    switch (m_testMode) {
    case 7: keep = m_aec.SignalDetect(); break;
    case 8: keep = m_aec.SpeechDetector().SpeechDetect(); break;
    case 10: keep = m_aec.RescueFlag(); break;
    case 11: keep = m_aec.ResEchoDetect(); break;
    case 15: keep = m_delay.DelayUpdate(); break;
    case 16: keep = m_aec.SingleTalkDetect(); break;
    case 17: keep = m_aec.DoubleTalkDetect(); break;
    default: break;
    }
    if (!keep)
        m_micFrame.fill(Complex{});
    m_synthesis.Process(send, m_micFrame);
    // The mute comes last and wins: the generator's send target is not run while it is on.
    if (m_aec.Enable(FlagTxMute))
        std::fill(send, send + kFrameSize, 0.0f);
    else
        RunGenerator(1, send);
}

// ---- probes ----

void C_SBACPCore::SetProbeMode(int mode)
{
    if (mode != m_probeMode)
        ResetProbes();
    m_probeMode = mode;
}

// File formats get every enabled group in one call, the console only the group chosen by
// m_probeMode. Slots are handed out in call order after the counter is reset, so the order of the
// puts decides each probe's slot, and switching a flag shifts the slots of the groups after it.
void C_SBACPCore::DumpProbes()
{
    const int format = GetProbeFormat();
    if (format == ProbeFormatNone)
        return;
    ProbeResetSlotCounter();
    const bool files = format != ProbeFormatConsole;
    const C_EchoCanceller& a = m_aec;
    constexpr float kEnergyScale = 7.0164304e-12f;
    constexpr float kPowerScale = 1.0f / 536870912.0f; // 2^-29
    // Band edges in bins of 50 Hz: the first band, bins 1 to 5, is labelled 50-250 Hz. Seven edges
    // bound six bands, so the loops that read kEdges[p + 1] need kParts to be at most 6.
    static constexpr int kEdges[7] = {1, 5, 10, 20, 40, 80, 160};
    char name[40];
    auto next = [] { return ProbeNextSlot(); };

    auto partEnergies = [&] {
        ProbePutFloatsScaled(next(), a.SpkPartEnergies().data(), kParts, kEnergyScale, "SpkPartEnergy");
        ProbePutFloatsScaled(next(), a.MicPartEnergies().data(), kParts, kEnergyScale, "MicPartEnergy");
        ProbePutFloatsScaled(next(), a.OutPartEnergies().data(), kParts, kEnergyScale, "OutPartEnergy");
        ProbePutFloat(next(), a.SpkPartEnergyThr4000Hz(), "SpkPartEnergyThr_4000Hz");
        ProbePutInt32(next(), a.SpkNumParts(), "SpkNumParts");
        ProbePutFloatsScaled(next(), a.SpeakerNoise().NoisePower().data(), m_activeSubbands, kEnergyScale, "SpkNoisePSD");
        ProbePutFloatsScaled(next(), a.OutputNoise().NoisePower().data(), m_activeSubbands, kEnergyScale, "OutNoisePSD");
    };
    auto levels = [&](bool clip) {
        ProbePutFloat(next(), m_micPeak.level / 32768.0f, "MicPeakLevel.dB1");
        if (clip)
            ProbePutBool(next(), m_micClip, "MicClipDetect");
        ProbePutFloat(next(), m_spkPeak.level / 32768.0f, "SpkPeakLevel.dB1");
        ProbePutInt32(next(), m_micDepth, "MicDelayLineDepth");
        ProbePutInt32(next(), m_refDepth, "SpkDelayLineDepth");
    };
    auto erlBands = [&] {
        ProbePutFloat(next(), a.FullBandErl(), "FullBandERL.dB2");
        for (int p = 0; p < kParts; ++p) {
            std::snprintf(name, sizeof(name), "ERL_%d-%d_Hz.dB2", kEdges[p] * 50, kEdges[p + 1] * 50);
            ProbePutFloat(next(), a.Erl(p), name);
        }
        ProbePutFloat(next(), a.FullBandErle(), "FullBandERLE.dB2");
        for (int p = 0; p < kParts; ++p) {
            std::snprintf(name, sizeof(name), "ERLE_%d-%d_Hz.dB2", kEdges[p] * 50, kEdges[p + 1] * 50);
            ProbePutFloat(next(), a.Erle(p), name);
        }
    };
    // Arrays of n values hold sections times parts as one flat block. The console gets only the
    // scalar results at the end.
    auto adaptiveDelay = [&] {
        const C_AdaptiveDelay& d = m_delay;
        constexpr int n = C_AdaptiveDelay::kSections * C_AdaptiveDelay::kAdParts;
        constexpr int s = C_AdaptiveDelay::kSections;
        if (files) {
            ProbePutFloatsScaled(next(), d.MicPartEnergies(), C_AdaptiveDelay::kAdParts, kEnergyScale, "AD_MicPartEnergy");
            ProbePutFloatsScaled(next(), d.SpkPartEnergies(), n, kEnergyScale, "AD_SpkPartEnergy");
            ProbePutFloatsScaled(next(), d.BackPartEnergies(), n, kEnergyScale, "AD_BackPartEnergy");
            ProbePutFloatsScaled(next(), d.ForePartEnergies(), n, kEnergyScale, "AD_ForePartEnergy");
            ProbePutFloats(next(), d.BackPartErls(), n, "AD_BackPartERL");
            ProbePutFloats(next(), d.BackPartErles(), n, "AD_BackPartERLE");
            ProbePutFloats(next(), d.ForePartErles(), n, "AD_ForePartERLE");
            ProbePutFloats(next(), d.BackErles(), s, "AD_BackERLE.dB2");
            ProbePutFloats(next(), d.ForeErles(), s, "AD_ForeERLE.dB2");
            ProbePutFloats(next(), d.BackForeRatios(), s, "AD_BackForeRatio.dB2");
            ProbePutFloats(next(), d.ForeBackRatios(), s, "AD_ForeBackRatio.dB2");
            ProbePutBools(next(), d.DoubleTalks(), s, "AD_DoubleTalk");
            ProbePutBools(next(), d.BackTapsResets(), s, "AD_BackTapsReset");
            ProbePutBools(next(), d.ForeTapsResets(), s, "AD_ForeTapsReset");
            ProbePutBools(next(), d.TapsUpdates(), s, "AD_TapsUpdate");
            ProbePutFloats(next(), d.BestSectionRatios(), s, "AD_BestSectionRatio.dB2");
        }
        ProbePutInt32(next(), d.BestSection(), "AD_BestSection");
        ProbePutFloat(next(), d.TapsPhaseRatio(), "AD_TapsPhaseRatio.dB2");
        ProbePutInt32(next(), d.TapsDelay(), "AD_TapsDelay");
        ProbePutInt32(next(), d.Delay(), "AD_Delay");
        ProbePutBool(next(), d.DelayUpdate(), "AD_DelayUpdate");
    };
    // The argument is false only for file output with the canceller off; the ERL and ERLE values
    // are then written without the adaptation state.
    auto canceller = [&](bool full) {
        if (files) {
            ProbePutFloatsScaled(next(), a.SpkPartNoises().data(), kParts, kEnergyScale, "SpkPartNoise");
            ProbePutFloatsScaled(next(), a.OutPartNoises().data(), kParts, kEnergyScale, "OutPartNoise");
            ProbePutFloats(next(), a.Erls().data(), kParts, "ERL");
            ProbePutFloats(next(), a.Erles().data(), kParts, "ERLE");
        }
        ProbePutFloat(next(), a.FullBandErl(), "FullBandERL.dB2");
        ProbePutFloat(next(), a.FullBandErle(), "FullBandERLE.dB2");
        if (!full)
            return;
        if (files)
            ProbePutFloats(next(), a.DivergePartRatios().data(), kParts, "DivergePartRatio");
        ProbePutFloat(next(), a.DivergeRatio(), "DivergeRatio.dB2");
        ProbePutBool(next(), a.DivergeFlag(), "DivergeFlag");
        ProbePutBool(next(), a.LowErlFlag(), "LowERL_Flag");
        // The console prints one named step size per band, while files take all bands as one array
        // together with the spectra.
        if (!files) {
            for (int p = 0; p < kParts; ++p) {
                std::snprintf(name, sizeof(name), "StepSize_%d-%d_Hz.dB2", kEdges[p] * 50, kEdges[p + 1] * 50);
                ProbePutFloat(next(), a.StepSize(p), name);
            }
        } else {
            ProbePutFloatsScaled(next(), a.SpkEnergies().data(), kNumBins, kEnergyScale, "SpkEnergy");
            ProbePutFloatsScaled(next(), a.ResidualEchoes().data(), kNumBins, kEnergyScale, "ResidualEcho");
            ProbePutFloats(next(), a.StepSizes().data(), kParts, "StepSize");
            ProbePutInt32(next(), a.SpkHighBand(), "SpkHighBand");
        }
    };
    auto rescue = [&] {
        if (files) {
            ProbePutFloatsScaled(next(), a.EchoPeakPartEnergies().data(), kParts, kEnergyScale, "EchoPeakPartEnergy");
            ProbePutFloatsScaled(next(), a.BackPartEnergies().data(), kParts, kEnergyScale, "BackPartEnergy");
            ProbePutFloatsScaled(next(), a.ForePartEnergies().data(), kParts, kEnergyScale, "ForePartEnergy");
            ProbePutFloatsScaled(next(), a.MicShadowPartEnergies().data(), kParts, kEnergyScale, "MicShadowPartEnergy");
            ProbePutFloatsScaled(next(), a.RescuePartEnergies().data(), kParts, kEnergyScale, "RescuePartEnergy");
            ProbePutFloats(next(), a.BackPartErls().data(), kParts, "BackPartERL");
            ProbePutFloats(next(), a.RescuePartRatios().data(), kParts, "RescuePartRatio");
            ProbePutBools(next(), a.RescuePartFlags().data(), kParts, "RescuePartFlag");
        }
        ProbePutInt32(next(), a.RescueNumParts(), "RescueNumParts");
        ProbePutInt32(next(), a.RescueHighBand(), "RescueHighBand");
        ProbePutFloat(next(), a.BackErle(), "BackERLE.dB2");
        ProbePutFloat(next(), a.ForeErle(), "ForeERLE.dB2");
        ProbePutFloat(next(), a.BackForeRatio(), "BackForeRatio.dB2");
        ProbePutFloat(next(), a.ForeBackRatio(), "ForeBackRatio.dB2");
        ProbePutFloat(next(), a.RescueRatio(), "RescueRatio.dB2");
        ProbePutBool(next(), a.BackDoubleTalk(), "BackDoubleTalk");
        ProbePutBool(next(), a.ForeTapsUpdate(), "ForeTapsUpdate");
        ProbePutBool(next(), a.BackTapsReset(), "BackTapsReset");
        ProbePutBool(next(), a.ForeTapsReset(), "ForeTapsReset");
        ProbePutBool(next(), a.RescueFlag(), "RescueFlag");
    };
    auto talkState = [&] {
        ProbePutFloat(next(), a.Coherence(), "Coherence.dB2");
        ProbePutBool(next(), a.SingleTalkDetect(), "SingleTalkDetect");
        ProbePutFloat(next(), a.SignalDetectRatio(), "SignalDetectRatio.dB2");
        ProbePutFloat(next(), a.SadThreshold(), "SAD_Thr.dB2");
        ProbePutFloat(next(), a.SpkNoiseRatio(), "SpkNoiseRatio.dB2");
        ProbePutFloat(next(), a.ResEchoNoiseRatio(), "ResEchoNoiseRatio.dB2");
        ProbePutFloat(next(), a.OutEchoNoiseRatio(), "OutEchoNoiseRatio.dB2");
        ProbePutBool(next(), a.SpeakerDetect(), "SpeakerDetect");
        ProbePutBool(next(), a.ResEchoDetect(), "ResEchoDetect");
        ProbePutBool(next(), a.DoubleTalkDetect(), "DoubleTalkDetect");
        ProbePutBool(next(), a.SignalDetect(), "SignalDetect");
        ProbePutFloat(next(), a.NoisePower(), "NoisePower.dB2");
        if (files)
            ProbePutInt32(next(), a.TalkState(), "TalkState");
    };
    auto speech = [&] {
        const C_SpeechDetector& sd = a.SpeechDetector();
        if (files) {
            ProbePutFloat(next(), sd.PitchPeriod(), "PitchPeriod");
            ProbePutBool(next(), sd.SpeechDetect(), "SpeechDetect");
        } else {
            ProbePutInt32(next(), sd.SpeechDetect() ? 100 : 0, "SpeechDetect");
        }
    };
    auto agc = [&] {
        const C_TxAgc& g = a.TxAgc();
        ProbePutFloat(next(), g.PeakPower() * kPowerScale, "PeakPower.dB2");
        ProbePutFloat(next(), g.SpeechPower() * kPowerScale, "SpeechPower.dB2");
        ProbePutFloat(next(), g.LimiterGain(), "LimiterGain.dB1");
        ProbePutFloat(next(), g.NoiseGain(), "NoiseGain.dB1");
        ProbePutFloat(next(), g.OutputGain(), "AGC_Gain.dB1");
    };
    auto dualTone = [&] {
        const C_DualToneDetector& d = a.DualToneDetector();
        if (files) {
            ProbePutFloatsScaled(next(), d.Magnitudes().data(), 76, 2.6488408e-6f, "DualToneMagn");
            ProbePutFloat(next(), d.Peak1(), "DualTonePeak1");
            ProbePutFloat(next(), d.Peak2(), "DualTonePeak2");
            ProbePutFloat(next(), d.Floor(), "DualToneFloor");
        }
        // Bin numbers times 50 give hertz: bin 14 reads as 700.
        ProbePutInt32(next(), d.Freq1() * 50, "DualToneFreq1");
        ProbePutInt32(next(), d.Freq2() * 50, "DualToneFreq2");
        ProbePutBool(next(), d.DualTone(), "DualTone");
    };
    auto rxChain = [&] {
        const C_RxChain& r = m_rx;
        // The factor 4.3158372e-5 equals 1 / 23170.475, so this level and the tracked one below
        // share a scale and can be compared directly. The chain's starting level of 23.170475
        // reads as 0.001, or -60 dB.
        ProbePutFloat(next(), r.ActivityEnergy() * 4.3158372e-5f, "RxRMS_Level.dB1");
        ProbePutFloat(next(), r.TrackedLevel() / 23170.475f, "RxRMS_Noise.dB1");
        ProbePutFloat(next(), r.PeakLevel() / 32768.0f, "RxPeakLevel.dB1");
        ProbePutBool(next(), r.Activity(), "RxLimiterSAD");
        ProbePutFloat(next(), r.RxLossGain(), "RxLoss.dB1");
        ProbePutFloat(next(), r.RunningMinimum(), "RxLossRunMin.dB1");
        ProbePutFloat(next(), r.LimiterGain(), "RxLimiterGain.dB1");
    };
    auto ping = [&] {
        const C_PingDetector& p = m_ping;
        ProbePutFloat(next(), p.Power(), "PingPower.dB2");
        ProbePutFloat(next(), p.ToneLevel(0), "PingPSD1.dB2");
        ProbePutFloat(next(), p.ToneLevel(1), "PingPSD2.dB2");
        ProbePutFloat(next(), p.PeakLevel(0), "PingPeakPSD1.dB2");
        ProbePutFloat(next(), p.PeakLevel(1), "PingPeakPSD2.dB2");
        ProbePutBool(next(), p.DetectFlag(), "PingDetectFlag");
        ProbePutBool(next(), p.TimeoutFlag(), "PingTimeoutFlag");
        ProbePutInt32(next(), p.Delay(), "PingAudioDelay");
    };
    auto clockSkew = [&] {
        ProbePutBool(next(), m_skew.PeakDetect(), "ClockSkewPeakDetect");
        ProbePutBool(next(), m_skew.Update(), "ClockSkewUpdate");
        ProbePutFloat(next(), m_skew.Delta(), "ClockSkewDelta");
    };

    if (files) {
        partEnergies();
        levels(true);
        if (a.Enable(FlagAdaptDelay))
            adaptiveDelay();
        canceller(a.Enable(FlagEchoCanceller));
        if (a.Enable(FlagRescueDetector))
            rescue();
        if (a.Enable(FlagPostfilter))
            talkState();
        if (a.Enable(FlagSpeechDetector))
            speech();
        if (a.Enable(FlagTxAGC))
            agc();
        if (a.Enable(FlagDualToneDetector))
            dualTone();
        if (a.Enable(FlagRxLimiter))
            rxChain();
        if (m_testMode == 5)
            ping();
        if (m_testMode == 6)
            clockSkew();
        return;
    }
    // A known mode whose flag or test mode is off prints nothing but still reaches the
    // frame-finishing call below.
    switch (m_probeMode) {
    case 1: levels(false); break;
    case 2: erlBands(); break;
    case 3: if (a.Enable(FlagEchoCanceller)) canceller(true); break;
    case 4: if (a.Enable(FlagRescueDetector)) rescue(); break;
    case 6: if (a.Enable(FlagPostfilter)) talkState(); break;
    case 7:
        if (a.Enable(FlagSpeechDetector))
            speech();
        if (a.Enable(FlagTxAGC))
            agc();
        break;
    case 8: if (a.Enable(FlagDualToneDetector)) dualTone(); break;
    case 9: if (a.Enable(FlagRxLimiter)) rxChain(); break;
    case 10: if (m_testMode == 5) ping(); break;
    case 11: if (m_testMode == 6) clockSkew(); break;
    case 12: if (a.Enable(FlagAdaptDelay)) adaptiveDelay(); break;
    default: return; // mode 5 and unknown modes: nothing, the counter stays
    }
    ProbeFinishConsoleFrame(m_probeFrames, m_probePeriod);
}

} // namespace SBACP
