/*
 * Runs the pj media library for the engine and keeps the table of streams that share one audio
 * bridge. Construction brings up the library, the endpoint and the codecs; SetSndDevice must then
 * open the driver before any stream can start. AddStream makes the bridge for the first stream and
 * builds each stream through a factory, while RemoveStream arms a delayed check that drops the
 * bridge once the table is empty. Mute state and microphone level are kept in the object, so a new
 * bridge gets them too. The library's log callback finds its object through a global pointer,
 * which allows one PjMedia at a time.
 */
#include "VdiHalvox/PjMedia.h"

#include <algorithm>
#include <cstring>

#include "AppUtils/Core/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "LustraAppSetup/AppSetup.h"
#include "PjMediaCore/pjmedia_codec.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/LexicalCastV2.h"
#include "PjShared/PjSdp.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/ConsoleTrace.h"
#include "VdiHalvox/MicLevelTracker.h"
#include "iCore/MsgThread.h"

namespace VdiHalvox {

namespace {

namespace Tags = KtLogV2::StdTags;

// Set and cleared by BaseInit. The library's log callback carries no user pointer, so this is its
// way to the object.
PjMedia* g_pMedia = nullptr;

// A request that breaks a rule of the stream list.
class StreamListError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

const char c_underflowPrefix[] = "Master/sound Underflow";

// The Opus codec adapter's installation: it sets the codec hooks before the codecs are
// registered and returns the factory, which must outlive the endpoint's use of the codec.
// The codec reads no settings itself: its test facility's raw key is handed in.
std::unique_ptr<PjOpus::IOpusCodec> InstallOpusCodec(const KtLogV2::Log& log)
{
    std::map<std::string, std::string> options;
    if (AppUtils::AppConfigInstanceInitialized())
        if (auto raw = AppUtils::AppConfigInstance().RawValue("OpusDecodeCorruptFrameNum"))
            options["OpusDecodeCorruptFrameNum"] = *raw;
    return PjOpus::CreateOpusCodec({log, &iCore::CurrentMsgThread(), options});
}

// length is obeyed rather than a terminating zero; null text or a length below 1 gives an empty
// string. For " ab\r\n" with length 5, b is 1 and e is 2, so two characters from index 1 remain:
// "ab".
std::string Trim(const char* text, int length)
{
    std::string s(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0);
    const char* blanks = " \n\r\t";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

} // namespace

// With a capacity of 0 the factory keeps no released pools for reuse; their memory is freed at
// once.
PjCachingPool::PjCachingPool() { pj_caching_pool_init(&m_pool, &pj_pool_factory_default_policy, 0); }
PjCachingPool::~PjCachingPool() { pj_caching_pool_destroy(&m_pool); }

PjMediaEndpt::PjMediaEndpt(PjCachingPool& pool)
{
    // Given no I/O queue, the endpoint creates its own and polls it with one worker thread.
    const pj_status_t status = pjmedia_endpt_create(pool.Factory(), nullptr, 1, &m_pEndpt);
    ESS_ASSERT(status == PJ_SUCCESS);
    ESS_ASSERT(m_pEndpt);
}

PjMediaEndpt::~PjMediaEndpt()
{
    const pj_status_t status = pjmedia_endpt_destroy(m_pEndpt);
    ESS_ASSERT(status == PJ_SUCCESS);
}

// Registers the codecs with their default settings. The Opus hooks must be in place by now, which
// is why the constructor installs that codec first.
PjCodecs::PjCodecs(PjMediaEndpt& endpt) : m_pool(endpt.Get(), "defaultPool", 4096, 1024)
{
    const pj_status_t status = pjmedia_codec_register_audio_codecs(endpt.Get(), nullptr);
    ESS_ASSERT(status == PJ_SUCCESS);
}

PjMedia::BaseInit::BaseInit(PjMedia* self)
{
    ESS_ASSERT(!g_pMedia);
    // The order matters: pj_init can already write log lines, so the pointer must be set before
    // the hook, and the hook before the library starts.
    g_pMedia = self;
    pj_log_set_log_func(&PjMedia::PjLogWriter);
    pj_status_t status = pj_init();
    if (status != PJ_SUCCESS) ESS::FailAssertion(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE);
    pj_log_set_level(5);
    // Lines carry just the sender; the library adds no time and no line end of its own.
    pj_log_set_decor(PJ_LOG_HAS_SENDER);
    status = pjlib_util_init();
    if (status != PJ_SUCCESS) ESS::FailAssertion(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE);
}

PjMedia::BaseInit::~BaseInit()
{
    // Shut down while the pointer and the hook are still in place, so that whatever the library
    // logs on its way out still finds its object.
    pj_shutdown();
    ESS_ASSERT(g_pMedia);
    g_pMedia = nullptr;
    pj_log_set_log_func(nullptr);
}

// The initializers follow the dependencies: the logs serve the log callback, the library must run
// before the endpoint is created, and the codecs need the endpoint.
PjMedia::PjMedia(const KtLogV2::Log& parent, HalvoxControl::IHvcClient& client, Pjsua::IAudioLevelCtrl& levelCtrl)
    : iCore::MsgObject(iCore::CurrentMsgThread()), m_log(parent, "PjMedia"), m_pjLog(parent, "PJSIP"),
      m_client(client), m_levelCtrl(levelCtrl), m_opusCodec(InstallOpusCodec(m_log)), m_baseInit(this),
      m_endpt(m_cachingPool), m_codecs(m_endpt)
{
    boost::optional<std::string> raw;
    if (AppUtils::AppConfigInstanceInitialized())
        raw = AppUtils::AppConfigInstance().RawValue("HalvoxDefaultMicLevel");
    m_defaultMicLevel = DefaultMicLevelFromConfig(raw, m_log);
}

PjMedia::~PjMedia() = default;

// Fatal when no object exists; callers that cannot be sure ask Exists() first.
PjMedia& PjMedia::Instance()
{
    ESS_ASSERT(g_pMedia);
    return *g_pMedia;
}

bool PjMedia::Exists() { return g_pMedia != nullptr; }

void PjMedia::PjLogWriter(int /*level*/, const char* text, int length)
{
    PjMedia& self = Instance();
    const std::string msg = Trim(text, length);
    // A message shorter than the prefix simply does not match. The size is reduced by one to leave
    // out the literal's terminating zero.
    if (msg.compare(0, sizeof(c_underflowPrefix) - 1, c_underflowPrefix) == 0)
    {
        // Repeats come with every frame while the device underflows: count, write once.
        if (self.m_underflowCount.fetch_add(1) != 0) return;
    }
    self.m_pjLog.Put(Tags::Info, Utils::LocaleStringToUnicode(msg), true);
}

// Absent gives 1.0, "0.5" gives 0.5, "3" is cut to 2.0, "-1" is raised to 0.0 and "abc" gives 1.0;
// the last three also log a warning.
float PjMedia::DefaultMicLevelFromConfig(const boost::optional<std::string>& raw, const KtLogV2::Log& log)
{
    if (!raw) return 1.0f;
    float level = 1.0f;
    try
    {
        level = Utils::LexicalCast<float>(*raw);
    }
    catch (const ::BadLexicalCast&)
    {
        log.Add(Tags::Warning, "HalvoxDefaultMicLevel '{}' is not a number; 1.0 is used", *raw);
        return 1.0f;
    }
    // Written as a negated range test because every comparison with NaN is false: NaN lands here
    // instead of passing as valid.
    if (!(level >= 0.0f && level <= 2.0f))
    {
        const float clamped = level > 2.0f ? 2.0f : 0.0f;  // NaN counts as below
        log.Add(Tags::Warning, "HalvoxDefaultMicLevel {} is out of 0.0..2.0; {} is used", level, clamped);
        return clamped;
    }
    return level;
}

// Takes the settings from the application's instances. The configuration must be initialized by
// then; the paths are optional and stay unset without an application setup.
void PjMedia::SetSndDevice(const std::wstring& micPjName, const std::wstring& spkPjName)
{
    boost::optional<AppUtils::AppPaths> paths;
    if (LustraAppSetup::AppSetupInstanceInitialized()) paths = LustraAppSetup::AppSetupInstance().AppPaths();
    SetSndDevice(micPjName, spkPjName, AppUtils::AppConfigInstance(), paths);
}

// An object that has a driver cannot take another: new devices need a new PjMedia, or MoveSpeaker
// for the speaker alone. The names are stored before the driver is opened, so they are kept even
// when opening fails.
void PjMedia::SetSndDevice(const std::wstring& micPjName, const std::wstring& spkPjName,
                           const AppUtils::AppConfig& cfg, const boost::optional<AppUtils::AppPaths>& paths)
{
    ESS_ASSERT(!m_proxyDrv);
    m_log.Add(Tags::Info, L"SetSndDevice: mic-{} spk-{}", micPjName, spkPjName);
    m_micPjName = micPjName;
    m_spkPjName = spkPjName;
    // The streams' counters are read and written here, on the engine thread, at the
    // period of the device streams' own statistics.
    const int statsPeriodMs = cfg.m_audioStreamFlowLoggingPeriodMs.Value();
    if (statsPeriodMs > 0) RunDelayed([this] { WriteStreamStats(); }, statsPeriodMs, true);
    // A speaker without a microphone is accepted, but not the reverse; the object then stays
    // without a driver.
    if (!micPjName.empty() && spkPjName.empty())
    {
        m_log.Add(Tags::Error, "Only mic mode not supported!");
        return;
    }
    try
    {
        m_proxyDrv = CreateProxyDriver(m_log, cfg, paths, iCore::CurrentMsgThread().CreateContext(), m_levelCtrl,
                                       micPjName, spkPjName);
    }
    catch (const std::exception& e)
    {
        // Devices gone or refused: the engine stays up without a driver; every start
        // then says "No driver!" until the next device switch.
        m_log.Add(Tags::Error, "Can't open the audio devices: {}", e.what());
        return;
    }
    if (!m_proxyDrv->HasMic()) ConsoleTrace("mic is disabled!");
}

// Moves the playback of the running driver, so the bridge and the streams stay as they are. On
// false the stored speaker name is unchanged.
bool PjMedia::MoveSpeaker(const std::wstring& spkPjName)
{
    if (!m_proxyDrv) return false;
    const pj_status_t status = m_proxyDrv->MoveSpeaker(spkPjName);
    if (status != PJ_SUCCESS)
    {
        m_log.Add(Tags::Warning, L"MoveSpeaker to '{}' failed: {}", spkPjName,
                  PjShared::Helpers::ResolveErrorDesc(status));
        return false;
    }
    m_log.Add(Tags::Info, L"MoveSpeaker to '{}'", spkPjName);
    m_spkPjName = spkPjName;
    return true;
}

// The iterator serves RemoveStream's erase and is invalid after any change of the table.
std::vector<PjMedia::StreamItem>::iterator PjMedia::Find(const std::string& name)
{
    return std::find_if(m_streams.begin(), m_streams.end(),
                        [&](const StreamItem& i) { return i.stream->Name() == name; });
}

IStream* PjMedia::FindStream(const std::string& name) const
{
    for (const StreamItem& i : m_streams)
        if (i.stream->Name() == name) return i.stream.get();
    return nullptr;
}

// A missing driver, a refused sound port and a throwing factory are logged and swallowed, so a
// normal return does not prove that the stream exists. Only a name in use is thrown to the caller.
// startData is given for call streams and left empty for local sounds, which keeps those out of
// StartedStreams.
void PjMedia::AddStream(const std::string& name, const StreamFactory& factory,
                        const boost::optional<HalvoxControl::StreamStartData>& startData)
{
    if (!m_proxyDrv)
    {
        m_log.Add(Tags::Error, "Can't run stream {}. No driver!", name);
        return;
    }
    if (!m_bridge)
    {
        // A device that is busy or gone refuses the sound port: that start fails like
        // a stream that could not be built, and the next start tries again.
        try
        {
            const PjsAudioDev::DriverInformation info = m_proxyDrv->Info();
            m_bridge = CreateAudioBridge(m_endpt.Get(), info.m_playbackDevIndex, info.m_captureDevIndex);
        }
        catch (const std::exception& e)
        {
            m_log.Add(Tags::Error, "Stream '{}' create error: {}", name, e.what());
            return;
        }
        // A mute requested before the bridge existed could not be applied then; it takes effect
        // here.
        ApplyMute();
    }
    // Checked before the factory runs and outside the try blocks, so the running stream is
    // untouched and the error reaches the caller.
    if (Find(name) != m_streams.end()) ESS_THROW_MSG(StreamListError, L"stream already exists");

    StreamBasicParams params{m_log, &m_endpt, m_bridge->GetSafeRef(), name};
    try
    {
        // The raw pointer gets an owner at once, so the stream is destroyed if adding it to the
        // table throws.
        std::unique_ptr<IStream> stream(factory(params));
        m_streams.push_back(StreamItem{std::move(stream), startData});
    }
    catch (const std::exception& e)
    {
        m_log.Add(Tags::Error, "Stream '{}' create error: {}", name, e.what());
        return;
    }
    m_log.Add(Tags::Info, "AddStream '{}'", name);
}

// Erasing destroys the stream, so pointers from FindStream are invalid afterwards. A missing name
// throws unless ignoreMissing is set.
void PjMedia::RemoveStream(const std::string& name, bool ignoreMissing)
{
    m_log.Add(Tags::Info, "RemoveStream '{}'", name);
    const auto i = Find(name);
    if (i == m_streams.end())
    {
        if (ignoreMissing) return;
        ESS_THROW_MSG(StreamListError, L"stream doesn't exist");
    }
    m_streams.erase(i);
    // Each removal checks on its own; a stream started meanwhile keeps the bridge.
    RunDelayed([this] { CheckBridgeRelease(); }, c_bridgeReleaseDelayMs);
}

void PjMedia::WriteStreamStats()
{
    for (const StreamItem& i : m_streams)
        if (const auto* rtp = dynamic_cast<const Stream*>(i.stream.get())) m_log.Add(Tags::Info, "{}", rtp->StatsText());
}

void PjMedia::CheckBridgeRelease()
{
    // If the last stream goes and another starts within the delay, the table is not empty and the
    // bridge stays; the removal of that other stream arms the next check. After two quick removals
    // the second check finds no bridge and returns.
    if (!m_streams.empty() || !m_bridge) return;
    m_log.Add(Tags::Info, "going to kill bridge");
    m_bridge.reset();
}

// The SDP is read inside the factory, so an exception from it is logged by AddStream as a failed
// start. data is also stored with the stream, so that the same call can be started again on other
// devices.
void PjMedia::StartStream(const HalvoxControl::StreamStartData& data, int port)
{
    AddStream(
        data.m_name,
        [this, data, port](const StreamBasicParams& params) -> IStream* {
            const PjStreamInfo info(m_endpt.Get(), data.m_localSdp, data.m_remoteSdp);
            m_log.Add(Tags::Info, "StreamStarted '{}' stream-info from SDP: {}", data.m_name,
                      PjShared::StreamInfoText(info.Info()));
            // params is const, so the port goes into a copy; StreamPort reads it back later.
            StreamBasicParams withPort = params;
            withPort.port = port;
            return new Stream(withPort, info);
        },
        data);
}

// Empty digits or an unknown stream throw, while a refusal by the library is only a warning.
void PjMedia::SendDtmf(const HalvoxControl::DtmfData& data)
{
    if (data.m_digits.empty()) ESS_THROW_MSG(StreamListError, L"digits is empty");
    const auto i = Find(data.m_streamName);
    if (i == m_streams.end()) ESS_THROW_MSG(StreamListError, L"stream doesn't exist");
    PjMediaStream& stream = i->stream->GetStream();
    // pj_str_t owns no memory, so the pool must live until the dial call returns.
    PjShared::PjstrPool pool;
    const pj_str_t digits = pool.Make(data.m_digits);
    const pj_status_t status = pjmedia_stream_dial_dtmf(stream.Get(), &digits);
    if (status != PJ_SUCCESS)
        m_log.Put(Tags::Warning, L"failed to send DTMF: " + PjShared::Helpers::ResolveErrorDesc(status), true);
}

// 0 means either no such stream or one that is not a call stream.
int PjMedia::StreamPort(const std::string& name) const
{
    const auto* rtp = dynamic_cast<const Stream*>(FindStream(name));
    return rtp ? rtp->Port() : 0;
}

// Returns copies in the order of starting, so the list can outlive this object when a device
// switch replaces it.
std::vector<HalvoxControl::StreamStartData> PjMedia::StartedStreams() const
{
    std::vector<HalvoxControl::StreamStartData> out;
    for (const StreamItem& i : m_streams)
        if (i.startData) out.push_back(*i.startData);
    return out;
}

void PjMedia::ApplyMute()
{
    if (!m_bridge)
    {
        m_log.Add(Tags::Warning, "Skipped ApplyState mute/unmute");
        return;
    }
    // Muting sets the level to 0 and unmuting returns to the configured one: with a default of 0.5
    // the level goes 0.5, 0.0, 0.5.
    m_bridge->SetMicLevel(m_muted ? 0.0f : m_defaultMicLevel);
}

void PjMedia::ApplyState(const HalvoxControl::GlobalState& state)
{
    // Stored before anything is applied, because enabling the tracking may start the silence
    // player, whose AddStream may create the bridge and apply the mute from these members.
    m_muted = state.m_muted;
    m_micTracking = state.m_micTrackiinkEnabled;
    ApplyMute();
    EnableMicTracking(state.m_micTrackiinkEnabled);
}

void PjMedia::EnableMicTracking(bool enable)
{
    m_log.Add(Tags::Info, "Try EnableMicTracking {}", enable);
    if (!enable)
    {
        // The tracker's destructor stops the silence player, so this calls back into RemoveStream;
        // the stream table and the driver must still exist.
        m_tracker.reset();
        return;
    }
    if (!m_proxyDrv)
    {
        m_log.Add(Tags::Warning, "Can`t ctrl MicTracking. Driver not ready!");
        return;
    }
    // The running tracker is kept. Building a second one first would start a second "Silence"
    // stream, and AddStream would throw.
    if (m_tracker)
    {
        m_log.Add(Tags::Warning, "Can`t enable MicTracking. Already enabled.");
        return;
    }
    m_tracker = std::make_unique<MicLevelTracker>(
        *m_proxyDrv, [this](int level) { m_client.SendMicTracking(level); },
        // The silence source keeps the device running while no call does.
        [this](bool on) { EnableSilencePlayer(on); });
}

// The flag lives in the driver's profile and is not remembered here: without a driver the request
// is dropped, unlike a mute, which waits for the bridge.
void PjMedia::SetAgcEnable(bool enable)
{
    if (!m_proxyDrv)
    {
        m_log.Add(Tags::Warning, "Can`t ctrl SetAgcEnable. Driver not ready!");
        return;
    }
    m_log.Add(Tags::Info, "SetAgcEnable {}", enable);
    m_proxyDrv->Profile()->m_agcEnabled = enable;
}

} // namespace VdiHalvox
