#pragma once
// The processing steps of the stream's chains that come with the voice-processing
// modules (echo cancellation, noise cancellation, microphone level and gain control).
// Until those modules exist the steps are in place but inert: no echo canceller is made,
// noise cancellation cannot start and the microphone-level step changes nothing.
#include <functional>
#include <memory>

#include <boost/noncopyable.hpp>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfile.h"

namespace PjsAudioDev {

// An echo canceller of one stream. Device thread.
class IAec
{
public:
    virtual ~IAec() = default;
    // Near end; false: the frame was skipped.
    virtual bool ProcessCapture(KtDsp::RawFrame<short>& frame) = 0;
    // Far end; false: the frame was skipped.
    virtual bool ProcessPlayback(KtDsp::RawFrame<short>& frame) = 0;
    // Incremented whenever the canceller restarts.
    virtual int GetResetCount() const = 0;
};

// No echo-canceller implementation is built in yet: both give null.
std::unique_ptr<IAec> CreateWebRTCAec2(const KtLogV2::Log& log, unsigned samplesPerFrame, unsigned clockRate);
std::unique_ptr<IAec> CreateSBACPAec(const KtLogV2::Log& log, int delaySamples, unsigned clockRate);

// Noise cancellation of the captured signal. Created stopped; ProcessFrame changes
// nothing while stopped. Device thread for ProcessFrame, owner thread otherwise.
class NoiseCancellation : boost::noncopyable
{
public:
    NoiseCancellation(unsigned samplesPerFrame, unsigned clockRate)
        : m_samplesPerFrame(samplesPerFrame), m_clockRate(clockRate) {}
    // False: cannot start (no implementation is built in yet).
    bool Start() { return false; }
    void Stop() {}
    void ProcessFrame(KtDsp::RawFrame<short>& /*frame*/) {}

private:
    unsigned m_samplesPerFrame;
    unsigned m_clockRate;
};

// Microphone level tracking and automatic gain control of one stream. Device thread.
class MicLevel : boost::noncopyable
{
public:
    using ProfileAccess = std::function<PjDrvCtrlProfile::Ptr()>;
    using GainCorrection = std::function<void(int delta, int floor)>;

    MicLevel(const KtLogV2::Log& log, unsigned clockRate, ProfileAccess profile, GainCorrection correct)
        : m_profile(std::move(profile)), m_correct(std::move(correct)) {}
    // Called for every captured frame with the capture frame count.
    void FrameStep(int /*captureFrameCount*/, KtDsp::RawFrame<short>& /*frame*/) {}
    // Whether gain control is active for the stream.
    bool AgcActive() const { return false; }

private:
    ProfileAccess m_profile;
    GainCorrection m_correct;
};

} // namespace PjsAudioDev
