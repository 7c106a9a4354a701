#include "PjsAudioDevWebRtc/WebRtcAec.h"

#include <mutex>

#include <api/audio/echo_canceller3_factory.h>
#include <api/audio/echo_control.h>
#include <modules/audio_processing/audio_buffer.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include "ESS/Assert.h"

namespace PjsAudioDev {

namespace {

// WebRTC's own log goes to stderr by default; the engine's log is ours alone.
void SilenceWebRtcLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
    });
}

// AEC3's defaults, but for the echo it assumes before its filter has found an echo
// path: by default as loud as the far end, which held the microphone down by up to
// 45 dB for seconds at the start of every call, also where there is no echo at all
// (a headset). Assuming it about 18 dB below the far end lets the near end through
// at once, while a real echo path is still found and suppressed within the first
// 100 ms of far-end sound (below about 0.12 the first second's echo comes through;
// above about 0.15 the near end is held down again).
webrtc::EchoCanceller3Config StartupConfig()
{
    webrtc::EchoCanceller3Config c;
    c.ep_strength.default_gain = 0.13f;
    return c;
}

std::unique_ptr<webrtc::AudioBuffer> MakeBuffer(unsigned rate)
{
    return std::make_unique<webrtc::AudioBuffer>(rate, 1, rate, 1, rate, 1);
}

class WebRTCAec2 : public IAec
{
public:
    WebRTCAec2(const KtLogV2::Log& log, unsigned samplesPerFrame, unsigned clockRate)
        : m_log(log, "WEBRTC-AEC-2"),
          m_samplesPerFrame(samplesPerFrame),
          m_clockRate(clockRate),
          m_config(clockRate, 1),
          m_factory(StartupConfig())
    {
        ESS_ASSERT(clockRate == 16000 || clockRate == 32000 || clockRate == 48000);
        SilenceWebRtcLog();
        m_micBuffer = MakeBuffer(clockRate);
        m_spkBuffer = MakeBuffer(clockRate);
        ESS_ASSERT(m_samplesPerFrame == m_micBuffer->num_frames());
        m_aec = m_factory.Create(static_cast<int>(clockRate), 1, 1);
        ESS_ASSERT(m_aec != nullptr);
    }

    bool ProcessPlayback(KtDsp::RawFrame<short>& f) override
    {
        Validate(f);
        std::lock_guard lock(m_mutex);
        m_spkBuffer->CopyFrom(f.m_pFrame, m_config);
        if (m_spkBuffer->num_bands() > 1) m_spkBuffer->SplitIntoFrequencyBands();
        m_aec->AnalyzeRender(m_spkBuffer.get());
        return true;
    }

    bool ProcessCapture(KtDsp::RawFrame<short>& f) override
    {
        Validate(f);
        std::lock_guard lock(m_mutex);
        m_micBuffer->CopyFrom(f.m_pFrame, m_config);
        const bool bands = m_micBuffer->num_bands() > 1;
        if (bands) m_micBuffer->SplitIntoFrequencyBands();
        m_aec->ProcessCapture(m_micBuffer.get(), false);
        if (bands) m_micBuffer->MergeFrequencyBands();
        m_micBuffer->CopyTo(m_config, f.m_pFrame);
        return true;
    }

    unsigned SamplesPerFrame() const override { return m_samplesPerFrame; }
    unsigned GetFreq() const override { return m_clockRate; }
    int GetResetCount() const override { return 0; }

private:
    void Validate(const KtDsp::RawFrame<short>& f) const
    {
        ESS_ASSERT(f.m_pFrame != 0);
        ESS_ASSERT(f.m_count == SamplesPerFrame());
    }

    KtLogV2::Log m_log;
    const unsigned m_samplesPerFrame;
    const unsigned m_clockRate;
    const webrtc::StreamConfig m_config;
    webrtc::EchoCanceller3Factory m_factory;
    std::unique_ptr<webrtc::AudioBuffer> m_micBuffer; // built once: no allocation per frame
    std::unique_ptr<webrtc::AudioBuffer> m_spkBuffer;
    std::unique_ptr<webrtc::EchoControl> m_aec;
    std::mutex m_mutex; // frame operations of both directions
};

} // namespace

std::unique_ptr<IAec> CreateWebRTCAec2(const KtLogV2::Log& log, unsigned samplesPerFrame,
                                       unsigned clockRate)
{
    return std::make_unique<WebRTCAec2>(log, samplesPerFrame, clockRate);
}

} // namespace PjsAudioDev
