#include "PjsAudioDevWebRtc/WebRtcAec.h"

#include <algorithm>
#include <mutex>
#include <vector>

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

// The most a shift of the reference moves it at once (a device's change of its
// buffers is a few frames); more is cut to this.
constexpr unsigned c_mostShiftMs = 500;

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
        m_most = clockRate / 1000 * c_mostShiftMs;
        m_ref.reserve(m_most + 2 * samplesPerFrame);
        m_last.assign(samplesPerFrame, 0);
    }

    bool ProcessPlayback(KtDsp::RawFrame<short>& f) override
    {
        Validate(f);
        std::lock_guard lock(m_mutex);
        // What a step down left out of the speaker's audio is left out of the reference.
        const size_t skip = std::min<size_t>(m_skip, f.m_count);
        m_skip -= skip;
        m_ref.insert(m_ref.end(), f.m_pFrame + skip, f.m_pFrame + f.m_count);
        size_t at = 0;
        for (; m_ref.size() - at >= m_samplesPerFrame; at += m_samplesPerFrame)
            AnalyzeRender(m_ref.data() + at);
        m_ref.erase(m_ref.begin(), m_ref.begin() + static_cast<long>(at));
        return true;
    }

    // AEC3 follows a changed echo delay only by finding it again, which took up to
    // 1.4 s of lost echo reduction; the reference is moved instead, so AEC3 keeps
    // pairing each far-end sample with its echo. A growth of the delay repeats the
    // reference's end (the device's stretch played audio of that kind again); a
    // shrink leaves out reference not analysed yet, or the next to come.
    void ShiftReference(int samples) override
    {
        std::lock_guard lock(m_mutex);
        if (samples < 0) {
            size_t drop = std::min<size_t>(static_cast<size_t>(-static_cast<long>(samples)), m_most);
            const size_t fromQueue = std::min(drop, m_ref.size());
            m_ref.resize(m_ref.size() - fromQueue);
            drop -= fromQueue;
            m_skip = std::min(m_skip + drop, m_most);
            return;
        }
        size_t add = std::min<size_t>(static_cast<size_t>(samples), m_most);
        const size_t undo = std::min(add, m_skip);  // a skip still to come is taken back first
        m_skip -= undo;
        add -= undo;
        // The latest reference: the last analysed frame, then what waits.
        const size_t queued = m_ref.size(), hist = m_samplesPerFrame + queued;
        const size_t period = std::min(add, hist);
        auto histAt = [&](size_t i) { return i < m_samplesPerFrame ? m_last[i] : m_ref[i - m_samplesPerFrame]; };
        for (size_t i = 0; i < add; ++i) m_ref.push_back(histAt(hist - period + i % period));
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
    void AnalyzeRender(const short* p)
    {
        std::copy(p, p + m_samplesPerFrame, m_last.begin());
        m_spkBuffer->CopyFrom(p, m_config);
        if (m_spkBuffer->num_bands() > 1) m_spkBuffer->SplitIntoFrequencyBands();
        m_aec->AnalyzeRender(m_spkBuffer.get());
    }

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
    std::mutex m_mutex; // frame operations of both directions, and the members below
    size_t m_most = 0;          // largest shift at once, samples
    std::vector<short> m_ref;   // reference not analysed yet: less than a frame but after a shift
    std::vector<short> m_last;  // the frame analysed last
    size_t m_skip = 0;          // reference samples still to leave out
};

} // namespace

std::unique_ptr<IAec> CreateWebRTCAec2(const KtLogV2::Log& log, unsigned samplesPerFrame,
                                       unsigned clockRate)
{
    return std::make_unique<WebRTCAec2>(log, samplesPerFrame, clockRate);
}

} // namespace PjsAudioDev
