#include "VdiHalvox/Halvox.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <optional>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QDataStream>
#include <QFile>

#include "AppUtils/Core/AppBuildInfo.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "PjMediaCore/pjsua.h"
#include "PjShared/PjHelpers.h"
#include "Platform/Base/StackTrace.h"
#include "Utils/Core/ExceptionInfo.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/AppSetup.h"
#include "Platform/Linux/Handles.h"
#include "Platform/OsVersion.h"
#include "Platform/SystemReport.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/SimpleJson.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/ConsoleTrace.h"
#include "VdiHalvox/CrashTestHook.h"
#include "VdiHalvox/DeviceControl.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace VdiHalvox {

namespace {

namespace Tags = KtLogV2::StdTags;

constexpr int c_defaultExitDelayMs = 5000;

// The engine's level control for the audio driver: the driver calls it on the device
// thread; every call that changes something is posted to the engine thread.
class AudioControl : public Pjsua::IAudioLevelCtrl, public iCore::MsgObject
{
public:
    AudioControl(const KtLogV2::Log& parent, boost::function<int()> getLevel, boost::function<void(int)> setLevel)
        : iCore::MsgObject(iCore::CurrentMsgThread()),
          m_agc(m_log, getLevel, setLevel),
          m_getLevel(std::move(getLevel)),
          m_setLevel(std::move(setLevel)),
          m_log(parent, "AudioControl")
    {
    }

    int QueryLevelScale() override { return 75; }
    void SetReserved1(int) override {}
    void SetReserved2(int) override {}
    void SetReserved3(int) override {}

    int GetMicLevel() override
    {
        ESS_ASSERT(getMsgThread().InCurrentThreadContext());
        return m_getLevel();
    }

    void SetMicLevel(int percent) override
    {
        Post([this, percent] { m_setLevel(percent); });
    }

    void CorrectMicGain(int delta, int minLevel) override
    {
        Post([this, delta, minLevel] { m_agc.CorrectMicGain(delta, minLevel); });
    }

private:
    // The device thread may still call while the engine thread's loop has ended: such a
    // call is dropped.
    void Post(const boost::function<void()>& fn)
    {
        try
        {
            PutMsgToThread(iCore::MakeFunctorMsg(this, fn), true);
        }
        catch (const ESS::Exception&)
        {
        }
    }

    PlatformMedia::AgcLevelCtrl m_agc;
    boost::function<int()> m_getLevel;
    boost::function<void(int)> m_setLevel;
    KtLogV2::Log m_log;
};

std::wstring CpuArchText(int code)
{
    switch (code) {
    case 1: return L"AMD64";
    case 2: return L"ARM";
    case 3: return L"ARM64";
    case 4: return L"IA64";
    case 5: return L"i386";
    }
    return L"Unknown(" + std::to_wstring(code) + L")";
}

// The OS description does not change while the process runs.
const std::wstring& OsText()
{
    static const std::wstring text = [] {
        const Platform::OsVersionReader::Ver v = Platform::GetOsVersion();
        return fmt::format(L"Name: {}\nNameFull: {}\nVersion: {}.{}", v.shortName, v.name,
                           Platform::OsVersionReader::VersionText(v), v.build);
    }();
    return text;
}

} // namespace

Halvox::Halvox(const HalvoxControl::TranspSettings& settings, std::int64_t ppid, bool standalone)
    : iCore::MsgObject(iCore::MsgObject::OwnedByThread),
      m_log(KtLogV2::RootLog(), "Halvox"),
      m_standalone(standalone),
      m_context(iCore::CurrentMsgThread().CreateContext()),
      m_settings(settings)
{
    m_volTimer.InitOwner(this);
    m_volTimer.BindEvent(this, &Halvox::OnVolTimer);
    m_switchTimer.InitOwner(this);
    m_switchTimer.BindEvent(this, &Halvox::OnSwitchTimer);
    m_crashTest = std::make_unique<CrashTestHook>(getMsgThread());

    UtilsHL::iCoreWaitLoop::Settings loop;
    loop.log = [](const std::string& text) { ConsoleTrace(text); };
    loop.breakThread = true;
    m_waitLoop = std::make_unique<UtilsHL::iCoreWaitLoop>(loop);

    // A parent that cannot be opened is simply not watched: the link still ends us.
    Linux::OpenProcessResult parent = Linux::OpenProcessWaitable(pid_t(std::uint32_t(ppid)));
    if (parent.waitable) {
        std::vector<UtilsHL::WaitItem> items(1);
        items[0].type = UtilsHL::WaitEventType(UtilsHL::WaitEventType::Parent);
        items[0].m_wait = std::move(parent.waitable);
        m_waitLoop->Wait(items);
    }

    const HalvoxControl::RawConfigFn raw = [](const std::string& key) -> std::optional<std::string> {
        const auto v = AppUtils::AppConfigInstance().RawValue(key);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    m_client = HalvoxControl::CreateHvcClient(m_log, this, &m_settings, raw);
    // The sound server's connections come after the client information (ConnectWork):
    // the plug-in waits for that first word, and it does not depend on them.
}

Halvox::AudioServices& Halvox::Audio()
{
    if (m_audio) return *m_audio;
    auto audio = std::make_unique<AudioServices>();
    audio->volume = CreateVolumeCtrl(m_log);
    audio->watcher = CreateWatcher(m_log, getMsgThread(), [this] { OnSndDevChanged(); });
    // The level control reads and sets the microphone through the volume control made
    // here (ReadMicLevel, SetMicLevel).
    audio->levels = std::make_unique<AudioControl>(
        m_log, [this] { return ReadMicLevel(); }, [this](int percent) { SetMicLevel(percent); });
    m_audio = std::move(audio);
    return *m_audio;
}

Halvox::~Halvox()
{
    m_waitLoop.reset();
    m_crashTest.reset();
    // The media object first: its driver's device thread calls the level control.
    m_pjMedia.reset();
    if (m_audio) m_audio->levels.reset();
    m_spkVolumeObserver.reset();
    m_volTimer.Stop();
    m_switchTimer.Stop();
    m_audio.reset();
    m_client.reset();
}

void Halvox::Post(const boost::function<void()>& fn)
{
    PutMsgToThread(iCore::MakeFunctorMsg(this, fn), false);
}

void Halvox::OnStateChanged()
{
    const HalvoxControl::TranspState state = m_client->GetTranspState();
    const std::string text = Utils::UnicodeToUtf8(state.Text());
    m_log.Add(KtLogV2::StdTags::Info, "OnStateChanged, state: {}", text);
    ConsoleTrace(text);
    if (state.Is(HalvoxControl::TranspState::Connected)) {
        // After the current message: the client finishes its own state change first.
        m_connectPending = true;
        // Test seam: the work waits for the first request, which runs it itself, as when a
        // softphone's request was queued first (otherwise the scheduler's choice).
        if (std::getenv("KT_TEST_CONNECT_WORK_ON_REQUEST")) return;
        Post([this] { ConnectWork(); });
        return;
    }
    RequestExit();
}

int Halvox::ExitDelayMs(const std::optional<std::string>& raw, std::string* warning)
{
    if (!raw) return c_defaultExitDelayMs;
    const std::string& text = *raw;
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || value < INT32_MIN || value > INT32_MAX) {
        if (warning) *warning = fmt::format("HV_DelayExit '{}' is not an integer, {} ms used", text, c_defaultExitDelayMs);
        return c_defaultExitDelayMs;
    }
    if (value > (long long)iCore::MsgTimerMaxIntervalMs) {
        if (warning)
            *warning = fmt::format("HV_DelayExit {} is above the limit, {} ms used", value, iCore::MsgTimerMaxIntervalMs);
        return int(iCore::MsgTimerMaxIntervalMs);
    }
    return int(value);
}

void Halvox::RequestExit()
{
    m_log.Add(KtLogV2::StdTags::Info, "RequestExit selfDestroy={}", m_standalone);
    Post([this] {
        m_log.Add(KtLogV2::StdTags::Info, "Exit requested - stop transport");
        m_client->Disconnect();
    });

    std::string warning;
    const auto rawDelay = AppUtils::AppConfigInstance().RawValue("HV_DelayExit");
    const int delay = ExitDelayMs(rawDelay ? std::optional<std::string>(*rawDelay) : std::nullopt, &warning);
    if (!warning.empty()) m_log.Add(KtLogV2::StdTags::Warning, "{}", warning);
    m_log.Add(KtLogV2::StdTags::Info, "Exit in {} ms", std::max(delay, 0));
    if (delay < 1) Post([this] { DelayedExit(); });
    else RunDelayed([this] { DelayedExit(); }, delay);
}

void Halvox::DelayedExit()
{
    if (m_standalone) {
        m_log.Add(KtLogV2::StdTags::Info, "Break thread ()");
        getMsgThread().Stop();
        return;
    }
    m_log.Add(KtLogV2::StdTags::Info, "Delayed exit");
    m_waitLoop->Break(UtilsHL::WaitEventType(UtilsHL::WaitEventType::RequestExit));
}

std::wstring Halvox::ClientInfoJson()
{
    const AppUtils::AppBuildInfo build;
    const Platform::OsVersionReader::Ver os = Platform::GetOsVersion();
    const Platform::SystemReport report = Platform::GetSystemReport();
    Utils::JsonObject json;
    json.Add(L"version", Utils::JsonValue(8));
    json.Add(L"appVer", Utils::LocaleStringToUnicode(build.FullVersion()));
    json.Add(L"osType", Utils::JsonValue(os.osType));
    json.Add(L"os", OsText());
    json.Add(L"cpuArch", CpuArchText(os.processorArchitecture));
    json.Add(L"processor", report.processors);
    json.Add(L"memory", report.memory);
    json.Add(L"build", Utils::LocaleStringToUnicode(build.Banner(false)));
    return json.ToText(Utils::JsonObject::SingleLineArrays);
}

boost::filesystem::path Halvox::TestSpkFilePath()
{
    const boost::filesystem::path folder =
        boost::filesystem::path(LustraAppSetup::AppSetupInstance().AppPaths().DataPath()) / "download" / "ringtons";
    if (!Utils::EnsureDirectory(folder)) {
        m_log.Add(KtLogV2::StdTags::Error, L"Can`t create path {}", folder.wstring());
        return {};
    }
    return folder / "TestSpk.mp3";
}

void Halvox::SendClientInfo()
{
    HalvoxControl::ClientInfo info;
    info.m_jsonInfo = ClientInfoJson();
    const boost::filesystem::path spk = TestSpkFilePath();
    info.m_ringtonExists = !spk.empty() && Utils::IsRegularFile(spk, nullptr);
    m_client->SendClientInfo(info);
}

void Halvox::ConnectWork()
{
    if (!m_connectPending) return;
    m_connectPending = false;
    SendClientInfo();
    Audio();
    HotSwitchDev(L"", L"", true);
}

PjMedia* Halvox::MediaFor(const char* request)
{
    if (!m_pjMedia && m_connectPending)
    {
        m_log.Add(Tags::Info, "{} before the connect work: that work runs first", request);
        ConnectWork();
    }
    if (!m_pjMedia) m_log.Add(Tags::Warning, "Can`t {}. No pjMedia.", request);
    return m_pjMedia.get();
}

bool Halvox::HotSwitchDev(const std::wstring& sysMic, const std::wstring& sysSpk, bool sendList)
{
    m_log.Add(Tags::Info, L"HotSwitchDev to sys mic:'{}', spk:'{}'", sysMic, sysSpk);
    AudioServices& audio = Audio();
    // Torn down now, the media object would come back without devices and nothing
    // would bring them back. A list owed by a switch that waited goes out with this one.
    auto waitForServer = [&] {
        const bool owed = m_pendingSwitch && m_pendingSwitch->sendList;
        if (!m_pendingSwitch) m_switchTimer.Start(c_switchRetryMs, true);
        m_pendingSwitch = PendingSwitch{sysMic, sysSpk, sendList || owed};
        m_log.Add(Tags::Warning, "The sound server does not answer: the switch waits for it");
        return false;
    };
    if (audio.watcher && !audio.watcher->ServerAnswers()) return waitForServer();
    if (m_pendingSwitch)
    {
        sendList = sendList || m_pendingSwitch->sendList;
        m_pendingSwitch.reset();
        m_switchTimer.Stop();
    }
    // A list to send comes after a change of the devices, which the media object in use
    // does not know yet: it is built anew then.
    if (!sendList && MoveSpeaker(sysMic, sysSpk))
    {
        m_log.Add(Tags::Info, "HotSwitchDev complete.");
        UpdateSrvVolCtrl();
        return true;
    }
    // A move that met a server stopping meanwhile.
    if (audio.watcher && PlatformMedia::SoundServerStalled()) return waitForServer();
    std::vector<HalvoxControl::StreamStartData> streams;
    std::vector<int> ports;  // each stream's media port: its peer goes on sending there
    boost::optional<HalvoxControl::GlobalState> state;
    bool tracker = false;
    if (m_pjMedia)
    {
        tracker = m_pjMedia->TrackerActive();
        streams = m_pjMedia->StartedStreams();
        for (const HalvoxControl::StreamStartData& data : streams) ports.push_back(m_pjMedia->StreamPort(data.m_name));
        HalvoxControl::GlobalState st;
        st.m_muted = m_pjMedia->Muted();
        st.m_micTrackiinkEnabled = m_pjMedia->MicTracking();
        state = st;
    }
    for (const auto& [data, port] : m_owedStreams)
    {
        streams.push_back(data);
        ports.push_back(port);
    }
    m_owedStreams.clear();
    // The old media object is gone before the new one exists.
    std::unique_ptr<PjMedia> old = std::move(m_pjMedia);
    old.reset();
    m_pjMedia = std::make_unique<PjMedia>(m_log, *m_client, *audio.levels);

    using namespace PjsAudioDev::MatchPjAndSysAudioDevs;
    const AudioDevList mics = BuildAudioDevList(m_log, audio.watcher.get(), true);
    const AudioDevList spks = BuildAudioDevList(m_log, audio.watcher.get(), false);
    if (sendList)
    {
        HalvoxControl::AudioDeviceListUpdate lists;
        lists.m_speakers = ToAudioDeviceList(spks);
        lists.m_microphones = ToAudioDeviceList(mics);
        m_client->SendAudioDeviceListUpdate(lists);
        m_log.Add(Tags::Info, L"Send list to srv: {}; {}", mics.ToString(), spks.ToString());
    }
    const std::wstring micPj = PjsAudioDev::ResolveToPjNameOrDefault(mics, sysMic);
    const std::wstring spkPj = PjsAudioDev::ResolveToPjNameOrDefault(spks, sysSpk);
    m_log.Add(Tags::Info, L"Switching to resolved pj mic={} spk={}", micPj, spkPj);
    // A name that is not listed leaves the default device's name as the current one.
    m_spkName = spkPj.empty() ? std::wstring() : spks.ResolveToUiName(spkPj);
    m_micName = micPj.empty() ? std::wstring() : mics.ResolveToUiName(micPj);
    m_pjMedia->SetSndDevice(micPj, spkPj);

    m_log.Add(Tags::Info, "Restarts {} streams and restore global state...", streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
    {
        const HalvoxControl::StreamStartData& data = streams[i];
        try
        {
            m_pjMedia->StartStream(data, ports[i]);
        }
        catch (const std::exception& e)
        {
            m_log.Add(Tags::Error, "Stream '{}' restart error: {}", data.m_name, e.what());
        }
        // A start the new devices refused (they went with the server meanwhile) is owed
        // to the call: the switch that the server's return brings makes it.
        if (!m_pjMedia->FindStream(data.m_name))
        {
            m_log.Add(Tags::Warning, "Stream '{}' waits for the next switch", data.m_name);
            m_owedStreams.emplace_back(data, ports[i]);
        }
    }
    if (tracker) m_pjMedia->EnableMicTracking(true);
    // The remembered state decides last, tracking included.
    if (state)
    {
        m_pjMedia->ApplyState(*state);
        m_log.Add(Tags::Info, "Restore state muted={}", state->m_muted);
    }
    m_log.Add(Tags::Info, "HotSwitchDev complete.");
    UpdateSrvVolCtrl();
    return true;
}

bool Halvox::MoveSpeaker(const std::wstring& sysMic, const std::wstring& sysSpk)
{
    // Tearing the media down for a new speaker silenced it until the new devices and
    // streams ran, and the calls' streams started anew; moving the playback keeps them.
    if (!m_pjMedia || !m_pjMedia->HasDriver()) return false;
    using namespace PjsAudioDev::MatchPjAndSysAudioDevs;
    AudioServices& audio = Audio();
    const AudioDevList mics = BuildAudioDevList(m_log, audio.watcher.get(), true);
    const AudioDevList spks = BuildAudioDevList(m_log, audio.watcher.get(), false);
    if (spks.IndexOfUiName(sysSpk) < 0) return false;
    const std::wstring micPj = PjsAudioDev::ResolveToPjNameOrDefault(mics, sysMic);
    const std::wstring spkPj = PjsAudioDev::ResolveToPjNameOrDefault(spks, sysSpk);
    if (micPj != m_pjMedia->MicPjName()) return false;
    m_log.Add(Tags::Info, L"Switching to resolved pj mic={} spk={}", micPj, spkPj);
    if (!m_pjMedia->MoveSpeaker(spkPj)) return false;
    m_spkName = spks.ResolveToUiName(spkPj);
    m_micName = micPj.empty() ? std::wstring() : mics.ResolveToUiName(micPj);
    return true;
}

void Halvox::OnSwitchTimer(iCore::MsgTimer*)
{
    // The stall ends with the server's first answer; a server that is gone instead is
    // asked again at each tick, which costs a refused connection.
    if (!m_pendingSwitch || PlatformMedia::SoundServerStalled()) return;
    AudioServices& audio = Audio();
    if (audio.watcher && !audio.watcher->ServerAnswers()) return;
    const PendingSwitch next = *m_pendingSwitch;
    m_log.Add(Tags::Info, "The sound server answers again: the switch that waited runs");
    HotSwitchDev(next.mic, next.spk, next.sendList);
}

std::wstring Halvox::SpeakerFor(const std::wstring& sysSpk)
{
    const PlatformMedia::AudioDeviceWatcher* watcher = Audio().watcher.get();
    if (!watcher) return sysSpk;
    std::wstring def;
    for (const PlatformMedia::AudioDevice& d : watcher->GetDevices(PlatformMedia::adtSpeakers))
    {
        if (!sysSpk.empty() && d.lookupName == sysSpk) return sysSpk;
        if (d.isDefault) def = d.lookupName;
    }
    return def;
}

void Halvox::ReportVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name)
{
    HalvoxControl::DevVolume msg;
    msg.m_deviceType = type;
    msg.m_deviceName = name;
    msg.m_deviceVolume = Audio().volume->GetVolume(type, name);
    m_client->SendPlatformDevLevelChaned(msg);
}

void Halvox::UpdateSrvVolCtrl()
{
    m_log.Add(Tags::Info, L"UpdateSrvVolCtrl for device '{}'", m_spkName);
    // The speaker changes only with a switch, which waits for a stalled server: the
    // observer there watches it still, and a new one could not be made now.
    if (!m_spkVolumeObserver || !PlatformMedia::SoundServerStalled())
    {
        m_spkVolumeObserver.reset();
        m_spkVolumeObserver = SubscribeSpkVolume(*Audio().volume, m_context, m_spkName,
                                                 [this](const PlatformMedia::AudioDeviceVolumeInfo& info) { OnSpkVolumeChanged(info); });
        if (!m_spkVolumeObserver) m_log.Add(Tags::Warning, L"Can`t create volume observer for '{}'", m_spkName);
    }
    ReportVolume(PlatformMedia::adtSpeakers, m_spkName);
}

void Halvox::OnSpkVolumeChanged(const PlatformMedia::AudioDeviceVolumeInfo& info)
{
    HalvoxControl::DevVolume msg;
    msg.m_deviceType = info.type;
    msg.m_deviceName = m_spkName;
    msg.m_deviceVolume = info.volume;
    m_client->SendPlatformDevLevelChaned(msg);
}

// Called by the level control, which exists only inside the audio services.
int Halvox::ReadMicLevel() { return VdiHalvox::ReadMicLevel(*m_audio->volume, m_log, m_micName); }

void Halvox::SetMicLevel(int percent)
{
    ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    VdiHalvox::SetMicLevel(*m_audio->volume, m_log, m_micName, percent);
}

void Halvox::OnSndDevChanged()
{
    m_log.Add(Tags::Info, "OnSndDevChanged");
    if (m_pendingSwitch && m_client->GetTranspState().Is(HalvoxControl::TranspState::Connected))
    {
        // The switch that waits is the one wanted: it runs now, with the lists.
        const PendingSwitch next = *m_pendingSwitch;
        HotSwitchDev(next.mic, next.spk, true);
        return;
    }
    if (!m_pjMedia || !m_client->GetTranspState().Is(HalvoxControl::TranspState::Connected))
    {
        m_log.Add(Tags::Info, "NOP PjMedia not active");
        return;
    }
    // A device that went away is replaced by the default one. This also retries a
    // driver that could not be opened at the last switch.
    const PlatformMedia::AudioDeviceWatcher* watcher = Audio().watcher.get();
    // A server gone altogether (ended, crashed) lists nothing: the devices in use are
    // asked for again once one answers, and replaced then if it lacks them.
    if (watcher && !PlatformMedia::SoundServerStalled() && !watcher->ServerAnswers())
    {
        HotSwitchDev(m_micName, m_spkName, true);
        return;
    }
    const bool micThere = watcher && DevicePresent(*watcher, PlatformMedia::adtMicrophone, m_micName);
    const bool spkThere = watcher && DevicePresent(*watcher, PlatformMedia::adtSpeakers, m_spkName);
    HotSwitchDev(micThere ? m_micName : std::wstring(), spkThere ? m_spkName : std::wstring(), true);
}

void Halvox::OnVolTimer(iCore::MsgTimer*) { UpdateSrvVolCtrl(); }

void Halvox::TryExec(const boost::function<void()>& f, const std::string& what)
{
    ESS_ASSERT(f);
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        m_log.Add(Tags::Error, L"Exception while executing '{}': {}\nat: {}", Utils::Utf8ToUnicode(what),
                  Utils::ExceptionInfo(e).ToString(), Utils::Utf8ToUnicode(Platform::GetStackTraceText()));
        RequestExit();
    }
}

void Halvox::ForgetOwedStream(const std::string& name)
{
    m_owedStreams.erase(std::remove_if(m_owedStreams.begin(), m_owedStreams.end(),
                                       [&](const auto& owed) { return owed.first.m_name == name; }),
                        m_owedStreams.end());
}

void Halvox::OnStartStream(const HalvoxControl::StreamStartData& msg)
{
    PjMedia* media = MediaFor("StartStream");
    if (!media) return;
    ConsoleTrace(fmt::format("stream is started '{}'", msg.m_name));
    ForgetOwedStream(msg.m_name);
    TryExec([media, &msg] { media->StartStream(msg); }, "StartStream");
}

void Halvox::OnStopStream(const HalvoxControl::StreamStopData& msg)
{
    PjMedia* media = MediaFor("StopStream");
    if (!media) return;
    ConsoleTrace(fmt::format("stream is stopped '{}'", msg.m_name));
    ForgetOwedStream(msg.m_name);
    TryExec([media, &msg] { media->RemoveStream(msg.m_name, false); }, "StopStream");
}

void Halvox::OnGlobalStateChanged(const HalvoxControl::GlobalState& msg)
{
    PjMedia* media = MediaFor("ApplyState");
    if (!media) return;
    ConsoleTrace(fmt::format("global state is changed, muted: {}, MicTracking {}", msg.m_muted,
                             msg.m_micTrackiinkEnabled));
    media->ApplyState(msg);
}

void Halvox::OnSendDtmf(const HalvoxControl::DtmfData& msg)
{
    PjMedia* media = MediaFor("SendDtmf");
    if (!media) return;
    ConsoleTrace(fmt::format("send dtmf to stream {}", msg.m_streamName));
    TryExec([media, &msg] { media->SendDtmf(msg); }, "SendDtmf");
}

void Halvox::OnSetAudioDevice(const HalvoxControl::SetAudioDeviceRequest& msg)
{
    m_log.Add(Tags::Info, "OnSetAudioDevice");
    // A connect switch still pending would otherwise run after this one and undo it.
    if (!m_pjMedia) ConnectWork();
    // With a switch waiting for the server, the current names are not the ones that
    // will be: the request replaces that switch.
    if (!m_pendingSwitch && msg.m_microphone.m_uiName == m_micName && msg.m_speaker.m_uiName == m_spkName)
    {
        m_log.Add(Tags::Warning, "OnSetAudioDevice skipped. Device name is same.");
        return;
    }
    // A switch that waits for the server is answered at once with what is known of the
    // speaker it will take.
    if (!HotSwitchDev(msg.m_microphone.m_uiName, msg.m_speaker.m_uiName, false))
        ReportVolume(PlatformMedia::adtSpeakers, SpeakerFor(msg.m_speaker.m_uiName));
}

// The user agent's conference that these two address is never made: each request
// leaves the Warning of the refused call and changes no level.
void Halvox::OnSetSpkDigitalLevel(const HalvoxControl::SetSpkDigitalLevel& msg)
{
    const float level = float(msg.m_level) / 100.0f;
    PjShared::Helpers::PjsExecApi(
        m_log, [level] { return pjsua_conf_adjust_tx_level(0, level); },
        fmt::format(L"pjsua_conf_adjust_tx_level Level:{}", msg.m_level), false);
}

void Halvox::OnSetMicDigitalLevel(const HalvoxControl::SetMicDigitalLevel& msg)
{
    const float level = float(msg.m_level) / 100.0f;
    PjShared::Helpers::PjsExecApi(
        m_log, [level] { return pjsua_conf_adjust_rx_level(0, level); },
        fmt::format(L"pjsua_conf_adjust_rx_level Level:{}", msg.m_level), false);
}

void Halvox::OnSetDevVolume(const HalvoxControl::DevVolume& msg)
{
    m_log.Add(Tags::Info, L"OnSetDevVolume Type: {} Name: {} ", msg.m_deviceType, msg.m_deviceName);
    // Only a speaker or a microphone has a volume; a type or a value the volume layer
    // cannot take fails like a refused set.
    const bool known = msg.m_deviceType == PlatformMedia::adtSpeakers || msg.m_deviceType == PlatformMedia::adtMicrophone;
    if (!known || !std::isfinite(msg.m_deviceVolume))
    {
        m_log.Add(Tags::Warning, "SetVolume failed");
        return;
    }
    const auto type = PlatformMedia::AudioDeviceType(msg.m_deviceType);
    if (!Audio().volume->SetVolume(type, msg.m_deviceName, msg.m_deviceVolume))
    {
        // Not set (a stopped sound server, a device that is gone): the answer is the
        // volume as it is known, which the softphone shows instead of what it asked for.
        m_log.Add(Tags::Warning, "SetVolume failed");
        ReportVolume(type, msg.m_deviceName);
        return;
    }
    // Reported back once the server has applied it.
    m_volTimer.Start(100, false);
}

void Halvox::OnMicLevelTrackingEnable(const HalvoxControl::MicLevelTrackingEnable& msg)
{
    if (!m_pjMedia) ConnectWork();
    if (!m_pjMedia)
    {
        m_log.Add(Tags::Warning, "Can`t EnableMicTracking({}). No pjMedia.", msg.m_enable);
        return;
    }
    m_pjMedia->EnableMicTracking(msg.m_enable);
}

void Halvox::OnAgcEnable(const HalvoxControl::AgcCtrl& msg)
{
    if (!m_pjMedia) ConnectWork();
    if (!m_pjMedia)
    {
        m_log.Add(Tags::Warning, "Can`t OnAgcEnable({}). No pjMedia.", msg.m_enable);
        return;
    }
    m_log.Add(Tags::Info, "OnAgcEnable {}", msg.m_enable);
    m_pjMedia->SetAgcEnable(msg.m_enable);
}

void Halvox::OnCreateDtmfPlayer(const HalvoxControl::DtmfPlayer& msg)
{
    PjMedia* media = MediaFor("CreateDtmfPlayer");
    if (!media) return;
    // A refused, overlong string is not traced in full.
    const size_t shown = std::min(msg.m_dtmf.size(), PjMedia::c_dtmfPlayerMaxDigits);
    ConsoleTrace(fmt::format("create dtmf player '{}': '{}{}' offs {}", msg.m_name, msg.m_dtmf.substr(0, shown),
                             shown < msg.m_dtmf.size() ? "..." : "", msg.m_withOffset));
    TryExec([media, &msg] { media->CreateDtmfPlayer(msg); }, "CreateDtmfPlayer");
}

void Halvox::OnSetDtmfDetector(const HalvoxControl::DtmfDetector& msg)
{
    PjMedia* media = MediaFor("SetDtmfDetector");
    if (!media) return;
    ConsoleTrace(fmt::format("set dtmf detector '{}': {}", msg.m_name, msg.m_start));
    TryExec([media, &msg] { media->SetDtmfDetector(msg); }, "SetDtmfDetector");
}

void Halvox::OnPlayFile(const HalvoxControl::TestAudioDev&)
{
    PjMedia* media = MediaFor("OnPlayFile");
    if (!media) return;
    m_log.Add(Tags::Info, "OnPlayFile.");
    const boost::filesystem::path path = TestSpkFilePath();
    if (path.empty() || !Utils::IsRegularFile(path, nullptr))
    {
        m_log.Add(Tags::Warning, "Can`t play. File {} not found", path.string());
        return;
    }
    media->StartTestSpkPlayer(path);
}

void Halvox::OnSpkMp3(const HalvoxControl::SpkMp3Binary& msg)
{
    const Utils::ByteArray& data = msg.m_data;
    m_log.Add(Tags::Info, "OnSpkMp3 Size:{}", data.Size());
    const boost::filesystem::path path = TestSpkFilePath();
    QFile file(QString::fromStdWString(path.wstring()));
    const bool open = file.open(QIODevice::WriteOnly);
    bool written = false;
    if (open)
    {
        // An array without a data object is an empty file, like an empty one.
        int count = 0;
        if (!data.IsEmpty())
        {
            QDataStream out(&file);
            count = out.writeRawData(reinterpret_cast<const char*>(data.Data()), int(data.Size()));
        }
        // Closed before the line below says so: the data is in the file then, and a
        // write that fails only when the buffer is flushed is no success.
        written = count == int(data.Size()) && file.flush();
        file.close();
    }
    m_log.Add(Tags::Info, "OnSpkMp3 SaveFile as '{}' open:{} write success:{}", file.fileName().toStdString(), open,
              written);
}

} // namespace VdiHalvox
