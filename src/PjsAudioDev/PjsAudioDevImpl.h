#pragma once
// Inside of the audio-device factory "Lustra", shared by its files: the wrapped devices
// (PjsAudioDevDevices.cpp), the factory (PjsAudioDevFactory.cpp), the streams
// (PjsAudioDevStream.cpp) and their frame chains (PjsAudioDevChains.cpp). Not for users
// of the factory: they include PjsAudioDev.h.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Platform/Base/ThreadId.h"
#include "PjsAudioDev/PjsAudioDev.h"
#include "PjsAudioDev/StreamFlowStat.h"
#include "PjsAudioDev/VoiceSteps.h"
#include "PjsAudioDevProc/Recorder.h"
#include "Utils/Core/SingleUsage.h"
#include "iCore/ThreadRunnerFunc.h"

namespace PjsAudioDev {
namespace Impl {

namespace Tags = KtLogV2::StdTags;

class FactoryDriver;
class AudioStream;

// The one factory of the process while it exists.
extern FactoryDriver* g_pDriver;
// The media core's operation table of the factory's streams.
extern pjmedia_aud_stream_op g_streamOp;

class Device : boost::noncopyable
{
public:
    // A wrapped device of the system backend (origIndex: global, -1/-2 resolved).
    Device(const KtLogV2::Log& parent, int origIndex, bool capture, bool playback, unsigned clockRate);
    // The placeholder for a missing microphone.
    Device(const KtLogV2::Log& parent, unsigned clockRate);

    bool Dummy() const { return m_dummy; }
    bool Capture() const { return m_capture; }
    bool Playback() const { return m_playback; }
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

    int GetDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const;
    // Wraps other's device from now on (a wrapped device of the same direction). This
    // object stays: device threads look at its direction meanwhile.
    void TakeWrapped(Device& other)
    {
        ESS_ASSERT(!m_dummy && !other.m_dummy && other.m_capture == m_capture && other.m_playback == m_playback);
        m_pOrigFactory = other.m_pOrigFactory;
        m_origLocalIndex = other.m_origLocalIndex;
        m_pjmediaInfo.swap(other.m_pjmediaInfo);
    }

private:
    void InitPjmediaDevInfo(unsigned clockRate);

    bool m_dummy = false;
    bool m_capture;
    bool m_playback;
    KtLogV2::Log m_log;
    pjmedia_aud_dev_factory* m_pOrigFactory = nullptr;
    unsigned m_origLocalIndex = 0;
    std::unique_ptr<pjmedia_aud_dev_info> m_pjmediaInfo;
};

// The media core's factory record with its owner beside it (FactoryDriver has a
// virtual table, so the record cannot be its first byte).
struct FactoryRecord
{
    pjmedia_aud_dev_factory base;
    FactoryDriver* owner;
};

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

    DriverInformation Info() const override
    {
        ESS_ASSERT(m_info);
        ESS_ASSERT(m_lcStage != lcDestroyed);
        return *m_info;
    }
    pj_status_t MovePlayback(int devOutputId) override;

    static FactoryDriver& Cast(pjmedia_aud_dev_factory* f)
    {
        ESS_ASSERT(f != 0);
        FactoryDriver* p = reinterpret_cast<FactoryRecord*>(f)->owner;
        ESS_ASSERT(p == g_pDriver);
        return *p;
    }

    pjmedia_aud_dev_factory* Record() { return &m_record.base; }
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
    bool StreamExist(const AudioStream* p) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        ESS_ASSERT(!m_streams.empty());
        return std::any_of(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
    }
    unsigned GetDeviceLocalIdx(bool capture) const
    {
        for (unsigned i = 0; i < m_devices.size(); ++i)
            if (capture ? m_devices[i]->Capture() : m_devices[i]->Playback()) return i;
        ESS_THROW_NO_RETURN;
    }
    unsigned FindOwnGlobalIndex(bool capture) const;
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
    bool m_registered = false;
    bool m_aborted = false;
};

struct ErrData
{
    int errCode;
    std::string reason;
};

class AudioStream : public pjmedia_aud_stream, boost::noncopyable
{
public:
    using Err = ESS::BaseExceptionT<ErrData>;

    AudioStream(FactoryDriver& driver, const KtLogV2::Log& log, const Utils::ThreadContext& ctx,
                pjmedia_aud_dev_factory& orig, const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                pjmedia_aud_play_cb play, void* userData);
    ~AudioStream();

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
    // The wrapped stream's playback moves to the wrapped factory's device origLocalIdx.
    pj_status_t MovePlayback(unsigned origLocalIdx);
    // Destroys the wrapped stream once; the destructor then leaves it alone.
    void DestroyOrig();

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
        return KtDsp::RawFrame<short>(static_cast<short*>(frame->buf), static_cast<unsigned>(frame->size / 2));
    }
    void NoteWorkThread();
    pj_status_t OnCapture(pjmedia_frame* frame);
    pj_status_t OnPlayback(pjmedia_frame* frame);
    void FollowPairing(std::uint64_t playedAt);
    KtDsp::RawFrame<short> ProcessFrameProlog(pjmedia_frame* frame, bool capture);
    void CorrectGain(int delta, int floor);
    void WaitWorkThread(int timeoutMs);
    bool CaptureIsPlaceholder() const { return m_driver.GetDev(m_driver.GetDeviceLocalIdx(true)).Dummy(); }

    FactoryDriver& m_driver;
    Utils::ThreadContext m_threadContext;
    KtLogV2::Log m_log;
    pjmedia_aud_stream* m_pOrigStream = nullptr;
    std::unique_ptr<pjmedia_aud_param> m_param;
    std::function<void()> m_onMicIssue;
    std::atomic<bool> m_agcActive{false};  // both callbacks read and write it
    pjmedia_aud_rec_cb m_recCb;
    pjmedia_aud_play_cb m_playCb;
    void* m_userData;
    std::unique_ptr<IAec> m_aec;
    std::unique_ptr<NoiseCancellation> m_nc;
    Utils::SingleUsage m_captureUsage;
    Utils::SingleUsage m_playbackUsage;
    std::atomic<int> m_streamStarted{0};
    std::mutex m_workThreadMutex;
    std::atomic<int> m_workThreadKnown{0};
    boost::optional<Platform::ThreadId> m_workThread;
    std::atomic<int> m_stopSeen{0};
    StreamFlowStats m_flowStats;
    std::unique_ptr<StreamDiffLogger> m_streamDiff;
    std::atomic<bool> m_synced{false};
    // The device's stream position (timestamp) of the last captured frame, and the
    // played-minus-captured positions the canceller's pairing was made on: a device
    // that adds or skips audio on either side (a queue grown or trimmed, a capture
    // filled with silence) moves the echo by the change, and the canceller is told.
    std::atomic<std::uint64_t> m_capturedAt{0};
    std::atomic<bool> m_capturedSeen{false};
    std::int64_t m_pairing = 0;   // playback callback only
    bool m_pairingKnown = false;  // playback callback only; cleared by Start
    int m_micIssueThreshold = 0;
    std::unique_ptr<ProfileMicLevelView> m_micProfile; // outlives m_micLevel
    std::unique_ptr<MicLevel> m_micLevel;
    RecMode m_recMode = RecMode::NoCalls;
    std::unique_ptr<RecorderHost> m_recorder;  // only with "AecSaveToWave"
};

} // namespace Impl
} // namespace PjsAudioDev
