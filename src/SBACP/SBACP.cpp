/*
 * Forwards the public calls to the engine core and converts some results to the units callers see.
 * Audio enters through ProcessRx and ProcessTx, which share the core's reference queue: a playback
 * frame has to be processed before a capture frame can be paired with it. The getters read the
 * core's current state or that of its sub-objects, so they reflect the frames handled so far.
 */
#include "SBACP/SBACP.h"

#include <algorithm>
#include <cmath>

#include "SBACP/SBACPCore.h"

namespace SBACP {

namespace {
// Limits the ratio before the logarithm, so a level of 0 reads as -120 dB and not as minus
// infinity.
float Db20(float v) { return 20.0f * std::log10(std::clamp(v, 1e-6f, 1e6f)); }
}

C_SBACP::C_SBACP() : m_core(std::make_unique<C_SBACPCore>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete C_SBACPCore type to
// delete it and the header only declares that class.
C_SBACP::~C_SBACP() = default;

void C_SBACP::ProcessRx(float* farEnd, float* speaker) { m_core->ProcessRxFrame(farEnd, speaker); }

// The microphone frame is queued first because ProcessTxFrame takes its input from that queue; in
// the other order it would work on an older frame or return silence.
void C_SBACP::ProcessTx(const float* const* mics, float* send)
{
    m_core->WriteMicFrames(mics);
    m_core->ProcessTxFrame(send);
}

void C_SBACP::Restart() { m_core->Restart(); }
void C_SBACP::ShiftReference(int samples) { m_core->ShiftReference(samples); }
void C_SBACP::SetProbeMode(int mode) { m_core->SetProbeMode(mode); }
int C_SBACP::GetProbeMode() const { return m_core->ProbeMode(); }
void C_SBACP::SetProbePeriod(int ms) { m_core->SetProbePeriodMs(ms); }
void C_SBACP::DumpProbes() { m_core->DumpProbes(); }
bool C_SBACP::GetEnable(int index) const { return m_core->GetEnable(index); }

int C_SBACP::GetAudioDelayMin() const { return m_core->AudioDelayMin(); }
int C_SBACP::GetAudioDelayMax() const { return m_core->AudioDelayMax(); }
int C_SBACP::GetAudioDelay() const { return m_core->AudioDelay(); }
bool C_SBACP::GetDelayChange() const { return m_core->DelayChange(); }
bool C_SBACP::GetDelayUpdate() const { return m_core->DelayUpdate(); }
int C_SBACP::GetNumberOfMics() const { return m_core->NumberOfMics(); }
float C_SBACP::GetMicGain_dB() const { return m_core->MicGainDb(); }
// Dividing by full scale gives decibels relative to 32768: a peak of 3276.8 reads as -20 dB.
float C_SBACP::GetMicLevel_dB() const { return Db20(m_core->MicLevel() / 32768.0f); }
float C_SBACP::GetSpkLevel_dB() const { return Db20(m_core->SpkLevel() / 32768.0f); }
float C_SBACP::GetVolume_dB() const { return m_core->RxChain().GetVolume_dB(); }
float C_SBACP::GetTxAGC_Ref_dB() const { return m_core->Canceller().TxAgc().GetReference(); }
float C_SBACP::GetTxNoiseMax_dB() const { return m_core->Canceller().TxAgc().GetNoiseLimit(); }
float C_SBACP::GetTxAGC_SpeechLevel_dB() const { return m_core->Canceller().TxAgc().GetSpeechLevel(); }
float C_SBACP::GetFullBandERL_dB() const { return m_core->Canceller().FullBandErlDb(); }
float C_SBACP::GetFullBandERLE_dB() const { return m_core->Canceller().FullBandErleDb(); }
bool C_SBACP::GetFreeze() const { return m_core->Freeze(); }
int C_SBACP::GetForgetDecRatio() const { return m_core->Canceller().ForgetDecRatio(); }
int C_SBACP::GetBandLimitMode() const { return m_core->BandLimitMode(); }
int C_SBACP::GetTestMode() const { return m_core->TestMode(); }
int C_SBACP::GetPingFreq1() const { return m_core->Ping().Freq1(); }
int C_SBACP::GetPingFreq2() const { return m_core->Ping().Freq2(); }
// Ping delays are kept in frames, so they are multiplied by the frame length to give samples: 3
// frames read as 480.
int C_SBACP::GetPingDelayMin() const { return m_core->Ping().MinDelay() * 160; }
int C_SBACP::GetPingDelayMax() const { return m_core->Ping().MaxDelay() * 160; }
bool C_SBACP::GetPingDetect() const { return m_core->Ping().DetectFlag(); }
bool C_SBACP::GetPingTimeout() const { return m_core->Ping().TimeoutFlag(); }
int C_SBACP::GetPingDelay() const { return m_core->Ping().Delay() * 160; }
float C_SBACP::GetClockSkewDelta() const { return m_core->ClockSkew().Delta(); }
bool C_SBACP::GetClockSkewUpdate() const { return m_core->ClockSkew().Update(); }
bool C_SBACP::GetSignalDetect() const { return m_core->Canceller().SignalHeld(); }
bool C_SBACP::GetSpeechDetect() const { return m_core->Canceller().SpeechDetector().SpeechDetect(); }
bool C_SBACP::GetSpeakerDetect() const { return m_core->Canceller().SpeakerHeld(); }
int C_SBACP::GetMicDelayLineDepth() const { return m_core->MicDepth(); }
int C_SBACP::GetSpkDelayLineDepth() const { return m_core->SpkDepth(); }

} // namespace SBACP
