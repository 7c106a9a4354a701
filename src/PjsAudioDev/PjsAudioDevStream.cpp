/*
 * Wraps a stream of another pjmedia device factory in an AudioStream that the driver owns. pjmedia
 * calls the functions of g_streamOp, which cast the handle back to AudioStream and mostly forward
 * to the wrapped stream. The constructor chooses the echo canceller from the profile and opens the
 * wrapped stream with AudioStream's own callbacks, falling back to playback alone. Start resets
 * the per-run state before the device thread can run; Stop ends the wrapped stream and then waits
 * for the thread that NoteWorkThread recorded. Stop needs an earlier Start, because the flow
 * statistics assert that they are running.
 */
#include "PjsAudioDev/PjsAudioDevImpl.h"

#include <chrono>

#include <fmt/xchar.h>

#include "AppUtils/Core/AppConfigInstance.h"
#include "Platform/Thread.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/MsWaveWriter.h"
#include "Utils/Core/StringUtils.h"

namespace PjsAudioDev {

namespace {

using namespace Impl;

// Capability get and set of the streams: level User, so seen only where enabled.
class CapCtrl : public KtLogV2::UserTag
{
public:
    static const CapCtrl& Instance()
    {
        static const CapCtrl tag;
        return tag;
    }
};

// Read once while a stream is constructed, so a change does not reach streams that are already
// open.
std::atomic<AecFactoryFn> g_aecFactoryForTest{nullptr};

// The trailing number of a stream's log name ("...Stream-3" -> 3); 0 without one.
int StreamNumber(const std::string& name)
{
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    // At most nine digits are converted, so the result stays within a 32-bit int (999999999 at
    // most) and std::stoi cannot throw for range.
    return i == name.size() ? 0 : std::stoi(name.substr(i, 9));
}

int FlowLoggingPeriodMs()
{
    // Zero also serves as "off": StreamDiffLogger writes no periodic line for a period of 0.
    if (!AppUtils::AppConfigInstanceInitialized()) return 0;
    return AppUtils::AppConfigInstance().m_audioStreamFlowLoggingPeriodMs.Value();
}

pj_status_t lustra_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param)
{
    AudioStream& st = AudioStream::Cast(s);
    ESS_ASSERT(param != 0);
    st.Log().Add(Tags::Info, "GetParam");
    *param = st.Param();
    // Param() carries indexes of the wrapped factory; the caller knows only the driver's, so both
    // ids are replaced in the copy.
    param->rec_id = static_cast<int>(g_pDriver->GetDeviceLocalIdx(true));
    param->play_id = static_cast<int>(g_pDriver->GetDeviceLocalIdx(false));
    return PJ_SUCCESS;
}

pj_status_t lustra_stream_get_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(CapCtrl::Instance(), "GetCapability {}", static_cast<int>(cap));
    return st.Orig()->op->get_cap(st.Orig(), cap, value);
}

pj_status_t lustra_stream_set_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(CapCtrl::Instance(), "SetCapability {}", static_cast<int>(cap));
    // The index would be ours, not the wrapped factory's: the driver moves the playback.
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE) return PJMEDIA_EAUD_INVCAP;
    return st.Orig()->op->set_cap(st.Orig(), cap, value);
}

pj_status_t lustra_stream_start(pjmedia_aud_stream* s) { return AudioStream::Cast(s).Start(); }
pj_status_t lustra_stream_stop(pjmedia_aud_stream* s) { return AudioStream::Cast(s).Stop(); }

pj_status_t lustra_stream_destroy(pjmedia_aud_stream* s)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(Tags::Info, "Destroy()");
    // The wrapped stream holds st as its callback data, so it has to go before st is deleted. st
    // must not be used after Delete.
    st.DestroyOrig();
    g_pDriver->Delete(&st);
    return PJ_SUCCESS;
}

} // namespace

namespace Impl {

// Filled by position, so the order has to stay that of pjmedia_aud_stream_op: get_param, get_cap,
// set_cap, start, stop, destroy.
pjmedia_aud_stream_op g_streamOp = {&lustra_stream_get_param, &lustra_stream_get_cap, &lustra_stream_set_cap,
                                    &lustra_stream_start,     &lustra_stream_stop,    &lustra_stream_destroy};

AudioStream::AudioStream(FactoryDriver& driver, const KtLogV2::Log& log, const Utils::ThreadContext& ctx,
                         pjmedia_aud_dev_factory& orig, const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                         pjmedia_aud_play_cb play, void* userData)
    : pjmedia_aud_stream{}, m_driver(driver), m_threadContext(ctx), m_log(log, "Stream", KtLogV2::CtorMode::Generator),
      m_recCb(rec), m_playCb(play), m_userData(userData), m_flowStats(param.samples_per_frame, 3)
{
    {
        // The pointer holds the profile's lock while it lives; the inner scope releases it before
        // the next steps.
        PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
        m_onMicIssue = profile->m_onMicIssue;
    }
    // Milliseconds to nanoseconds, widened before multiplying: 5000 ms gives 5000000000, which no
    // longer fits a 32-bit int.
    m_streamDiff = std::make_unique<StreamDiffLogger>(m_flowStats, log,
                                                      static_cast<std::int64_t>(FlowLoggingPeriodMs()) * 1000000);
    // The view asks for the profile at each query instead of keeping a copy, so a changed setting
    // takes effect on an open stream.
    m_micProfile = std::make_unique<ProfileMicLevelView>([this] { return m_driver.Profile(); });
    m_micLevel = std::make_unique<MicLevel>(
        m_log, param.clock_rate, *m_micProfile,
        [this](int delta, int floor) { CorrectGain(delta, floor); });
    m_log.Add(Tags::Info, "Unmuted");

    if (param.bits_per_sample != 16) ThrowErr(c_derrUnsuportedBitPerSample, "bits_per_sample != 16");
    if (!PjDrvCtrlProfileImpl::IsValidClockRate(param.clock_rate))
        ThrowErr(c_derrUnsuportedClockRate, fmt::format("Sample {} is not supported.", param.clock_rate));

    {
        // The first match wins: the delay switch, the test factory, AEC3, then the sub-band
        // canceller, which runs at 16000 Hz only. A 48000 Hz stream without m_useWebRtcAec
        // therefore ends with m_aec null, and the stream opens all the same.
        PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
        // "AecAudioDelayMaxMs" 0 switches echo cancellation off, whichever kind is asked for.
        if (!profile->m_aecEnabled) m_log.Add(Tags::Info, "AEC is switched off by its delay setting 0");
        else if (AecFactoryFn fn = g_aecFactoryForTest.load()) m_aec = fn(m_log, param.samples_per_frame, param.clock_rate);
        else if (profile->m_useWebRtcAec) m_aec = CreateWebRTCAec2(m_log, param.samples_per_frame, param.clock_rate);
        else if (param.clock_rate == 16000) m_aec = CreateSBACPAec(m_log, profile->AecDelaySamples(), 16000);
        else m_log.Add(Tags::Info, "SBACPAec does not support {} sample rate.", param.clock_rate);
    }
    if (!m_aec) m_log.Add(Tags::Info, "AEC is disabled");

    m_nc = std::make_unique<NoiseCancellation>(param.samples_per_frame, param.clock_rate);
    m_log.Add(Tags::Info, "Creating stream with param {}", ParamToString(param));
    // Holds when either direction bit is set; it does not demand both.
    ESS_ASSERT(param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK);

    // A private copy, since the direction and ids are rewritten for the wrapped factory while
    // param stays as the caller gave it.
    m_param = std::make_unique<pjmedia_aud_param>(param);
    const Device& capDev = m_driver.GetDev(m_driver.GetDeviceLocalIdx(true));
    // With a dummy capture device the wrapped stream is opened for playback only; hasCapture below
    // then becomes false.
    if (capDev.Dummy()) m_param->dir = PJMEDIA_DIR_PLAYBACK;
    else m_param->rec_id = static_cast<int>(capDev.OrigLocalIndex());
    m_param->play_id = static_cast<int>(m_driver.GetDev(m_driver.GetDeviceLocalIdx(false)).OrigLocalIndex());

    ESS_ASSERT(m_playCb != 0);
    ESS_ASSERT(m_recCb != 0);
    // The number of frames in about 3.5 seconds of mono sound. The inner division is integral:
    // 16000 / 320 = 50 gives 175, and 44100 / 1024 = 43 gives 150.
    m_micIssueThreshold = static_cast<int>((param.clock_rate / param.samples_per_frame) * 3.5);
    pjmedia_aud_dev_factory_op* op = orig.op;
    ESS_ASSERT(op != 0);

    bool hasCapture = (m_param->dir & PJMEDIA_DIR_CAPTURE) != 0;
    pj_status_t status = op->create_stream(&orig, m_param.get(), &AudioStream::RecCallback,
                                           &AudioStream::PlayCallback, this, &m_pOrigStream);
    // Any failure leads to the second attempt, whatever its cause. The pointer is cleared first so
    // that nothing left by the failed call is mistaken for a stream.
    if (status != PJ_SUCCESS)
    {
        m_log.Add(Tags::Warning,
                  L"Unable to open capturing audio stream. Error code is {}, human readable error description is "
                  L"\"{}\". Will trying to use playback stream only.",
                  status, PjShared::Helpers::ResolveErrorDesc(status));
        pjmedia_aud_param playOnly = *m_param;
        playOnly.dir = PJMEDIA_DIR_PLAYBACK;
        m_pOrigStream = nullptr;
        status = op->create_stream(&orig, &playOnly, &AudioStream::RecCallback, &AudioStream::PlayCallback, this,
                                   &m_pOrigStream);
        hasCapture = false;
    }
    if (status != PJ_SUCCESS)
        ThrowErr(c_derrInternalDriverError, Utils::UnicodeToUtf8(PjShared::Helpers::ResolveErrorDesc(status)));
    // Start and Stop use m_pOrigStream without a null check, so success without a stream has to
    // end here.
    if (m_pOrigStream == nullptr) ThrowErr(c_derrUnknown, "op->create_stream unknown error");

    PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
    const bool noCalls = profile->NoCalls();
    // Without calls or without capture, a silent microphone is no issue to report, and noise
    // cancellation is not started either. A failed start of it costs only a warning; the stream
    // stays usable.
    if (noCalls || !hasCapture) m_onMicIssue = nullptr;
    else if (profile->m_noiseCancellation && !m_nc->Start()) m_log.Add(Tags::Warning, "Unable to start noise cancellation");
    if (profile->m_aecSaveToWave)
    {
        const std::wstring folder = m_driver.Paths() ? Utils::DebugCallsFolder(*m_driver.Paths()) : std::wstring();
        // NoCalls takes precedence, even when a canceller exists.
        m_recMode = noCalls ? RecMode::NoCalls : (m_aec ? RecMode::CallAec : RecMode::CallNoAec);
        m_recorder = std::make_unique<RecorderHost>(m_driver.RecThread(), m_log, folder, m_recMode,
                                                    StreamNumber(m_log.FullName()), param.clock_rate);
    }
}

AudioStream::~AudioStream()
{
    m_log.Add(Tags::Info, "~AudioStream()");
    Utils::SingleUsage::CheckObj capture(m_captureUsage);
    Utils::SingleUsage::CheckObj playback(m_playbackUsage);
    // Reached when the stream is deleted without Stop. If the destroy operation has already run,
    // DestroyOrig finds a null pointer and does nothing.
    if (m_streamStarted.load())
    {
        m_log.Add(Tags::Error, "Try delete active stream! Force Destroy()");
        DestroyOrig();
    }
    // Explicit resets, independent of the member order: the level control calls back into this
    // object, and the diff logger refers to m_flowStats, so both go while the rest is still alive.
    m_micLevel.reset();
    m_streamDiff.reset();
}

// May be called twice: the member is cleared before the wrapped destroy, so a later call returns
// at the null check.
void AudioStream::DestroyOrig()
{
    pjmedia_aud_stream* p = m_pOrigStream;
    if (!p) return;
    m_pOrigStream = nullptr;
    p->op->destroy(p);
}

pj_status_t AudioStream::Start()
{
    m_log.Add(Tags::Info, "Start");
    m_streamStarted = 1;
    m_flowStats.Playback().Start();
    m_flowStats.Capture().Start();
    {
        // The flag and the id are reset under one lock, so that the next NoteWorkThread records
        // the thread of this run and not that of the previous one.
        std::lock_guard<std::mutex> lock(m_workThreadMutex);
        m_workThreadKnown = 0;
        m_workThread.reset();
    }
    m_stopSeen = 0;
    m_capturedSeen = false;
    m_pairingKnown = false;
    // Last, because the device thread may deliver frames before this call returns.
    return m_pOrigStream->op->start(m_pOrigStream);
}

pj_status_t AudioStream::Stop()
{
    m_log.Add(Tags::Info, "Stop");
    m_streamStarted = 0;
    // The device thread takes the profile lock too: read the wait time, release the
    // lock, then wait.
    int waitMs = 0;
    {
        PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
        waitMs = profile->m_streamStopWaitMs;
    }
    // The wrapped stream's stop wakes its device thread, also one waiting on a stalled
    // sound server, and joins it; the wait that follows only bounds a backend whose
    // thread outlives its stop. Waiting first would wait the whole bound for a thread
    // that only the stop can wake.
    const pj_status_t status = m_pOrigStream->op->stop(m_pOrigStream);
    if (status == PJ_SUCCESS) m_stopSeen = 1;  // a thread gone now has seen the stop
    WaitWorkThread(waitMs);
    // Follows the wait, so that a device thread which ends in time no longer uses these objects.
    m_nc->Stop();
    m_flowStats.Playback().Stop();
    m_flowStats.Capture().Stop();
    m_log.Put(Tags::Info, m_flowStats.ToString(), true);
    return status;
}

// Moves a stream to another output device without reopening it. origLocalIdx is the wrapped
// factory's index, as in m_param. With no wrapped stream or no playback there is nothing to move,
// which counts as success.
pj_status_t AudioStream::MovePlayback(unsigned origLocalIdx)
{
    if (!m_pOrigStream || !(m_param->dir & PJMEDIA_DIR_PLAYBACK)) return PJ_SUCCESS;
    const pjmedia_aud_dev_index idx = static_cast<pjmedia_aud_dev_index>(origLocalIdx);
    const pj_status_t status = m_pOrigStream->op->set_cap(m_pOrigStream, PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE, &idx);
    m_log.Add(status == PJ_SUCCESS ? Tags::Info : Tags::Warning, L"MovePlayback to {}: {}", idx,
              status == PJ_SUCCESS ? std::wstring(L"OK") : PjShared::Helpers::ResolveErrorDesc(status));
    // After a failure m_param keeps the previous device.
    if (status == PJ_SUCCESS) m_param->play_id = idx;
    return status;
}

// The id is copied under the mutex and the wait runs without it; otherwise a callback in
// NoteWorkThread could block for the whole timeout. Zero or a negative timeout means no wait.
void AudioStream::WaitWorkThread(int timeoutMs)
{
    if (timeoutMs <= 0) return;
    boost::optional<Platform::ThreadId> thread;
    {
        std::lock_guard<std::mutex> lock(m_workThreadMutex);
        thread = m_workThread;
    }
    if (!thread)
    {
        m_log.Add(Tags::Warning, "Work thread is empty, don't wait for it");
        return;
    }
    m_log.Add(Tags::Info, "Going to wait {}ms work thread finish", timeoutMs);
    const auto start = std::chrono::steady_clock::now();
    const Platform::ThreadWaitResult res = Platform::WaitThread(*thread, timeoutMs);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string text = fmt::format("Wait for thread {} is completed ({} ms): {}", *thread, elapsed,
                                   Platform::ToString(res));
    bool ok = res == Platform::ThreadWaitResult::OK;
    // A thread that is already gone can make the wait itself fail. After a successful stop that
    // counts as finished; a timeout still gives a warning.
    if (res == Platform::ThreadWaitResult::Error && m_stopSeen.load())
    {
        text += " (special case)";
        ok = true;
    }
    m_log.Add(ok ? Tags::Info : Tags::Warning, "{}", text);
}

// Records the calling thread once per Start. Later calls cost one atomic load and no lock. The
// flag is set after the id, so a set flag means that an id is stored.
void AudioStream::NoteWorkThread()
{
    if (m_workThreadKnown.load()) return;
    std::lock_guard<std::mutex> lock(m_workThreadMutex);
    m_workThread = Platform::Thread::GetCurrentThreadID();
    m_workThreadKnown = 1;
}

} // namespace Impl

void SetAecFactoryForTest(AecFactoryFn fn) { g_aecFactoryForTest = fn; }

} // namespace PjsAudioDev
