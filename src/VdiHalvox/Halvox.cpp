#include "VdiHalvox/Halvox.h"

#include <charconv>
#include <climits>
#include <optional>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppPaths.h"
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
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace VdiHalvox {

namespace {

constexpr int c_defaultExitDelayMs = 5000;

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
}

Halvox::~Halvox()
{
    m_waitLoop.reset();
    m_crashTest.reset();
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
        // The media endpoint and the device lists join this work with the device switch.
        Post([this] { SendClientInfo(); });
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

// The media requests come with the media engine; until then each is only noted.
void Halvox::NotHandledYet(const char* request)
{
    m_log.Add(KtLogV2::StdTags::Warning, "{}: not handled yet", request);
}

void Halvox::OnStartStream(const HalvoxControl::StreamStartData&) { NotHandledYet("OnStartStream"); }
void Halvox::OnStopStream(const HalvoxControl::StreamStopData&) { NotHandledYet("OnStopStream"); }
void Halvox::OnGlobalStateChanged(const HalvoxControl::GlobalState&) { NotHandledYet("OnGlobalStateChanged"); }
void Halvox::OnSendDtmf(const HalvoxControl::DtmfData&) { NotHandledYet("OnSendDtmf"); }
void Halvox::OnCreateDtmfPlayer(const HalvoxControl::DtmfPlayer&) { NotHandledYet("OnCreateDtmfPlayer"); }
void Halvox::OnSetDtmfDetector(const HalvoxControl::DtmfDetector&) { NotHandledYet("OnSetDtmfDetector"); }
void Halvox::OnSetAudioDevice(const HalvoxControl::SetAudioDeviceRequest&) { NotHandledYet("OnSetAudioDevice"); }
void Halvox::OnSetSpkDigitalLevel(const HalvoxControl::SetSpkDigitalLevel&) { NotHandledYet("OnSetSpkDigitalLevel"); }
void Halvox::OnSetMicDigitalLevel(const HalvoxControl::SetMicDigitalLevel&) { NotHandledYet("OnSetMicDigitalLevel"); }
void Halvox::OnSetDevVolume(const HalvoxControl::DevVolume&) { NotHandledYet("OnSetDevVolume"); }
void Halvox::OnMicLevelTrackingEnable(const HalvoxControl::MicLevelTrackingEnable&)
{
    NotHandledYet("OnMicLevelTrackingEnable");
}
void Halvox::OnAgcEnable(const HalvoxControl::AgcCtrl&) { NotHandledYet("OnAgcEnable"); }
void Halvox::OnPlayFile(const HalvoxControl::TestAudioDev&) { NotHandledYet("OnPlayFile"); }
void Halvox::OnSpkMp3(const HalvoxControl::SpkMp3Binary&) { NotHandledYet("OnSpkMp3"); }

} // namespace VdiHalvox
