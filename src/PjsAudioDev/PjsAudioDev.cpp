/*
 * Puts a proxy audio driver between the media core and the system's audio backend, so that
 * captured and played sound can be processed on its way. CreateDriver builds a FactoryDriver and
 * registers it; the media core then reaches it through C operation tables that cast back to the
 * C++ objects. Each AudioStream opens a stream of the wrapped backend with its own callbacks, runs
 * echo cancelling, noise reduction, level control and recording on the frames, and passes them to
 * the media core's callbacks. One driver exists at a time, held in g_pDriver, and it must reach
 * its destroyed stage before its object is deleted normally.
 */
#include "PjsAudioDev/PjsAudioDev.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/optional.hpp>
#include <fmt/xchar.h>

#include "AppUtils/Core/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Platform/Thread.h"
#include "PjShared/PjHelpers.h"
#include "PjsAudioDev/StreamFlowStat.h"
#include "PjsAudioDevProc/Recorder.h"
#include "PjsAudioDev/VoiceSteps.h"
#include "Utils/Core/MsWaveWriter.h"
#include "Utils/Core/SingleUsage.h"
#include "iCore/ThreadRunnerFunc.h"
#include "Utils/Core/StringUtils.h"
#include "PjMediaCore/pjsua.h"

namespace PjsAudioDev {

namespace {

namespace Tags = KtLogV2::StdTags;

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

const char* const c_driverName = "Lustra";

class FactoryDriver;
// Lets the C functions find the driver, since the factory function receives only a pool factory.
// Set by the FactoryDriver constructor; cleared by its destructor, by AbortRegistration, or when
// the constructor fails on a device.
FactoryDriver* g_pDriver = nullptr;
// When set, it is used in place of both echo canceller kinds, but a delay setting of 0 still
// switches cancelling off. Read once for each stream, in its constructor.
std::atomic<AecFactoryFn> g_aecFactoryForTest{nullptr};

// Length of the UTF-8 sequence that starts at the byte at pos going back: the start
// of the last character of s.
size_t LastCharStart(const std::string& s)
{
    size_t i = s.size();
    while (i > 0)
    {
        --i;
        // UTF-8 continuation bytes have the form 10xxxxxx. In 61 C3 A9 the walk skips A9 and stops
        // at C3, giving position 1.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return 0;
}

// s cut to at most maxBytes at a character boundary.
std::string CutUtf8(const std::string& s, size_t maxBytes)
{
    if (s.size() <= maxBytes) return s;
    // s[n] is the first byte cut off. If it is a continuation byte, the cut would split a
    // character, so n moves back to that character's start: 61 C3 A9 cut to 2 bytes keeps only 61.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// One device as this driver shows it: the wrapped device's information under a new name, driver
// name and rate, or a placeholder microphone with no backend behind it. The information is taken
// once at construction and not refreshed.
class Device : boost::noncopyable
{
public:
    // A wrapped device of the system backend (origIndex: global, -1/-2 resolved).
    Device(const KtLogV2::Log& parent, int origIndex, bool capture, bool playback, unsigned clockRate)
        : m_capture(capture), m_playback(playback), m_log(parent, "Dev", KtLogV2::CtorMode::Generator)
    {
        // A device can vanish between the listing and this point (unplugged, the sound
        // server gone): the caller gets an error, not a halt.
        const pj_status_t status = pjmedia_aud_dev_get_factory(origIndex, &m_pOrigFactory, &m_origLocalIndex);
        if (status != PJ_SUCCESS)
            ESS_THROW_MSG(DrvErr, fmt::format(L"Device idx={}: {}", origIndex, PjShared::Helpers::ResolveErrorDesc(status)));
        ESS_ASSERT(m_pOrigFactory != 0);
        InitPjmediaDevInfo(clockRate);
    }
    // The placeholder for a missing microphone.
    Device(const KtLogV2::Log& parent, unsigned clockRate)
        : m_dummy(true), m_capture(true), m_playback(false), m_log(parent, "Dev", KtLogV2::CtorMode::Generator)
    {
        InitPjmediaDevInfo(clockRate);
    }

    bool Dummy() const { return m_dummy; }
    bool Capture() const { return m_capture; }
    bool Playback() const { return m_playback; }
    // The index inside the wrapped factory. It differs from localIdx, which is the position in the
    // driver's own device list.
    unsigned OrigLocalIndex() const { return m_origLocalIndex; }
    const pjmedia_aud_dev_info& Info() const { return *m_pjmediaInfo; }

    pjmedia_aud_dev_factory& OrigFactory() const
    {
        ESS_ASSERT(m_pOrigFactory);
        return *m_pOrigFactory;
    }
    pjmedia_aud_dev_factory_op& OrigOp() const
    {
        pjmedia_aud_dev_factory_op* op = OrigFactory().op;
        ESS_ASSERT(op != 0);
        return *op;
    }

    // Starts from the wrapped device's defaults, then replaces the rate, frame length and device
    // ids. For the placeholder the caller's samples_per_frame is the starting value, so a zeroed
    // record gives a frame length of 0.
    int GetDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const
    {
        if (!m_dummy)
        {
            const pj_status_t status = OrigOp().default_param(&OrigFactory(), m_origLocalIndex, &param);
            if (status != PJ_SUCCESS) return status;
        }
        // A whole number of milliseconds at the profile's rate.
        param.clock_rate = m_pjmediaInfo->default_samples_per_sec;
        // Rounds down to whole milliseconds by integer division: 441 samples at 16000 Hz are 27.56
        // ms, so 27 ms remain and the result is 432 samples.
        param.samples_per_frame = (param.samples_per_frame * 1000 / param.clock_rate) * param.clock_rate / 1000;
        // These ids use this driver's numbering. The AudioStream constructor replaces them with
        // the wrapped factory's indexes before it opens the backend stream.
        param.rec_id = m_capture ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
        param.play_id = m_playback ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
        if (m_dummy)
        {
            param.channel_count = 1;
            param.bits_per_sample = 16;
            param.flags = 0;
            param.input_latency_ms = param.output_latency_ms = 0;
            param.input_vol = param.output_vol = 0;
            param.input_route = param.output_route = PJMEDIA_AUD_DEV_ROUTE_DEFAULT;
            param.ec_enabled = 0;
            param.ec_tail_ms = 0;
            param.plc_enabled = param.cng_enabled = param.vad_enabled = 0;
            param.dir = PJMEDIA_DIR_CAPTURE;
        }
        else
        {
            ESS_ASSERT(param.channel_count == 1);
        }
        // Frames are handled as arrays of 16-bit samples throughout, so another width cannot be
        // accepted.
        ESS_ASSERT(param.bits_per_sample == 16);
        ESS_ASSERT(PjDrvCtrlProfileImpl::IsValidClockRate(param.clock_rate));
        return PJ_SUCCESS;
    }

private:
    // Fills m_pjmediaInfo from the backend, or with the placeholder's values, and then rewrites it
    // in place. The new name is built from the original driver and device names, so it must be
    // computed before either field is overwritten.
    void InitPjmediaDevInfo(unsigned clockRate)
    {
        m_pjmediaInfo = std::make_unique<pjmedia_aud_dev_info>();
        std::memset(m_pjmediaInfo.get(), 0, sizeof(pjmedia_aud_dev_info));
        if (m_dummy)
        {
            std::strcpy(m_pjmediaInfo->driver, "DummyDrv");
            std::strcpy(m_pjmediaInfo->name, "DummyDev");
            m_pjmediaInfo->input_count = 1;
        }
        else
        {
            const pj_status_t status = OrigOp().get_dev_info(&OrigFactory(), m_origLocalIndex, m_pjmediaInfo.get());
            if (status != PJ_SUCCESS)
                ESS_THROW_MSG(DrvErr, fmt::format(L"Device info: {}", PjShared::Helpers::ResolveErrorDesc(status)));
        }
        if (m_capture) ESS_ASSERT(m_pjmediaInfo->input_count > 0);
        if (m_playback) ESS_ASSERT(m_pjmediaInfo->output_count > 0);

        const std::string origName(m_pjmediaInfo->name);
        const std::string devName = LustraDevName(m_pjmediaInfo->driver, origName);
        m_log.Add(Tags::Info, "Dev `{}` Dir:{}{} mapped to `{}` idx = {}\tNewDevName: '{}", c_driverName,
                  m_capture ? " in" : "", m_playback ? " out" : "", origName, m_origLocalIndex, devName);
        // The extra byte is for the terminator, which the memset below supplies because the memcpy
        // does not copy one.
        ESS_ASSERT(devName.size() + 1 <= sizeof(m_pjmediaInfo->name) &&
                   "devName.size() <= sizeof(m_pjmediaInfo->name)");
        std::memset(m_pjmediaInfo->name, 0, sizeof(m_pjmediaInfo->name));
        std::memcpy(m_pjmediaInfo->name, devName.data(), devName.size());
        std::memset(m_pjmediaInfo->driver, 0, sizeof(m_pjmediaInfo->driver));
        std::strcpy(m_pjmediaInfo->driver, c_driverName);
        // The profile's rate replaces the backend's own; GetDefaultParam reads it back from here.
        m_pjmediaInfo->default_samples_per_sec = clockRate;
    }

    bool m_dummy = false;
    bool m_capture;
    bool m_playback;
    KtLogV2::Log m_log;
    pjmedia_aud_dev_factory* m_pOrigFactory = nullptr;
    unsigned m_origLocalIndex = 0;
    std::unique_ptr<pjmedia_aud_dev_info> m_pjmediaInfo;
};

class AudioStream;

// The media core's factory record with its owner beside it (FactoryDriver has a
// virtual table, so the record cannot be its first byte).
struct FactoryRecord
{
    // Must stay the first member: FactoryDriver::Cast receives a pointer to base and reinterprets
    // it as a pointer to the whole record.
    pjmedia_aud_dev_factory base;
    FactoryDriver* owner;
};

// Owns the wrapped devices, the open streams and the recording thread, and is the factory that the
// media core sees. Registration takes it from lcInitial through lcCreated to lcInited, and the
// media core's destroy call takes it to lcDestroyed, after which most calls are fatal.
class FactoryDriver : public IDriver
{
public:
    enum LiveCycle { lcInitial = 0, lcCreated = 1, lcInited = 2, lcDestroyed = 3 };

    explicit FactoryDriver(const DriverInit& init);
    ~FactoryDriver() override;

    // Registration and the first refresh; throws DrvErr.
    void Register();
    // After a DrvErr of Register: unregisters when registered and releases g_pDriver.
    void AbortRegistration();

    // Can be called only after a successful refresh has filled m_info, which Register does before
    // CreateDriver returns the driver.
    DriverInformation Info() const override
    {
        ESS_ASSERT(m_info);
        ESS_ASSERT(m_lcStage != lcDestroyed);
        return *m_info;
    }

    static FactoryDriver& Cast(pjmedia_aud_dev_factory* f)
    {
        ESS_ASSERT(f != 0);
        FactoryDriver* p = reinterpret_cast<FactoryRecord*>(f)->owner;
        ESS_ASSERT(p == g_pDriver);
        return *p;
    }

    pjmedia_aud_dev_factory* Record() { return &m_record.base; }
    // Moves exactly one stage forward and halts if that is not the stage the caller expects, so a
    // skipped or repeated factory call is caught at once.
    void NextLiveCicleStage(LiveCycle nextStage)
    {
        m_lcStage = static_cast<LiveCycle>(m_lcStage + 1);
        ESS_ASSERT(m_lcStage == nextStage);
    }

    unsigned GetDevCount() const { return static_cast<unsigned>(m_devices.size()); }
    const Device& GetDev(unsigned localIdx) const
    {
        ESS_ASSERT(localIdx < GetDevCount() && "WrongDevIndex");
        return *m_devices[localIdx];
    }
    const pjmedia_aud_dev_info& GetDevInfo(int localIdx) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        m_log.Add(Tags::Info, "GetDevInfo");
        return GetDev(static_cast<unsigned>(localIdx)).Info();
    }
    int FillDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        const int status = GetDev(localIdx).GetDefaultParam(param, localIdx);
        m_log.Add(Tags::Info, "FillDefaultParam({}). {}", localIdx, ParamToString(param));
        return status;
    }
    AudioStream& InitStream(const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
                            void* userData);
    void Delete(AudioStream* p);
    // Compares addresses without reading through p, so AudioStream::Cast can check a pointer from
    // the media core before using the stream.
    bool StreamExist(const AudioStream* p) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        ESS_ASSERT(!m_streams.empty());
        return std::any_of(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
    }
    // Returns the first device of that direction. With separate devices playback is 0 and capture
    // is 1; one device serving both directions is 0 for either. Throws when there is none.
    unsigned GetDeviceLocalIdx(bool capture) const
    {
        for (unsigned i = 0; i < m_devices.size(); ++i)
            if (capture ? m_devices[i]->Capture() : m_devices[i]->Playback()) return i;
        ESS_THROW_NO_RETURN;
    }
    unsigned FindOwnGlobalIndex(bool capture) const;
    // Runs from Register and from the media core's refresh call. Both indexes are found before
    // m_info is assigned, so a failed lookup leaves the previous information in place.
    void RefreshDriverInformation()
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        m_log.Add(Tags::Info, "Refresh");
        DriverInformation info;
        info.m_captureDevIndex = static_cast<int>(FindOwnGlobalIndex(true));
        info.m_playbackDevIndex = static_cast<int>(FindOwnGlobalIndex(false));
        m_info = info;
    }
    void OnDestroy();

    const KtLogV2::Log& Log() const { return m_log; }
    const Utils::ThreadContext& Context() const { return m_threadContext; }
    const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& LevelCtrl() const { return m_levelCtrl; }
    // The profile stays locked for as long as the returned object lives, so callers keep its scope
    // short or copy out what they need.
    PjDrvCtrlProfile::Ptr Profile() const { return PjDrvCtrlProfile::Ptr(m_profile); }
    iCore::MsgThread& RecThread() const
    {
        ESS_ASSERT(m_recThread != 0);
        return *m_recThread;
    }
    const boost::optional<AppUtils::AppPaths>& Paths() const { return m_appPaths; }

private:
    static void LogDefaultDevice(const KtLogV2::Log& log, int idx);

    FactoryRecord m_record{};
    LiveCycle m_lcStage = lcInitial;
    KtLogV2::Log m_log;
    Utils::ThreadContext m_threadContext;
    Utils::WeakRef<Pjsua::IAudioLevelCtrl*> m_levelCtrl;
    PjDrvCtrlProfilePtr m_profile;
    bool m_unregisterFactory;
    // Before the streams: their recorder hosts close their files on this thread.
    iCore::MsgThread* m_recThread = nullptr;
    std::unique_ptr<iCore::ThreadRunnerFunc> m_recRunner;
    std::vector<std::unique_ptr<Device>> m_devices;
    boost::optional<DriverInformation> m_info;
    std::vector<std::unique_ptr<AudioStream>> m_streams;
    boost::optional<AppUtils::AppPaths> m_appPaths;
    // Set as soon as the media core has accepted the factory, so AbortRegistration knows whether
    // there is something to unregister.
    bool m_registered = false;
    // Tells the destructor that AbortRegistration has already released the global slot, so its
    // checks for a normal shutdown are skipped.
    bool m_aborted = false;
};

// ---------------------------------------------------------------- AudioStream

struct ErrData
{
    // Becomes the status that the media core gets back from the create_stream operation.
    int errCode;
    std::string reason;
};

// Stands between the media core and one stream of the wrapped backend. It derives from
// pjmedia_aud_stream, so the pointer given to the media core is the object's own base. The backend
// calls OnCapture and OnPlayback; these work on the frame's buffer in place and call m_recCb and
// m_playCb.
class AudioStream : public pjmedia_aud_stream, boost::noncopyable
{
public:
    using Err = ESS::BaseExceptionT<ErrData>;

    AudioStream(FactoryDriver& driver, const KtLogV2::Log& log, const Utils::ThreadContext& ctx,
                pjmedia_aud_dev_factory& orig, const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                pjmedia_aud_play_cb play, void* userData);
    ~AudioStream();

    // Looks the pointer up in the driver's list, so an unknown or already deleted stream halts
    // here and is not used.
    static AudioStream& Cast(pjmedia_aud_stream* s)
    {
        ESS_ASSERT(s != 0);
        ESS_ASSERT(g_pDriver != 0);
        AudioStream* p = static_cast<AudioStream*>(s);
        ESS_ASSERT(g_pDriver->StreamExist(p));
        return *p;
    }

    const pjmedia_aud_param& Param() const { return *m_param; }
    const KtLogV2::Log& Log() const { return m_log; }
    pjmedia_aud_stream* Orig() const { return m_pOrigStream; }

    pj_status_t Start();
    pj_status_t Stop();
    // Destroys the wrapped stream once; the destructor then leaves it alone.
    void DestroyOrig();

    // The backend's user data is this object, as passed to create_stream; the media core's own
    // user data is kept in m_userData and given to its callbacks.
    static pj_status_t RecCallback(void* userData, pjmedia_frame* frame)
    {
        return static_cast<AudioStream*>(userData)->OnCapture(frame);
    }
    static pj_status_t PlayCallback(void* userData, pjmedia_frame* frame)
    {
        return static_cast<AudioStream*>(userData)->OnPlayback(frame);
    }

private:
    [[noreturn]] static void ThrowErr(int code, const std::string& reason)
    {
        ESS::Throw(Err(L"Err", ESS_HERE, ErrData{code, reason}));
    }
    static KtDsp::RawFrame<short> ToRawFrame(pjmedia_frame* frame)
    {
        ESS_ASSERT(frame != 0);
        // The frame size is in bytes and the count in samples: 640 bytes give 320. The result
        // points into the frame's buffer, so changes made through it reach the frame itself.
        return KtDsp::RawFrame<short>(static_cast<short*>(frame->buf), static_cast<unsigned>(frame->size / 2));
    }
    void NoteWorkThread();
    pj_status_t OnCapture(pjmedia_frame* frame);
    pj_status_t OnPlayback(pjmedia_frame* frame);
    KtDsp::RawFrame<short> ProcessFrameProlog(pjmedia_frame* frame, bool capture);
    void CorrectGain(int delta, int floor);
    void WaitWorkThread(int timeoutMs);
    bool CaptureIsPlaceholder() const { return m_driver.GetDev(m_driver.GetDeviceLocalIdx(true)).Dummy(); }

    FactoryDriver& m_driver;
    Utils::ThreadContext m_threadContext;
    KtLogV2::Log m_log;
    pjmedia_aud_stream* m_pOrigStream = nullptr;
    // The parameters for the wrapped stream, so rec_id and play_id hold the backend's indexes;
    // lustra_stream_get_param changes them back for the media core.
    std::unique_ptr<pjmedia_aud_param> m_param;
    std::function<void()> m_onMicIssue;
    std::atomic<bool> m_agcActive{false};  // both callbacks read and write it
    pjmedia_aud_rec_cb m_recCb;
    pjmedia_aud_play_cb m_playCb;
    void* m_userData;
    // Null when echo cancelling is off or the chosen kind does not support the rate; both
    // callbacks test for that.
    std::unique_ptr<IAec> m_aec;
    std::unique_ptr<NoiseCancellation> m_nc;
    Utils::SingleUsage m_captureUsage;
    Utils::SingleUsage m_playbackUsage;
    std::atomic<int> m_streamStarted{0};
    std::mutex m_workThreadMutex;
    // Lets NoteWorkThread return without taking m_workThreadMutex once the thread is recorded, so
    // the lock is not taken for every frame.
    std::atomic<int> m_workThreadKnown{0};
    boost::optional<Platform::ThreadId> m_workThread;
    // Set when a callback has run into the stopped state or the wrapped stop has succeeded.
    // WaitWorkThread then accepts an Error result as a thread that has already gone.
    std::atomic<int> m_stopSeen{0};
    StreamFlowStats m_flowStats;
    std::unique_ptr<StreamDiffLogger> m_streamDiff;
    // Set by OnPlayback once both directions have delivered frames. Until then neither direction
    // goes through the echo canceller. It keeps its value over a stop and a new start.
    std::atomic<bool> m_synced{false};
    int m_micIssueThreshold = 0;
    std::unique_ptr<ProfileMicLevelView> m_micProfile; // outlives m_micLevel
    std::unique_ptr<MicLevel> m_micLevel;
    RecMode m_recMode = RecMode::NoCalls;
    std::unique_ptr<RecorderHost> m_recorder;  // only with "AecSaveToWave"
};

// The trailing number of a stream's log name ("...Stream-3" -> 3); 0 without one.
int StreamNumber(const std::string& name)
{
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    // At most 9 digits are converted, so the value stays below 1000000000 and std::stoi cannot
    // overflow an int.
    return i == name.size() ? 0 : std::stoi(name.substr(i, 9));
}

// Copies the samples, so the recorder gets the sound as it was before later steps change the
// buffer in place.
RecFrame CopyFrame(const KtDsp::RawFrame<short>& raw)
{
    return RecFrame{std::make_shared<std::vector<std::int16_t>>(raw.m_pFrame, raw.m_pFrame + raw.m_count)};
}

int FlowLoggingPeriodMs()
{
    // Without an application configuration the period is 0, which lets streams be created in
    // programs that have not set one up.
    if (!AppUtils::AppConfigInstanceInitialized()) return 0;
    return AppUtils::AppConfigInstance().m_audioStreamFlowLoggingPeriodMs.Value();
}

// Unsupported parameters and backend failures are thrown as Err, which becomes a status code for
// the media core; broken preconditions are fatal. The wrapped stream is opened only after the
// callbacks' processing objects exist, because the backend is handed this object at that point.
AudioStream::AudioStream(FactoryDriver& driver, const KtLogV2::Log& log, const Utils::ThreadContext& ctx,
                         pjmedia_aud_dev_factory& orig, const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                         pjmedia_aud_play_cb play, void* userData)
    : pjmedia_aud_stream{}, m_driver(driver), m_threadContext(ctx), m_log(log, "Stream", KtLogV2::CtorMode::Generator),
      m_recCb(rec), m_playCb(play), m_userData(userData), m_flowStats(param.samples_per_frame, 3)
{
    {
        PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
        // Copied under the lock, so OnPlayback can later call it without holding the profile.
        m_onMicIssue = profile->m_onMicIssue;
    }
    // Multiplying by 1000000 turns milliseconds into nanoseconds. The cast comes first because
    // 5000 ms already gives 5000000000, more than 32 bits can hold.
    m_streamDiff = std::make_unique<StreamDiffLogger>(m_flowStats, log,
                                                      static_cast<std::int64_t>(FlowLoggingPeriodMs()) * 1000000);
    // The view receives a function, not a locked profile, so the lock is taken when the function
    // is called and not held for the stream's lifetime.
    m_micProfile = std::make_unique<ProfileMicLevelView>([this] { return m_driver.Profile(); });
    m_micLevel = std::make_unique<MicLevel>(
        m_log, param.clock_rate, *m_micProfile,
        [this](int delta, int floor) { CorrectGain(delta, floor); });
    m_log.Add(Tags::Info, "Unmuted");

    if (param.bits_per_sample != 16) ThrowErr(c_derrUnsuportedBitPerSample, "bits_per_sample != 16");
    if (!PjDrvCtrlProfileImpl::IsValidClockRate(param.clock_rate))
        ThrowErr(c_derrUnsuportedClockRate, fmt::format("Sample {} is not supported.", param.clock_rate));

    {
        // The choice goes in order: the test factory, then WebRTC if the profile asks for it, then
        // SBACP, which is used only at 16000 Hz. At other rates without WebRTC the stream runs
        // with no echo canceller. The lock is held throughout, so the settings cannot change
        // between the tests.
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
    // The constant holds both direction bits, so the test passes when at least one direction is
    // requested.
    ESS_ASSERT(param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK);

    m_param = std::make_unique<pjmedia_aud_param>(param);
    const Device& capDev = m_driver.GetDev(m_driver.GetDeviceLocalIdx(true));
    // The placeholder has no backend device to open, so the wrapped stream is created for playback
    // only.
    if (capDev.Dummy()) m_param->dir = PJMEDIA_DIR_PLAYBACK;
    else m_param->rec_id = static_cast<int>(capDev.OrigLocalIndex());
    m_param->play_id = static_cast<int>(m_driver.GetDev(m_driver.GetDeviceLocalIdx(false)).OrigLocalIndex());

    ESS_ASSERT(m_playCb != 0);
    ESS_ASSERT(m_recCb != 0);
    // The number of frames in 3.5 seconds: 16000 Hz with 320 samples per frame is 50 frames a
    // second, and 50 * 3.5 gives 175.
    m_micIssueThreshold = static_cast<int>((param.clock_rate / param.samples_per_frame) * 3.5);
    pjmedia_aud_dev_factory_op* op = orig.op;
    ESS_ASSERT(op != 0);

    bool hasCapture = (m_param->dir & PJMEDIA_DIR_CAPTURE) != 0;
    pj_status_t status = op->create_stream(&orig, m_param.get(), &AudioStream::RecCallback,
                                           &AudioStream::PlayCallback, this, &m_pOrigStream);
    if (status != PJ_SUCCESS)
    {
        m_log.Add(Tags::Warning,
                  L"Unable to open capturing audio stream. Error code is {}, human readable error description is "
                  L"\"{}\". Will trying to use playback stream only.",
                  status, PjShared::Helpers::ResolveErrorDesc(status));
        // A copy is changed for the second attempt, so the user can still hear sound when the
        // microphone cannot be opened. Only if playback fails too is the stream refused.
        pjmedia_aud_param playOnly = *m_param;
        playOnly.dir = PJMEDIA_DIR_PLAYBACK;
        m_pOrigStream = nullptr;
        status = op->create_stream(&orig, &playOnly, &AudioStream::RecCallback, &AudioStream::PlayCallback, this,
                                   &m_pOrigStream);
        hasCapture = false;
    }
    if (status != PJ_SUCCESS)
        ThrowErr(c_derrInternalDriverError, Utils::UnicodeToUtf8(PjShared::Helpers::ResolveErrorDesc(status)));
    if (m_pOrigStream == nullptr) ThrowErr(c_derrUnknown, "op->create_stream unknown error");

    PjDrvCtrlProfile::Ptr profile = m_driver.Profile();
    // NoCalls halts without a stored query, so SetNoCalls must have been called on the profile
    // before the first stream is created.
    const bool noCalls = profile->NoCalls();
    // Outside a call, or without a capture direction, missing microphone frames are no fault, so
    // the report is switched off. Noise cancellation is not started in these cases either.
    if (noCalls || !hasCapture) m_onMicIssue = nullptr;
    else if (profile->m_noiseCancellation && !m_nc->Start()) m_log.Add(Tags::Warning, "Unable to start noise cancellation");
    if (profile->m_aecSaveToWave)
    {
        const std::wstring folder = m_driver.Paths() ? Utils::DebugCallsFolder(*m_driver.Paths()) : std::wstring();
        // The mode is fixed for the stream's life. It decides in the callbacks which sides are
        // recorded and whether a copy must be taken before the echo canceller changes the samples.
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
    // Reached when the stream is deleted without a stop. The wrapped stream is destroyed first, so
    // its callbacks no longer come while the members below are torn down.
    if (m_streamStarted.load())
    {
        m_log.Add(Tags::Error, "Try delete active stream! Force Destroy()");
        DestroyOrig();
    }
    // The level meter uses m_micProfile and the logger uses m_flowStats, so both are released
    // while those members still exist.
    m_micLevel.reset();
    m_streamDiff.reset();
}

void AudioStream::DestroyOrig()
{
    pjmedia_aud_stream* p = m_pOrigStream;
    if (!p) return;
    // Cleared before the destroy call, so a second call of this method finds null and does
    // nothing.
    m_pOrigStream = nullptr;
    p->op->destroy(p);
}

// All state is prepared before the wrapped start, because frames may arrive before that call
// returns. With m_streamStarted still 0 the callbacks would answer c_stoppedStatus.
pj_status_t AudioStream::Start()
{
    m_log.Add(Tags::Info, "Start");
    m_streamStarted = 1;
    m_flowStats.Playback().Start();
    m_flowStats.Capture().Start();
    {
        std::lock_guard<std::mutex> lock(m_workThreadMutex);
        // Forgets the thread of an earlier run; the first callback of this run records the new
        // one, and Stop then waits for the right thread.
        m_workThreadKnown = 0;
        m_workThread.reset();
    }
    m_stopSeen = 0;
    return m_pOrigStream->op->start(m_pOrigStream);
}

// Clears the started flag first, so callbacks that still arrive return c_stoppedStatus without
// touching the processing objects. The wrapped stop, the wait and the shutdown of the helpers
// follow in that order, and the wrapped stop's status is what the caller gets.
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
    // Comes after the stop and the wait, when the device thread should no longer be inside
    // ProcessFrame.
    m_nc->Stop();
    m_flowStats.Playback().Stop();
    m_flowStats.Capture().Stop();
    m_log.Put(Tags::Info, m_flowStats.ToString(), true);
    return status;
}

void AudioStream::WaitWorkThread(int timeoutMs)
{
    if (timeoutMs <= 0) return;
    boost::optional<Platform::ThreadId> thread;
    {
        std::lock_guard<std::mutex> lock(m_workThreadMutex);
        // The id is copied and the mutex released before waiting, because the device thread may
        // need the same mutex in NoteWorkThread.
        thread = m_workThread;
    }
    // No callback has run since Start, so there is no known thread to wait for.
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
    // An Error result is expected when the thread ended before the wait began. If the stop is
    // known to have been seen, it counts as success and is logged at Info, not as a warning.
    if (res == Platform::ThreadWaitResult::Error && m_stopSeen.load())
    {
        text += " (special case)";
        ok = true;
    }
    m_log.Add(ok ? Tags::Info : Tags::Warning, "{}", text);
}

// Called at the start of both callbacks. If they run on different threads and both pass the first
// test together, the later one is recorded; Stop waits for one thread only.
void AudioStream::NoteWorkThread()
{
    if (m_workThreadKnown.load()) return;
    std::lock_guard<std::mutex> lock(m_workThreadMutex);
    m_workThread = Platform::Thread::GetCurrentThreadID();
    m_workThreadKnown = 1;
}

// The common start of both callbacks: counts the frame against both directions' statistics,
// follows gain control being switched on or off, and returns a view of the samples.
KtDsp::RawFrame<short> AudioStream::ProcessFrameProlog(pjmedia_frame* frame, bool capture)
{
    ESS_ASSERT(frame != 0);
    StreamFlowStatImpl& own = capture ? m_flowStats.Capture() : m_flowStats.Playback();
    StreamFlowStatImpl& other = capture ? m_flowStats.Playback() : m_flowStats.Capture();
    // The count of 1 marks the direction's first frame, so the line is logged once and not per
    // frame.
    if (StreamFlowStatImpl::CountFlowFrame(own, other) == 1)
        m_log.Add(Tags::Info, "first frame {}", capture ? "capture" : "playback");

    const bool active = m_micLevel->AgcActive();
    // Runs when gain control turns on and sets the microphone level to 50 as a starting point for
    // later corrections. If the level control is gone, m_agcActive stays false, so the next frame
    // tries again and logs the error again.
    if (active && !m_agcActive)
    {
        const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& ref = m_driver.LevelCtrl();
        if (ref.Valid())
        {
            ref.Value()->SetMicLevel(50);
            m_agcActive = true;
        }
        else
        {
            m_log.Add(Tags::Error, "Lost IAudioLevelCtrl");
        }
    }
    else if (!active)
    {
        // Rearms the step above, so the level is set to 50 again the next time gain control turns
        // on.
        m_agcActive = false;
    }
    return ToRawFrame(frame);
}

// The level meter calls this with its correction. The level control may be destroyed before the
// stream, so the weak reference is tested on each call.
void AudioStream::CorrectGain(int delta, int floor)
{
    const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& ref = m_driver.LevelCtrl();
    if (ref.Valid()) ref.Value()->CorrectMicGain(delta, floor);
    else m_log.Add(Tags::Error, "Lost IAudioLevelCtrl");
}

// Handles a microphone frame before the media core sees it: level metering first, on the
// unprocessed sound, then echo cancelling, then noise reduction, then recording. The frame's
// buffer is changed in place, so m_recCb receives the processed samples.
pj_status_t AudioStream::OnCapture(pjmedia_frame* frame)
{
    if (!m_streamStarted.load())
    {
        m_stopSeen = 1;
        return c_stoppedStatus;
    }
    NoteWorkThread();
    Utils::SingleUsage::CheckObj usage(m_captureUsage);
    KtDsp::RawFrame<short> raw = ProcessFrameProlog(frame, true);
    m_streamDiff->Step();
    boost::optional<RecFrame> copy;
    // Taken before the steps below overwrite the samples. Outside a call no copy is made, and only
    // the processed side, MicOut, is recorded.
    if (m_recorder && m_recMode != RecMode::NoCalls) copy = CopyFrame(raw);
    m_micLevel->FrameStep(m_flowStats.Capture().FrameCount(), raw);
    bool ok = true;
    // The echo canceller needs played sound to compare with, so it is left out until playback has
    // started and both directions have delivered frames. Noise reduction runs alone until then.
    if (m_synced.load() && m_flowStats.Playback().Started() && m_aec)
    {
        const int resets = m_aec->GetResetCount();
        // When the echo canceller returns false, noise reduction and recording are left out for
        // this frame, but the frame still goes to the media core.
        ok = m_aec->ProcessCapture(raw);
        // Each set of files covers one run of the echo canceller.
        if (m_aec->GetResetCount() != resets && m_recorder) m_recorder->StartNew();
        if (ok) m_nc->ProcessFrame(raw);
    }
    else
    {
        m_nc->ProcessFrame(raw);
    }
    // For a captured frame that caused a reset, StartNew has already been called, so the frame is
    // written after the change to new files.
    if (m_recorder && ok)
    {
        if (copy) m_recorder->Write(RecOp::MicInp, copy->AsRawFrame());
        m_recorder->Write(RecOp::MicOut, raw);
    }
    return m_recCb(m_userData, frame);
}

// Works in the opposite order to OnCapture: the media core fills the frame first, and then the
// echo canceller gets the samples that are about to be played.
pj_status_t AudioStream::OnPlayback(pjmedia_frame* frame)
{
    if (!m_streamStarted.load())
    {
        m_stopSeen = 1;
        return c_stoppedStatus;
    }
    NoteWorkThread();
    Utils::SingleUsage::CheckObj usage(m_playbackUsage);
    // Playback keeps coming while capture does not: with a threshold of 175 frames the report is
    // made once the capture side's count reaches 176. A placeholder microphone delivers nothing by
    // design and is excluded.
    if (m_onMicIssue && m_micIssueThreshold > 0 && !CaptureIsPlaceholder() &&
        m_flowStats.Capture().OtherSideFrames() > m_micIssueThreshold)
    {
        m_log.Put(Tags::Warning, L"Mic stream issue; " + m_flowStats.ToString(), true);
        std::function<void()> onMicIssue;
        // Moving the function out leaves m_onMicIssue empty before the call, so the report is made
        // at most once in a stream's life.
        onMicIssue.swap(m_onMicIssue);
        onMicIssue();
    }
    KtDsp::RawFrame<short> raw = ProcessFrameProlog(frame, false);
    m_streamDiff->Step();
    const pj_status_t status = m_playCb(m_userData, frame);
    // Until the first captured frame the played sound skips both the echo canceller and the
    // recorder, so both directions enter them from about the same moment.
    if (m_flowStats.Playback().Started() && m_flowStats.Capture().FrameCount() > 0)
    {
        if (!m_synced.load())
        {
            m_streamDiff->Log().Add(Tags::Info,
                                    "Audio streams synchronyzed after {} ticks, frame diff, played-captured: = {}-{}; .",
                                    m_flowStats.Playback().ElapsedMs(), m_flowStats.Playback().FrameCount(),
                                    m_flowStats.Capture().FrameCount());
            m_synced = true;
        }
        boost::optional<RecFrame> copy;
        if (m_recorder)
        {
            // With the echo canceller in use a copy is kept and written only if the frame is
            // accepted, so SpkInp and SpkOut stay in step. In the other modes the frame is written
            // at once, before the echo canceller can change it.
            if (m_recMode == RecMode::CallAec) copy = CopyFrame(raw);
            else m_recorder->Write(RecOp::SpkInp, raw);
        }
        if (m_aec)
        {
            const int resets = m_aec->GetResetCount();
            const bool ok = m_aec->ProcessPlayback(raw);
            if (m_recorder && ok)
            {
                if (copy) m_recorder->Write(RecOp::SpkInp, copy->AsRawFrame());
                m_recorder->Write(RecOp::SpkOut, raw);
            }
            // On this side the check comes after the writes, so the played frame that caused the
            // reset is written before the change to new files.
            if (m_aec->GetResetCount() != resets && m_recorder) m_recorder->StartNew();
        }
    }
    return status;
}

// ---------------------------------------------------------------- operation tables

pj_status_t lustra_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param)
{
    AudioStream& st = AudioStream::Cast(s);
    ESS_ASSERT(param != 0);
    st.Log().Add(Tags::Info, "GetParam");
    *param = st.Param();
    // Param holds the backend's indexes; the media core knows the devices by this driver's own, so
    // both ids are replaced.
    param->rec_id = static_cast<int>(g_pDriver->GetDeviceLocalIdx(true));
    param->play_id = static_cast<int>(g_pDriver->GetDeviceLocalIdx(false));
    return PJ_SUCCESS;
}

pj_status_t lustra_stream_get_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(CapCtrl::Instance(), "GetCapability {}", static_cast<int>(cap));
    // Capabilities such as volume are left to the backend; its status is returned unchanged,
    // including for those it does not support.
    return st.Orig()->op->get_cap(st.Orig(), cap, value);
}

pj_status_t lustra_stream_set_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(CapCtrl::Instance(), "SetCapability {}", static_cast<int>(cap));
    return st.Orig()->op->set_cap(st.Orig(), cap, value);
}

pj_status_t lustra_stream_start(pjmedia_aud_stream* s) { return AudioStream::Cast(s).Start(); }
pj_status_t lustra_stream_stop(pjmedia_aud_stream* s) { return AudioStream::Cast(s).Stop(); }

// The wrapped stream goes first, so the backend no longer calls into the AudioStream when Delete
// frees it. After Delete the reference st is dangling and must not be used.
pj_status_t lustra_stream_destroy(pjmedia_aud_stream* s)
{
    AudioStream& st = AudioStream::Cast(s);
    st.Log().Add(Tags::Info, "Destroy()");
    st.DestroyOrig();
    g_pDriver->Delete(&st);
    return PJ_SUCCESS;
}

// The entries are matched by position to the fields of pjmedia_aud_stream_op, so their order must
// follow that structure.
pjmedia_aud_stream_op g_streamOp = {&lustra_stream_get_param, &lustra_stream_get_cap, &lustra_stream_set_cap,
                                    &lustra_stream_start,     &lustra_stream_stop,    &lustra_stream_destroy};

pj_status_t lustra_factory_init(pjmedia_aud_dev_factory* f)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    d.Log().Add(Tags::Info, "FactoryInit");
    d.NextLiveCicleStage(FactoryDriver::lcInited);
    return PJ_SUCCESS;
}

// Ends the factory's use by the media core but does not delete the driver, which belongs to the
// caller of CreateDriver.
pj_status_t lustra_factory_destroy(pjmedia_aud_dev_factory* f)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    d.Log().Add(Tags::Info, "FactoryDestroy");
    d.OnDestroy();
    return PJ_SUCCESS;
}

unsigned lustra_factory_get_dev_count(pjmedia_aud_dev_factory* f) { return FactoryDriver::Cast(f).GetDevCount(); }

pj_status_t lustra_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
{
    *info = FactoryDriver::Cast(f).GetDevInfo(static_cast<int>(index));
    return PJ_SUCCESS;
}

pj_status_t lustra_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
{
    return FactoryDriver::Cast(f).FillDefaultParam(*param, index);
}

pj_status_t lustra_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                         pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                         pjmedia_aud_stream** p_aud_strm)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    ESS_ASSERT(param != 0);
    // Turns a refused stream into a status code, since the media core is C code and expects one.
    // Only AudioStream::Err is converted here.
    try
    {
        AudioStream& s = d.InitStream(*param, rec_cb, play_cb, user_data);
        // The table is attached after construction; without it the media core could not call any
        // operation of the stream.
        s.op = &g_streamOp;
        *p_aud_strm = &s;
        return PJ_SUCCESS;
    }
    catch (const AudioStream::Err& e)
    {
        return e.Value().errCode;
    }
}

pj_status_t lustra_factory_refresh(pjmedia_aud_dev_factory* f)
{
    FactoryDriver::Cast(f).RefreshDriverInformation();
    return PJ_SUCCESS;
}

// Matched by position to the fields of pjmedia_aud_dev_factory_op, like the stream table above.
pjmedia_aud_dev_factory_op g_factoryOp = {&lustra_factory_init,          &lustra_factory_destroy,
                                          &lustra_factory_get_dev_count, &lustra_factory_get_dev_info,
                                          &lustra_factory_default_param, &lustra_factory_create_stream,
                                          &lustra_factory_refresh};

// ---------------------------------------------------------------- FactoryDriver

FactoryDriver::FactoryDriver(const DriverInit& init)
    : m_log(init.m_log, "ProxyDrv", KtLogV2::CtorMode::Unique), m_threadContext(init.m_threadContext),
      m_levelCtrl(init.m_levelCtrl), m_profile(init.m_profile), m_unregisterFactory(init.m_unregisterFactory),
      m_appPaths(init.m_appPaths)
{
    m_record.owner = this;
    // A second driver cannot be created until the first has released the slot.
    ESS_ASSERT(g_pDriver == 0);
    g_pDriver = this;

    {
        iCore::ThreadRunnerFuncProfile p;
        p.m_threadName = "ProxyDrvBackgroundRecThread";
        // Started for each driver, even when recording is off in the profile; streams with a
        // recorder use this thread through RecThread.
        m_recRunner = std::make_unique<iCore::ThreadRunnerFunc>(p, [this](iCore::MsgThread& t) { m_recThread = &t; });
    }

    LogDefaultDevice(m_log, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
    LogDefaultDevice(m_log, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);

    unsigned rate = 0;
    {
        PjDrvCtrlProfile::Ptr profile(m_profile);
        rate = profile->m_preferredSampleRate;
    }
    // Equal ids mean one device for both directions. Both being invalid would leave nothing to
    // open, so that is fatal.
    if (init.m_devInputId == init.m_devOutputId)
        ESS_ASSERT(init.m_devInputId != PJMEDIA_AUD_INVALID_DEV);
    try
    {
        if (init.m_devInputId == init.m_devOutputId)
        {
            m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, true, rate));
        }
        else
        {
            // Playback is added before capture, so the placeholder is never at position 0: it is
            // used only when the input id is invalid, and the output id is then valid. InitStream
            // depends on this, because it takes the backend factory from m_devices[0].
            if (init.m_devOutputId != PJMEDIA_AUD_INVALID_DEV)
                m_devices.push_back(std::make_unique<Device>(m_log, init.m_devOutputId, false, true, rate));
            if (init.m_devInputId == PJMEDIA_AUD_INVALID_DEV) m_devices.push_back(std::make_unique<Device>(m_log, rate));
            else m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, false, rate));
        }
    }
    catch (...)
    {
        // No destructor runs for a constructor that throws: free the process-wide slot.
        g_pDriver = nullptr;
        throw;
    }
}

void FactoryDriver::LogDefaultDevice(const KtLogV2::Log& log, int idx)
{
    pjmedia_aud_dev_factory* p_f = nullptr;
    unsigned local_index = 0;
    // A machine may have no default device, so this is logged as a warning and does not stop the
    // driver from being created.
    if (pjmedia_aud_dev_get_factory(idx, &p_f, &local_index) != PJ_SUCCESS)
    {
        log.Add(Tags::Warning, "Can`t found device with idx={}", idx);
        return;
    }
    ESS_ASSERT(p_f != 0);
    pjmedia_aud_dev_info info{};
    ESS_ASSERT(p_f->op->get_dev_info(p_f, local_index, &info) == PJ_SUCCESS);
    log.Add(Tags::Info, "{} {}@{}", idx, info.driver, info.name);
}

// During registration the media core calls pjmedia_lustra_audio_factory and then the init
// operation, which moves the stage to lcInited. The refresh must follow, because it looks for this
// driver's devices in the media core's global list.
void FactoryDriver::Register()
{
    const pj_status_t status = pjmedia_aud_register_factory(&pjmedia_lustra_audio_factory);
    if (status != PJ_SUCCESS) ESS_THROW_MSG(DrvErr, L"Can`t register factory.");
    // Set before the refresh, which can throw; AbortRegistration then knows that the factory has
    // to be unregistered.
    m_registered = true;
    RefreshDriverInformation();

    std::string text = "DeviceList:\n";
    for (unsigned i = 0; i < m_devices.size(); ++i)
    {
        pjmedia_aud_param param{};
        m_devices[i]->GetDefaultParam(param, i);
        text += fmt::format("\tDev[{}] {}\n", i, ParamToString(param));
    }
    m_log.Add(Tags::Info, "{}", text);
}

void FactoryDriver::AbortRegistration()
{
    // The media core must not keep a factory whose object is going away.
    if (m_registered && m_lcStage != lcDestroyed)
    {
        // Unregistering makes the media core call the destroy operation, so OnDestroy runs while
        // g_pDriver is still set, as FactoryDriver::Cast requires.
        const pj_status_t status = pjmedia_aud_unregister_factory(&pjmedia_lustra_audio_factory);
        ESS_ASSERT(status == PJ_SUCCESS);
    }
    m_aborted = true;
    g_pDriver = nullptr;
}

// Streams that were left open are deleted here, before the stage changes to lcDestroyed and the
// driver's checks begin to refuse calls.
void FactoryDriver::OnDestroy()
{
    m_streams.clear();
    NextLiveCicleStage(lcDestroyed);
}

FactoryDriver::~FactoryDriver()
{
    if (!m_aborted)
    {
        // With m_unregisterFactory set, this call leads to OnDestroy. Without it the media core
        // must already have destroyed the factory, for example by its own shutdown; the stage
        // check below halts otherwise.
        if (m_unregisterFactory)
            ESS_ASSERT(pjmedia_aud_unregister_factory(pjmedia_lustra_audio_factory) == PJ_SUCCESS);
        ESS_ASSERT(m_lcStage == lcDestroyed);
        ESS_ASSERT(g_pDriver != 0);
        g_pDriver = nullptr;
    }
    // The streams hold references to the driver and its devices, so they are cleared first.
    m_streams.clear();
    m_devices.clear();
}

AudioStream& FactoryDriver::InitStream(const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                                       pjmedia_aud_play_cb play, void* userData)
{
    ESS_ASSERT(m_lcStage != lcDestroyed);
    try
    {
        // The wrapped stream is opened on the factory of m_devices[0] for both directions, so the
        // input and output devices must belong to the same backend. A constructor that throws
        // leaves no entry in m_streams.
        m_streams.push_back(std::make_unique<AudioStream>(*this, m_log, m_threadContext, m_devices[0]->OrigFactory(),
                                                          param, rec, play, userData));
        return *m_streams.back();
    }
    catch (const AudioStream::Err& e)
    {
        m_log.Add(Tags::Error, "Can`t create stream. Reason: {} errCode: {}", e.Value().reason, e.Value().errCode);
        throw;
    }
}

void FactoryDriver::Delete(AudioStream* p)
{
    auto it = std::find_if(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
    const bool found = it != m_streams.end();
    ESS_ASSERT(found && "idx >= 0");
    m_log.Add(Tags::Info, "Delete(AudioStream*)");
    // The stream is taken out of the list before it is destroyed, so its destructor runs while
    // m_streams no longer contains it.
    std::unique_ptr<AudioStream> doomed = std::move(*it);
    m_streams.erase(it);
    doomed.reset();
}

// Searches the media core's global list by name and direction. This works because LustraDevName
// makes the shown name differ from the wrapped device's, which is in the same list. Throws DrvErr
// when nothing matches.
unsigned FactoryDriver::FindOwnGlobalIndex(bool capture) const
{
    const std::string own = GetDevInfo(static_cast<int>(GetDeviceLocalIdx(capture))).name;
    const unsigned count = pjmedia_aud_dev_count();
    for (unsigned i = 0; i < count; ++i)
    {
        // Zeroed for each device, so if the query fails the name and counts are empty and nothing
        // left from the previous device can match.
        pjmedia_aud_dev_info info{};
        pjmedia_aud_dev_get_info(static_cast<int>(i), &info);
        if (own == info.name && (capture ? info.input_count : info.output_count) != 0) return i;
    }
    ESS_THROW_MSG(DrvErr, L"Can`t find own device global index. ");
}

} // namespace

// ---------------------------------------------------------------- public

std::string LustraDevName(const std::string& driver, const std::string& name)
{
    // The strict comparison keeps one byte for the terminator. "Mic" of driver "ALSA" becomes
    // "Mic@ALSA".
    if (driver.size() + 1 + name.size() < PJMEDIA_AUD_DEV_INFO_NAME_LEN) return name + "@" + driver;
    std::string res = CutUtf8(name, PJMEDIA_AUD_DEV_INFO_NAME_LEN - 1);
    if (res.empty()) return "*";
    const unsigned char last = static_cast<unsigned char>(res.back());
    // With no room for the driver name, the last character is raised by one to tell the name from
    // the original: a name ending in 'a' then ends in 'b'. The limit 0x7E keeps the result
    // printable.
    if (last < 0x7E && last >= 0x20)
    {
        res.back() = static_cast<char>(last + 1);
        return res;
    }
    // The last character is '~', a control character or part of a multi-byte one, so it is removed
    // whole and '*' put in its place. That adds one byte after removing at least one, so the
    // length limit still holds.
    res.erase(LastCharStart(res));
    res += '*';
    return res;
}

std::string ParamToString(const pjmedia_aud_param& p)
{
    return fmt::format(
        "bps={} ch={} clockRate={} cfgEnable={} direction={} AEC={} Flags={} InRoute={} InVol={} OutRoute={} "
        "OutVol={} PLayId={} RecId={} Sample/frame={}",
        p.bits_per_sample, p.channel_count, p.clock_rate, p.cng_enabled, static_cast<int>(p.dir), p.ec_enabled,
        p.flags, static_cast<int>(p.input_route), p.input_vol, static_cast<int>(p.output_route), p.output_vol,
        p.play_id, p.rec_id, p.samples_per_frame);
}

// Returns a driver that is already registered and has its device indexes. The caller owns it and
// must keep it for as long as the media core uses the factory.
std::unique_ptr<IDriver> CreateDriver(const DriverInit& init)
{
    auto p = std::make_unique<FactoryDriver>(init);
    try
    {
        p->Register();
    }
    catch (...)
    {
        // Whatever failed after the registration, the media core must not keep a
        // factory whose object goes away here.
        p->AbortRegistration();
        throw;
    }
    return p;
}

PjAudioDevInfoList::PjAudioDevInfoList(const KtLogV2::Log& log)
{
    // The size serves as the capacity: count goes in as 64 and comes back as the number of devices
    // filled in. Devices beyond 64 are not listed, and a failed call gives an empty list.
    resize(64);
    unsigned count = static_cast<unsigned>(size());
    const bool ok = PjShared::Helpers::PjsExecApi(
        log, [&] { return pjsua_enum_aud_devs(data(), &count); }, L"pjsua_enum_aud_devs", false);
    resize(ok ? count : 0);
}

// Affects streams created afterwards; existing ones keep the echo canceller they have.
void SetAecFactoryForTest(AecFactoryFn fn) { g_aecFactoryForTest = fn; }

} // namespace PjsAudioDev

// The media core calls this when the factory is registered, and its address also identifies the
// factory when it is unregistered. The FactoryDriver must already exist. The record returned is a
// member of it, so nothing is allocated from the pool.
extern "C" pjmedia_aud_dev_factory* pjmedia_lustra_audio_factory(pj_pool_factory*)
{
    using namespace PjsAudioDev;
    ESS_ASSERT(g_pDriver != 0);
    FactoryDriver& d = *g_pDriver;
    d.Log().Add(KtLogV2::StdTags::Info, "FactoryCreate");
    // Accepts only a driver in its initial stage, so the same driver object cannot be registered
    // twice.
    d.NextLiveCicleStage(FactoryDriver::lcCreated);
    d.Record()->op = &g_factoryOp;
    return d.Record();
}
