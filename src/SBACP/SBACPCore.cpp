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
    m_activeSubbands = std::min(kBands[mode], kNumBins);
    m_aec.SetBandLimit(m_activeSubbands);
}

void C_SBACPCore::SetAudioDelay(int samples)
{
    m_baseDelay = std::clamp(samples, 0, kMaxBaseDelay);
    m_refWrite = (m_baseDelay + m_refRead) % kRefRing;
}

void C_SBACPCore::SetAudioDelayMax(int samples)
{
    if (!m_aec.Enable(FlagAdaptDelay))
        return;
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
    for (int i = 0; i < kEnableFlags; ++i)
        m_aec.SetEnable(i, (mask >> i) & 1u);
}

void C_SBACPCore::SetNumberOfMics(int n) { m_numMics = std::clamp(n, 0, 1); }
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

int C_SBACPCore::AudioDelay() const
{
    return m_baseDelay + (m_aec.Enable(FlagAdaptDelay) ? m_delay.Delay() * kFrameSize : 0);
}

int C_SBACPCore::ReferenceDelay() const { return AudioDelay(); }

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
        m_refDepth = capacity - 1;
    }
    const int n = std::min(kFrameSize, kRefRing - m_refWrite);
    std::copy(frame, frame + n, m_refRing.begin() + m_refWrite);
    m_refWrite += kFrameSize;
    if (n < kFrameSize) {
        std::copy(frame + n, frame + kFrameSize, m_refRing.begin());
        m_refWrite -= kRefRing;
    }
    ++m_refDepth;
}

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
        m_dither = static_cast<int16_t>(static_cast<uint16_t>(m_dither) * 31321u + 15467u);
        farEnd[i] += m_dither * kDitherScale;
    }
    if (m_testMode != 2 && m_testMode != 3 && m_aec.Enable(FlagRxLimiter)) {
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
    if (m_testMode == 5)
        m_ping.MarkSent(speaker);
    m_spkPeak.Update(speaker);
    WriteRef(speaker);
    const bool keep = m_testMode == 12 ? m_rx.Activity()
                    : m_testMode == 13 ? m_aec.SpeakerHeld()
                    : m_testMode == 14 ? m_aec.DualToneDetector().DualTone()
                                       : true;
    if (!keep)
        std::fill(speaker, speaker + kFrameSize, 0.0f);
}

void C_SBACPCore::ProcessTxFrame(float* send)
{
    if (m_refDepth <= 0 || m_micDepth <= 0 || m_numMics < 1) {
        std::fill(send, send + kFrameSize, 0.0f);
        return;
    }
    const float* mic = m_micLine.data() + m_micRead;
    m_micRead = (m_micRead + kFrameSize) % kMicLine;
    --m_micDepth;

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
    m_micClip = Db20(m_micPeak.level / 32768.0f) > -0.5f;
    m_micBank.Process(m_micFrame, mic);
    m_refBank.Process(m_refFrame, ReadRef());
    const SubbandFrame* ref = &m_refFrame;
    if (m_aec.Enable(FlagAdaptDelay))
        ref = &m_delay.Process(m_micFrame, m_refFrame, m_aec.SpkPartNoises().data());
    if (m_testMode == 6) {
        m_skew.Step(m_micFrame);
        m_skew.active = true;
    } else if (m_skew.active) {
        m_gen->Stop();
        m_genKind = m_genTarget = 0;
        m_skew.active = false;
    }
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
    bool farEnd = true;
    if (!m_aec.Enable(FlagEchoCanceller) && m_aec.Enable(FlagRxLoss))
        farEnd = m_rx.ActivityAtDelay(ReferenceDelay());
    m_aec.PostStep(m_micFrame, refUsed, farEnd);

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

void C_SBACPCore::DumpProbes()
{
    const int format = GetProbeFormat();
    if (format == ProbeFormatNone)
        return;
    ProbeResetSlotCounter();
    const C_EchoCanceller& a = m_aec;
    auto levels = [&](bool clip) {
        ProbePutFloat(ProbeNextSlot(), m_micPeak.level / 32768.0f, "MicPeakLevel.dB1");
        if (clip)
            ProbePutBool(ProbeNextSlot(), m_micClip, "MicClipDetect");
        ProbePutFloat(ProbeNextSlot(), m_spkPeak.level / 32768.0f, "SpkPeakLevel.dB1");
        ProbePutInt32(ProbeNextSlot(), m_micDepth, "MicDelayLineDepth");
        ProbePutInt32(ProbeNextSlot(), m_refDepth, "SpkDelayLineDepth");
    };
    auto erlBands = [&]() {
        static constexpr int kEdges[7] = {1, 5, 10, 20, 40, 80, 160};
        char name[40];
        ProbePutFloat(ProbeNextSlot(), a.FullBandErl(), "FullBandERL.dB2");
        for (int p = 0; p < kParts; ++p) {
            std::snprintf(name, sizeof(name), "ERL_%d-%d_Hz.dB2", kEdges[p] * 50, kEdges[p + 1] * 50);
            ProbePutFloat(ProbeNextSlot(), a.Erl(p), name);
        }
        ProbePutFloat(ProbeNextSlot(), a.FullBandErle(), "FullBandERLE.dB2");
        for (int p = 0; p < kParts; ++p) {
            std::snprintf(name, sizeof(name), "ERLE_%d-%d_Hz.dB2", kEdges[p] * 50, kEdges[p + 1] * 50);
            ProbePutFloat(ProbeNextSlot(), a.Erle(p), name);
        }
    };
    if (format != ProbeFormatConsole) {
        levels(true);
        ProbePutFloat(ProbeNextSlot(), a.FullBandErl(), "FullBandERL.dB2");
        ProbePutFloat(ProbeNextSlot(), a.FullBandErle(), "FullBandERLE.dB2");
        return;
    }
    switch (m_probeMode) {
    case 1: levels(false); break;
    case 2: erlBands(); break;
    case 3:
        if (a.Enable(FlagEchoCanceller)) {
            ProbePutFloat(ProbeNextSlot(), a.FullBandErl(), "FullBandERL.dB2");
            ProbePutFloat(ProbeNextSlot(), a.FullBandErle(), "FullBandERLE.dB2");
            ProbePutFloat(ProbeNextSlot(), a.DivergeRatio(), "DivergeRatio.dB2");
            ProbePutBool(ProbeNextSlot(), a.DivergeFlag(), "DivergeFlag");
            ProbePutBool(ProbeNextSlot(), a.LowErlFlag(), "LowERL_Flag");
        }
        break;
    case 12:
        if (a.Enable(FlagAdaptDelay)) {
            ProbePutInt32(ProbeNextSlot(), m_delay.BestSection(), "AD_BestSection");
            ProbePutInt32(ProbeNextSlot(), m_delay.TapsDelay(), "AD_TapsDelay");
            ProbePutInt32(ProbeNextSlot(), m_delay.Delay(), "AD_Delay");
            ProbePutBool(ProbeNextSlot(), m_delay.DelayUpdate(), "AD_DelayUpdate");
        }
        break;
    default: return;
    }
    ProbeFinishConsoleFrame(m_probeFrames, m_probePeriod);
}

} // namespace SBACP
