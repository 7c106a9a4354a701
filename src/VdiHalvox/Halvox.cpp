#include "VdiHalvox/Halvox.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QDataStream>
#include <QFile>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppPaths.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "PjMediaCore/pjsua.h"
#include "Platform/StackTrace.h"
#include "Utils/ExceptionInfo.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/AppSetup.h"
#include "Platform/Linux/Handles.h"
#include "Platform/OsVersion.h"
#include "Platform/SystemReport.h"
#include "Utils/FileUtils.h"
#include "Utils/SimpleJson.h"
#include "Utils/StringUtils.h"
#include "VdiHalvox/ConsoleTrace.h"
#include "VdiHalvox/CrashTestHook.h"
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

// The volume control where the platform's cannot be used: reads give -1, sets fail.
class AudioDeviceVolumeDummy : public PlatformMedia::IAudioDeviceVolumeCtrl
{
public:
    PlatformMedia::ObserverHandle SubscribeVolume(const Utils::ThreadContext&, PlatformMedia::AudioDeviceType,
                                                  const std::wstring&,
                                                  boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)>) override
    {
        return {};
    }
    PlatformMedia::ObserverHandle MuteOtherSounds(KtLogV2::Log&, const std::wstring&) override { return {}; }
    float GetVolume(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
    bool SetVolume(PlatformMedia::AudioDeviceType, const std::wstring&, float) override { return false; }
    float GetSystemBoost(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
};

// The device lists sent to the softphone: every media-core device except the program's
// own factory ("Lustra"), shown under its own name, no default entry.
HalvoxControl::AudioDeviceListUpdate BuildDeviceLists()
{
    HalvoxControl::AudioDeviceListUpdate lists;
    lists.m_microphones.m_input = true;
    lists.m_speakers.m_input = false;
    std::vector<pjmedia_aud_dev_info> devs(64);
    unsigned count = unsigned(devs.size());
    if (pjsua_enum_aud_devs(devs.data(), &count) != PJ_SUCCESS) count = 0;
    for (unsigned i = 0; i < count && i < devs.size(); ++i)
    {
        const pjmedia_aud_dev_info& d = devs[i];
        if (std::string(d.driver) == "Lustra") continue;
        HalvoxControl::AudioDevice dev;
        dev.m_pjName = Utils::LocaleStringToUnicode(d.name);
        dev.m_uiName = dev.m_pjName;
        if (d.input_count != 0) lists.m_microphones.m_devices.push_back(dev);
        if (d.output_count != 0) lists.m_speakers.m_devices.push_back(dev);
    }
    return lists;
}

std::wstring DevMapText(const HalvoxControl::AudioDeviceList& list)
{
    std::wstring text = std::wstring(list.m_input ? L"Input " : L"Output") + L" dev map (sysName#uiName): \n";
    for (size_t i = 0; i < list.m_devices.size(); ++i)
    {
        if (int(i) == list.m_default) text += L"*";
        text += L"\t" + list.m_devices[i].m_uiName + L"#" + list.m_devices[i].m_pjName + L"\n";
    }
    return text;
}

// The media-core name for a system name: the named entry, else the default entry,
// else empty (the media core's default device).
std::wstring ResolveToPjNameOrDefault(const HalvoxControl::AudioDeviceList& list, const std::wstring& sysName)
{
    if (!sysName.empty())
        for (const auto& d : list.m_devices)
            if (d.m_uiName == sysName) return d.m_pjName;
    if (list.m_default < 0 || size_t(list.m_default) >= list.m_devices.size()) return {};
    return list.m_devices[size_t(list.m_default)].m_pjName;
}

std::wstring ResolveToUiName(const HalvoxControl::AudioDeviceList& list, const std::wstring& pjName)
{
    for (const auto& d : list.m_devices)
        if (d.m_pjName == pjName) return d.m_uiName;
    return {};
}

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

    // The platform's volume control comes with the device work; until then reads give
    // -1 and sets fail.
    m_volume = std::make_unique<AudioDeviceVolumeDummy>();
    m_log.Add(Tags::Warning, "AudioDeviceVolume can`t be used.");
    m_audioControl = std::make_unique<AudioControl>(
        m_log, [this] { return ReadMicLevel(); }, [this](int percent) { SetMicLevel(percent); });
}

Halvox::~Halvox()
{
    m_waitLoop.reset();
    m_crashTest.reset();
    // The media object first: its driver's device thread calls the level control.
    m_pjMedia.reset();
    m_audioControl.reset();
    m_spkVolumeObserver.reset();
    m_volume.reset();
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

void Halvox::HotSwitchDev(const std::wstring& sysMic, const std::wstring& sysSpk, bool sendList)
{
    m_log.Add(Tags::Info, L"HotSwitchDev to sys mic:'{}', spk:'{}'", sysMic, sysSpk);
    std::vector<HalvoxControl::StreamStartData> streams;
    boost::optional<HalvoxControl::GlobalState> state;
    if (m_pjMedia)
    {
        streams = m_pjMedia->StartedStreams();
        HalvoxControl::GlobalState st;
        st.m_muted = m_pjMedia->Muted();
        st.m_micTrackiinkEnabled = m_pjMedia->MicTracking();
        state = st;
    }
    // The old media object is gone before the new one exists.
    std::unique_ptr<PjMedia> old = std::move(m_pjMedia);
    old.reset();
    m_pjMedia = std::make_unique<PjMedia>(m_log, *m_client, *m_audioControl);

    const HalvoxControl::AudioDeviceListUpdate lists = BuildDeviceLists();
    if (sendList)
    {
        m_client->SendAudioDeviceListUpdate(lists);
        m_log.Add(Tags::Info, L"Send list to srv: {}; {}", DevMapText(lists.m_microphones), DevMapText(lists.m_speakers));
    }
    const std::wstring micPj = ResolveToPjNameOrDefault(lists.m_microphones, sysMic);
    const std::wstring spkPj = ResolveToPjNameOrDefault(lists.m_speakers, sysSpk);
    m_log.Add(Tags::Info, L"Switching to resolved pj mic={} spk={}", micPj, spkPj);
    m_spkName = spkPj.empty() ? std::wstring() : ResolveToUiName(lists.m_speakers, spkPj);
    m_micName = micPj.empty() ? std::wstring() : ResolveToUiName(lists.m_microphones, micPj);
    m_pjMedia->SetSndDevice(micPj, spkPj);

    m_log.Add(Tags::Info, "Restarts {} streams and restore global state...", streams.size());
    for (const HalvoxControl::StreamStartData& data : streams)
    {
        try
        {
            m_pjMedia->StartStream(data);
        }
        catch (const std::exception& e)
        {
            m_log.Add(Tags::Error, "Stream '{}' restart error: {}", data.m_name, e.what());
        }
    }
    if (state)
    {
        m_pjMedia->ApplyState(*state);
        m_log.Add(Tags::Info, "Restore state muted={}", state->m_muted);
    }
    m_log.Add(Tags::Info, "HotSwitchDev complete.");
    UpdateSrvVolCtrl();
}

void Halvox::UpdateSrvVolCtrl()
{
    m_log.Add(Tags::Info, L"UpdateSrvVolCtrl for device '{}'", m_spkName);
    m_spkVolumeObserver.reset();
    m_spkVolumeObserver =
        m_volume->SubscribeVolume(m_context, PlatformMedia::adtSpeakers, m_spkName,
                                  [this](const PlatformMedia::AudioDeviceVolumeInfo& info) { OnSpkVolumeChanged(info); });
    if (!m_spkVolumeObserver) m_log.Add(Tags::Warning, L"Can`t create volume observer for '{}'", m_spkName);
    HalvoxControl::DevVolume msg;
    msg.m_deviceType = PlatformMedia::adtSpeakers;
    msg.m_deviceName = m_spkName;
    msg.m_deviceVolume = m_volume->GetVolume(PlatformMedia::adtSpeakers, m_spkName);
    m_client->SendPlatformDevLevelChaned(msg);
}

void Halvox::OnSpkVolumeChanged(const PlatformMedia::AudioDeviceVolumeInfo& info)
{
    HalvoxControl::DevVolume msg;
    msg.m_deviceType = info.type;
    msg.m_deviceName = m_spkName;
    msg.m_deviceVolume = info.volume;
    m_client->SendPlatformDevLevelChaned(msg);
}

int Halvox::ReadMicLevel()
{
    const float v = m_volume->GetVolume(PlatformMedia::adtMicrophone, m_micName);
    const int level = int(v * 100.0f);
    if (level < 0) m_log.Add(Tags::Error, L"Unable to get device ({}) volume.", m_micName);
    return level;
}

void Halvox::SetMicLevel(int percent)
{
    ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    const int clamped = std::clamp(percent, 0, 100);
    const bool ok = m_volume->SetVolume(PlatformMedia::adtMicrophone, m_micName, float(clamped) / 100.0f);
    m_log.Add(ok ? Tags::Info : Tags::Error, L"Set mic level {}% Mic:'{}' Result: {}", clamped, m_micName,
              ok ? L"Success" : L"Failed");
}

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

void Halvox::OnStartStream(const HalvoxControl::StreamStartData& msg)
{
    PjMedia* media = MediaFor("StartStream");
    if (!media) return;
    ConsoleTrace(fmt::format("stream is started '{}'", msg.m_name));
    TryExec([media, &msg] { media->StartStream(msg); }, "StartStream");
}

void Halvox::OnStopStream(const HalvoxControl::StreamStopData& msg)
{
    PjMedia* media = MediaFor("StopStream");
    if (!media) return;
    ConsoleTrace(fmt::format("stream is stopped '{}'", msg.m_name));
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

// The requests below come with later work; until then each is only noted.
void Halvox::NotHandledYet(const char* request)
{
    m_log.Add(KtLogV2::StdTags::Warning, "{}: not handled yet", request);
}

void Halvox::OnSetAudioDevice(const HalvoxControl::SetAudioDeviceRequest&) { NotHandledYet("OnSetAudioDevice"); }
void Halvox::OnSetSpkDigitalLevel(const HalvoxControl::SetSpkDigitalLevel&) { NotHandledYet("OnSetSpkDigitalLevel"); }
void Halvox::OnSetMicDigitalLevel(const HalvoxControl::SetMicDigitalLevel&) { NotHandledYet("OnSetMicDigitalLevel"); }
void Halvox::OnSetDevVolume(const HalvoxControl::DevVolume&) { NotHandledYet("OnSetDevVolume"); }
void Halvox::OnMicLevelTrackingEnable(const HalvoxControl::MicLevelTrackingEnable&)
{
    NotHandledYet("OnMicLevelTrackingEnable");
}
void Halvox::OnAgcEnable(const HalvoxControl::AgcCtrl&) { NotHandledYet("OnAgcEnable"); }

void Halvox::OnCreateDtmfPlayer(const HalvoxControl::DtmfPlayer& msg)
{
    PjMedia* media = MediaFor("CreateDtmfPlayer");
    if (!media) return;
    ConsoleTrace(fmt::format("create dtmf player '{}': '{}' offs {}", msg.m_name, msg.m_dtmf, msg.m_withOffset));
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
        written = count == int(data.Size());
    }
    m_log.Add(Tags::Info, "OnSpkMp3 SaveFile as '{}' open:{} write success:{}", file.fileName().toStdString(), open,
              written);
}

} // namespace VdiHalvox
