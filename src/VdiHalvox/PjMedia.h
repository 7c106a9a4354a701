#pragma once
// The engine's media core: the one object that owns the media core's process-wide
// state (runtime start, log redirection, caching pool, endpoint with its codecs). At most
// one exists; the device switch destroys it completely and builds a new one.
//
// Engine thread only (it is a message object bound to the thread that builds it), except
// PjLogWriter, which the media core calls from any of its threads.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "HalvoxControl/HvcClient.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjMediaCore/pjlib.h"
#include "PjMediaCore/pjmedia_endpt.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjShared/EndptPool.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "Utils/Core/IBasicInterface.h"
#include "VdiHalvox/PjSndPort.h"
#include "VdiHalvox/Streams.h"
#include "iCore/MsgObject.h"

namespace VdiHalvox {

class MicLevelTracker;

// pj_caching_pool with the default policy and no capacity limit.
class PjCachingPool : boost::noncopyable
{
public:
    PjCachingPool();
    ~PjCachingPool();
    pj_pool_factory* Factory() { return &m_pool.factory; }

private:
    pj_caching_pool m_pool{};
};

// The endpoint (its own I/O queue, one worker thread). Fatal "status == PJ_SUCCESS",
// "m_pEndpt" when it cannot be made or destroyed.
class PjMediaEndpt : boost::noncopyable
{
public:
    explicit PjMediaEndpt(PjCachingPool& pool);
    ~PjMediaEndpt();
    pjmedia_endpt* Get() const { return m_pEndpt; }

private:
    pjmedia_endpt* m_pEndpt = nullptr;
};

// The "defaultPool" and the registration of every audio codec (the Opus adapter's
// factory too, through its hook, when installed). Fatal "status == PJ_SUCCESS".
class PjCodecs : boost::noncopyable
{
public:
    explicit PjCodecs(PjMediaEndpt& endpt);

private:
    PjShared::EndptPool m_pool;
};

class PjMedia : public iCore::MsgObject
{
public:
    // Fatal "!g_pMedia" while another instance lives.
    PjMedia(const KtLogV2::Log& parent, HalvoxControl::IHvcClient& client, Pjsua::IAudioLevelCtrl& levelCtrl);
    ~PjMedia() override;

    // Fatal "g_pMedia" when none lives.
    static PjMedia& Instance();
    static bool Exists();

    // The media core's log function: the trimmed text goes to "PJSIP" at Info; of the
    // messages beginning "Master/sound Underflow" only the first is written.
    static void PjLogWriter(int level, const char* text, int length);

    // The microphone factor of the raw key "HalvoxDefaultMicLevel": absent gives 1.0; a
    // text that is no number gives 1.0 with a Warning on log; values are kept within
    // 0.0 .. 2.0 (Warning when clamped).
    static float DefaultMicLevelFromConfig(const boost::optional<std::string>& raw, const KtLogV2::Log& log);

    // ---- devices (called once, by the device switch)
    // Opens the devices (pjmedia names; empty: the default device) through a new proxy
    // driver made from the program's configuration; with "AudioStreamFlowLoggingPeriodMs"
    // above 0, every RTP stream's statistics line is written once per that period. A microphone without a speaker
    // gives no driver ("Only mic mode not supported!"); a driver the factory refuses
    // is logged at Error and leaves none: later starts then report "No driver!".
    // Fatal "!m_proxyDrv" when called twice.
    void SetSndDevice(const std::wstring& micPjName, const std::wstring& spkPjName);
    // The same on a given configuration (tests).
    void SetSndDevice(const std::wstring& micPjName, const std::wstring& spkPjName, const AppUtils::AppConfig& cfg,
                      const boost::optional<AppUtils::AppPaths>& paths);
    // The playback moves to another speaker (a media-core name) and everything else goes
    // on: streams and their jitter buffers, bridge, sound port, players. False, logged at
    // Warning, where the driver cannot (none, no such speaker, a backend that cannot move
    // a running stream): the caller then builds the media anew.
    bool MoveSpeaker(const std::wstring& spkPjName);
    // The names the devices were opened with (SetSndDevice, MoveSpeaker).
    const std::wstring& MicPjName() const { return m_micPjName; }
    const std::wstring& SpkPjName() const { return m_spkPjName; }
    bool HasDriver() const { return m_proxyDrv != nullptr; }
    bool HasBridge() const { return m_bridge != nullptr; }
    // Null until SetSndDevice made one / while no stream runs.
    IProxyDriver* Driver() const { return m_proxyDrv.get(); }
    IAudioBridge* Bridge() const { return m_bridge.get(); }

    // ---- streams (one name space; the list keeps insertion order)
    using StreamFactory = boost::function<IStream*(const StreamBasicParams&)>;
    // Builds the bridge with the first stream (a failure is reported like a stream
    // that could not be built and retried at the next start), then the stream. A
    // stream the factory cannot build is logged "Stream '<name>' create error: ..." and
    // not kept. Throws ESS::Exception "stream already exists" for a name in use.
    void AddStream(const std::string& name, const StreamFactory& factory,
                   const boost::optional<HalvoxControl::StreamStartData>& startData);
    // Throws ESS::Exception "stream doesn't exist" for an unknown name unless
    // ignoreMissing. The bridge goes 3000 ms after a removal that left no stream.
    void RemoveStream(const std::string& name, bool ignoreMissing);
    // port: the media port to try first (0: the rotation's choice).
    void StartStream(const HalvoxControl::StreamStartData& data, int port = 0);
    // Throws ESS::Exception "digits is empty", "stream doesn't exist", or the special
    // stream's refusal; a send the media core refuses is a Warning only.
    void SendDtmf(const HalvoxControl::DtmfData& data);
    // The start data of every stream started by a request, in list order.
    std::vector<HalvoxControl::StreamStartData> StartedStreams() const;
    // The media port of the RTP stream of that name; 0 for another or none.
    int StreamPort(const std::string& name) const;
    size_t StreamCount() const { return m_streams.size(); }
    IStream* FindStream(const std::string& name) const;

    // ---- local sounds and DTMF detection (special streams)
    // A player of the request's digits named by the request; it is removed when it has
    // played and "DtmfPlayCompleted" (or "DtmfOffsPlayCompleted") goes to the softphone.
    // Digits outside the alphabet, or more than c_dtmfPlayerMaxDigits of them, build no
    // player (logged like any stream that could not be built, before any other work).
    // Throws "stream already exists" for a name in use.
    void CreateDtmfPlayer(const HalvoxControl::DtmfPlayer& req);
    // 220 ms a digit: over 15 minutes of tones, far beyond any dialling string.
    static constexpr size_t c_dtmfPlayerMaxDigits = 4096;
    // "Silence" on or off; off while it does not run removes nothing.
    void EnableSilencePlayer(bool on);
    // Plays the MP3 file as "TestSpkPlayer" (a running one is replaced) until its end or
    // for c_testSpkLimitMs; a file the decoder refuses is deleted ("Play file error.").
    void StartTestSpkPlayer(const boost::filesystem::path& path);
    // On: a detector named by the request that reports "DtmfDetected" events; off:
    // removes it (throws "stream doesn't exist" for an unknown name).
    void SetDtmfDetector(const HalvoxControl::DtmfDetector& req);
    static constexpr int c_testSpkLimitMs = 5000;

    // ---- global state
    // Keeps both flags; the bridge (when there is one) takes the mute at once.
    void ApplyState(const HalvoxControl::GlobalState& state);
    void ApplyMute();
    bool Muted() const { return m_muted; }
    bool MicTracking() const { return m_micTracking; }

    // ---- microphone tracking and gain control
    // On: a tracker that sends the driver's microphone level to the softphone, one level
    // in five ("Can`t ctrl MicTracking. Driver not ready!" without a driver, "Can`t
    // enable MicTracking. Already enabled." with one running). Off: the tracker goes.
    void EnableMicTracking(bool enable);
    bool TrackerActive() const { return m_tracker != nullptr; }
    // The driver profile's gain-control switch ("Can`t ctrl SetAgcEnable. Driver not
    // ready!" without a driver).
    void SetAgcEnable(bool enable);

    static constexpr int c_bridgeReleaseDelayMs = 3000;

    float DefaultMicLevel() const { return m_defaultMicLevel; }
    int UnderflowCount() const { return m_underflowCount.load(); }
    pjmedia_endpt* Endpoint() const { return m_endpt.Get(); }
    const KtLogV2::Log& Log() const { return m_log; }
    const KtLogV2::Log& PjLog() const { return m_pjLog; }

private:
    // Runtime start and the instance pointer, undone in reverse.
    class BaseInit : boost::noncopyable
    {
    public:
        explicit BaseInit(PjMedia* self);
        ~BaseInit();
    };

    KtLogV2::Log m_log;
    KtLogV2::Log m_pjLog;
    HalvoxControl::IHvcClient& m_client;
    Pjsua::IAudioLevelCtrl& m_levelCtrl;
    std::unique_ptr<PjOpus::IOpusCodec> m_opusCodec;  // outlives the endpoint; null in legacy mode
    BaseInit m_baseInit;
    PjCachingPool m_cachingPool;
    PjMediaEndpt m_endpt;
    PjCodecs m_codecs;
    std::atomic<int> m_underflowCount{0};
    float m_defaultMicLevel = 1.0f;
    bool m_muted = false;
    bool m_micTracking = false;
    std::wstring m_micPjName;
    std::wstring m_spkPjName;

    struct StreamItem
    {
        std::unique_ptr<IStream> stream;
        boost::optional<HalvoxControl::StreamStartData> startData;
    };
    void CheckBridgeRelease();
    // Every RTP stream's statistics line (Info), each period of the audio statistics.
    void WriteStreamStats();
    // Removes the local stream of that name only when it is the one made with token.
    void RemoveLocalStream(const std::string& name, uint64_t token);
    void PostRemoveLocalStream(const std::string& name, uint64_t token);
    std::vector<StreamItem>::iterator Find(const std::string& name);

    // Destroyed in reverse: streams, then the bridge they joined, then the driver.
    std::unique_ptr<IProxyDriver> m_proxyDrv;
    std::unique_ptr<IAudioBridge> m_bridge;
    std::vector<StreamItem> m_streams;
    // Before the driver whose profile it uses.
    std::unique_ptr<MicLevelTracker> m_tracker;
};

} // namespace VdiHalvox
