/*
 * Runs one SBACP echo-cancelling engine behind the IAec interface and logs its state as name/value
 * tables. Played and captured frames take the same path: a step check, conversion to float, the
 * engine's receive or transmit call, then conversion back into the same frame. One mutex covers
 * that path, because both directions share the engine and two scratch buffers. The step check
 * weighs played against captured frames and restarts the engine when playback gets too far ahead.
 */
#include "PjsAudioDevProc/SBACPAec.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "SBACP/SBACP.h"
#include "SBACP/SBACPCore.h"

namespace PjsAudioDev {

namespace {

namespace Tags = KtLogV2::StdTags;

// These overloads let one macro print getters of different types. Null gets its own text, because
// building a std::string from a null pointer is undefined.
std::string Text(const char* s) { return s ? s : "<NULL>"; }
std::string Text(float v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", double(v));
    return buf;
}
std::string Text(bool v) { return std::to_string(int(v)); }
std::string Text(int v) { return std::to_string(v); }

// Flag names by engine flag index.
const char* const c_flagNames[] = {
    "AEC_ENABLE", "RESCUE_ENABLE", "POSTFILTER_ENABLE", "NOISE_RED_ENABLE", "TX_EQ_ENABLE",
    "SPEECH_DET_ENABLE", "TX_AGC_ENABLE", "HALF_DUPLEX_ENABLE", "RX_LIMITER_ENABLE", "RX_LOSS_ENABLE",
    "DUALTONE_DET_ENABLE", "ADAPT_DELAY_ENABLE", "TX_MUTE_ENABLE", "RX_MUTE_ENABLE", "USER_TEST_ENABLE"};

AecInfoImpl::Pairs EngineValues(const SBACP::C_SBACP& e)
{
#define KT_SBACP_VALUE(getter) {#getter, Text(e.getter())}
    return {
        KT_SBACP_VALUE(GetVer), KT_SBACP_VALUE(GetDate), KT_SBACP_VALUE(GetProdID),
        KT_SBACP_VALUE(GetPlatform), KT_SBACP_VALUE(GetSampleRate), KT_SBACP_VALUE(GetFrameSize),
        KT_SBACP_VALUE(GetAudioDelayMin), KT_SBACP_VALUE(GetAudioDelayMax), KT_SBACP_VALUE(GetDelayChange),
        KT_SBACP_VALUE(GetDelayUpdate), KT_SBACP_VALUE(GetAudioDelay), KT_SBACP_VALUE(GetNumberOfMics),
        KT_SBACP_VALUE(GetMicGain_dB), KT_SBACP_VALUE(GetMicLevel_dB), KT_SBACP_VALUE(GetSpkLevel_dB),
        KT_SBACP_VALUE(GetVolume_dB), KT_SBACP_VALUE(GetTxAGC_Ref_dB), KT_SBACP_VALUE(GetTxNoiseMax_dB),
        KT_SBACP_VALUE(GetTxAGC_SpeechLevel_dB), KT_SBACP_VALUE(GetFullBandERL_dB),
        KT_SBACP_VALUE(GetFullBandERLE_dB), KT_SBACP_VALUE(GetFreeze), KT_SBACP_VALUE(GetForgetDecRatio),
        KT_SBACP_VALUE(GetBandLimitMode), KT_SBACP_VALUE(GetTestMode), KT_SBACP_VALUE(GetPingFreq1),
        KT_SBACP_VALUE(GetPingFreq2), KT_SBACP_VALUE(GetPingDelayMin), KT_SBACP_VALUE(GetPingDelayMax),
        KT_SBACP_VALUE(GetPingDetect), KT_SBACP_VALUE(GetPingTimeout), KT_SBACP_VALUE(GetPingDelay),
        KT_SBACP_VALUE(GetClockSkewDelta), KT_SBACP_VALUE(GetClockSkewUpdate), KT_SBACP_VALUE(GetSignalDetect),
        KT_SBACP_VALUE(GetSpeechDetect), KT_SBACP_VALUE(GetSpeakerDetect), KT_SBACP_VALUE(GetMicDelayLineDepth),
        KT_SBACP_VALUE(GetMicDelayLineDepthMax), KT_SBACP_VALUE(GetSpkDelayLineDepth),
        KT_SBACP_VALUE(GetSpkDelayLineDepthMax), KT_SBACP_VALUE(GetProbeMode),
    };
#undef KT_SBACP_VALUE
}

class SBACPAec : public IAec
{
public:
    SBACPAec(const KtLogV2::Log& log, int maxDelaySamples, unsigned sampleRate)
        : m_maxDelay(maxDelaySamples),
          m_log(log, "SBACPAEC"),
          m_buff(SBACP::C_SBACP::GetFrameSize(), 0.0f),
          m_buffOut(SBACP::C_SBACP::GetFrameSize(), 0.0f)
    {
        // The engine's rate is fixed, so any other rate stops here, before a setting is made.
        ESS_ASSERT(GetFreq() == sampleRate && "SBACPAec does not support sampling frequency differ from 16k");
        m_log.Add(Tags::Info, "AEC is enabled, max delay (samples) = {}", m_maxDelay);
        LogState("before init");
        LogState("after init");
        m_engine.SetProbeMode(1);
        m_engine.SetProbePeriod(1000);
        // The reference starts a little behind the microphone, so a shift that makes the
        // echo come sooner (a step down of the device's buffers) finds reference to skip.
        // Every echo comes later than that: the playback buffer alone holds more.
        m_engine.Core().SetAudioDelay(c_startDelay);
        LogState("after init");
    }

    ~SBACPAec() override
    {
        // Reads the count and the engine without the mutex, so both audio directions must have
        // stopped before destruction.
        m_log.Add(Tags::Info, "Reset count {}", m_resetCount);
        LogState("in destructor");
    }

    bool ProcessPlayback(KtDsp::RawFrame<short>& f) override { return Process(f, false); }
    bool ProcessCapture(KtDsp::RawFrame<short>& f) override { return Process(f, true); }

    void ShiftReference(int samples) override
    {
        // The lock puts the shift between two frames, never inside one. The step balance is left
        // alone.
        std::lock_guard lock(m_mutex);
        m_engine.ShiftReference(samples);
    }

    unsigned SamplesPerFrame() const override { return static_cast<unsigned>(SBACP::C_SBACP::GetFrameSize()); }
    unsigned GetFreq() const override { return static_cast<unsigned>(SBACP::C_SBACP::GetSampleRate()); }
    int GetResetCount() const override
    {
        std::lock_guard lock(m_mutex);
        return m_resetCount;
    }

private:
    // The two middle states record which direction came first; balance counting starts only once
    // the other direction has delivered a frame too.
    enum StepState { NotInStep = 0, CaptureFirst = 1, PlaybackFirst = 2, InStep = 3 };
    static constexpr int c_maxFrameDelta = 3;
    static constexpr int c_startDelay = 320;  // samples: 20 ms

    bool Process(KtDsp::RawFrame<short>& f, bool capture)
    {
        ESS_ASSERT(f.m_pFrame != 0);
        ESS_ASSERT(f.m_count == SamplesPerFrame());
        // Held until the frame is written back: the other direction could otherwise overwrite the
        // shared buffers or enter the engine halfway.
        std::lock_guard lock(m_mutex);
        // Checked before the frame is touched, so a restart leaves its samples unchanged. Only
        // playback can end here, because a captured frame lowers the balance.
        if (!KeepStep(capture)) return false;

        WriteToBuff(f);
        if (capture)
        {
            const float* mics[1] = {m_buff.data()};
            m_engine.ProcessTx(mics, m_buffOut.data());
        }
        else
        {
            m_engine.ProcessRx(m_buff.data(), m_buffOut.data());
        }
        CopyBuffToFrame(f);
        if (!capture) m_engine.DumpProbes();
        return true;
    }

    // False when this frame restarts the engine and is not processed.
    bool KeepStep(bool capture)
    {
        // Example: capture, capture, playback brings the state to InStep with the balance at 0, as
        // none of these three is counted. Three more played frames without a captured one then
        // give 1, 2, 3, and the third restarts the engine.
        const int side = capture ? CaptureFirst : PlaybackFirst;
        if (m_stepState == NotInStep)
        {
            m_stepState = side;
            return true;
        }
        if (m_stepState != InStep)
        {
            // A repeat from the same side is still processed but leaves the state alone, so a
            // direction that starts early builds up no balance.
            if (m_stepState != side) m_stepState = InStep;
            return true;
        }
        // Only a playback surplus restarts: the speaker reference would run away from
        // the microphone, while extra captured frames merely find no reference.
        m_balance += capture ? -1 : 1;
        if (m_balance < c_maxFrameDelta) return true;

        m_log.Add(Tags::Info, "Max frame's deltas reached.");
        if (m_resetCount == 0) m_log.Add(Tags::Info, "Resetting AEC");
        m_balance = 0;
        ++m_resetCount;
        m_stepState = NotInStep;
        m_engine.Restart();
        return false;
    }

    void WriteToBuff(const KtDsp::RawFrame<short>& f)
    {
        // Samples keep their 16-bit scale as floats, -32768 to 32767, with no normalising to 1.0;
        // CopyBuffToFrame relies on the same scale.
        const size_t samples = f.m_count;
        ESS_ASSERT(samples == m_buff.size());
        std::copy(f.m_pFrame, f.m_pFrame + samples, m_buff.begin());
    }

    void CopyBuffToFrame(KtDsp::RawFrame<short>& f) const
    {
        // Clamping comes before the cast, because casting a float outside the range of short is
        // undefined. 40000.0 becomes 32767; the cast then cuts the fraction, so -1.9 becomes -1.
        const size_t samples = f.m_count;
        ESS_ASSERT(samples == m_buffOut.size());
        for (size_t i = 0; i < samples; ++i)
            f.m_pFrame[i] = static_cast<short>(std::clamp(m_buffOut[i], -32768.0f, 32767.0f));
    }

    void LogState(const char* label)
    {
        AecInfoImpl::Pairs flags;
        // The index is both the position in c_flagNames and the engine's flag number, so the names
        // must stay in engine order.
        for (int i = 0; i < int(std::size(c_flagNames)); ++i)
            flags.emplace_back(c_flagNames[i], m_engine.GetEnable(i) ? "1" : "-");
        const std::string info = AecInfoImpl::Format(EngineValues(m_engine), "") + "FLAGS: \n" +
                                 AecInfoImpl::Format(flags, "    ");
        m_log.Add(Tags::Info, "AEC state ({}) \n{}", label, info);
    }

    mutable std::recursive_mutex m_mutex; // every operation; Restart runs inside a locked one
    SBACP::C_SBACP m_engine;
    const int m_maxDelay;
    // Goes negative when capture leads, which delays a later restart: from -2 it takes five
    // surplus played frames to reach 3.
    int m_balance = 0; // played minus captured frames since the directions came into step
    int m_stepState = NotInStep;
    KtLogV2::Log m_log;
    std::vector<float> m_buff;    // allocated once: no allocation per frame
    std::vector<float> m_buffOut;
    int m_resetCount = 0;
};

} // namespace

std::string AecInfoImpl::Format(const Pairs& res, const std::string& prefix)
{
    // max_element returns end() for an empty list, so the assertion has to come before the
    // iterator is used.
    auto i = std::max_element(res.begin(), res.end(),
                              [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    ESS_ASSERT(i != res.end());
    // With names A and LONG the width is 5, so A gets four spaces and LONG one. It exceeds every
    // name's length, so the subtraction below can't wrap around.
    const size_t width = i->first.size() + 1;
    std::string out;
    for (const auto& [name, value] : res)
    {
        out += prefix;
        out += name;
        out.append(width - name.size(), ' ');
        out += ": ";
        out += value;
        out += "\n";
    }
    return out;
}

std::unique_ptr<IAec> CreateSBACPAec(const KtLogV2::Log& log, int maxDelaySamples, unsigned sampleRate)
{
    return std::make_unique<SBACPAec>(log, maxDelaySamples, sampleRate);
}

} // namespace PjsAudioDev
