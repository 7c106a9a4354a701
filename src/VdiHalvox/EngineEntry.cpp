#include "VdiHalvox/EngineEntry.h"

#include <charconv>

#include <boost/filesystem/path.hpp>

#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/LogSetup.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/CrashHookSetup.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/LexicalCastV2.h"
#include "VdiHalvox/ConsoleTrace.h"
#include "VdiHalvox/Halvox.h"
#include "iCore/ThreadRunnerFunc.h"

namespace VdiHalvox {

namespace {

bool ParseInt64(const std::string& text, std::int64_t& out)
{
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// "host:port" as KtNet::Addr reads it, refused (instead of failing later in an
// assertion) when the port is no number or out of range or the host is missing.
std::optional<KtNet::HostAddr> ParseControlAddr(const std::string& text)
{
    try {
        const KtNet::Addr addr(text, std::string());
        if (addr.Port() < 0 || addr.Port() > 65535) return std::nullopt;
        const KtNet::HostAddr::Addr host(addr.Host());
        if (host.m_host.empty()) return std::nullopt;
        return KtNet::HostAddr(addr.Host(), addr.Port());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class Executor : public ExecutorBase
{
public:
    Executor(const LustraAppSetup::VdiMode& mode, std::int64_t ppid, const std::optional<KtNet::HostAddr>& control)
        : ExecutorBase(mode), m_control(control)
    {
        HalvoxControl::TranspSettings settings;
        if (m_control) settings = *m_control;
        Start(settings, ppid);
    }

private:
    std::optional<KtNet::HostAddr> m_control;
};

const Utils::AppEntryRegistrar g_appEntry("app", &AppEntryMain, true);
const Utils::AppEntryRegistrar g_halvoxEntry(
    "Halvox", [](const Utils::ArgStringList& args) { return RunEngine(args, true); }, true);

} // namespace

// The application set-up of a VDI mode and the log set-up. The log set-up's result
// lives as long as this object, so a UDP log output stays open for the whole run.
class ExecutorBase::EntryInit
{
public:
    explicit EntryInit(const LustraAppSetup::VdiMode& mode)
    {
        const boost::filesystem::path appFolder =
            boost::filesystem::path(Utils::ExeName::Instance().ExeFullName()).parent_path();
        const LustraAppSetup::AppSetup& setup = LustraAppSetup::AppSetupInstanceSet(LustraAppSetup::AppSetupParams(
            L"config.ini", L"", L"", AppUtils::LustraAppMode::VdiModule, mode, appFolder));
        m_logInfo = AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.AppPaths());
    }

private:
    AppUtils::LogSetupInfo m_logInfo;
};

ExecutorBase::ExecutorBase(const LustraAppSetup::VdiMode& mode)
    : m_isVdi(mode.CastToInt() != LustraAppSetup::VdiMode::NonActive)
{
    if (m_isVdi) m_init = std::make_unique<EntryInit>(mode);
    InstallCrashHook();
}

ExecutorBase::~ExecutorBase()
{
    // Waits until the engine has stopped its thread and the thread has deleted it.
    m_runner.reset();
}

void ExecutorBase::Start(const HalvoxControl::TranspSettings& settings, std::int64_t ppid)
{
    iCore::ThreadRunnerFuncProfile profile;
    profile.m_selfStop = 1;
    profile.m_threadName = "Halvox";
    profile.m_priority = Platform::Thread::LowPriority;
    profile.m_creationTimeoutMs = 0;
    profile.m_joinTimeoutMs = 0;
    profile.m_anyThreadWaits = false;
    const bool standalone = !m_isVdi;
    // The thread deletes the engine object when its loop has ended.
    m_runner = std::make_unique<iCore::ThreadRunnerFunc>(
        profile, [settings, ppid, standalone](iCore::MsgThread&) { new Halvox(settings, ppid, standalone); });
}

ParseResult ParseEngineArgs(const Utils::ArgStringList& args)
{
    ParseResult res;
    if (args.size() != 3) {
        res.error = c_usageText;
        return res;
    }
    EngineArgs out;
    if (!out.mode.FromString(args[0], false) || out.mode.CastToInt() == LustraAppSetup::VdiMode::NonActive) {
        res.error = c_wrongModeText;
        return res;
    }
    if (!ParseInt64(args[1], out.ppid)) {
        res.error = c_usageText;
        return res;
    }
    if (args[2].find(':') != std::string::npos) {
        out.control = ParseControlAddr(args[2]);
        if (!out.control) {
            res.error = c_usageText;
            return res;
        }
    }
    res.args = out;
    return res;
}

int RunEngine(const Utils::ArgStringList& args, bool)
{
    const ParseResult parsed = ParseEngineArgs(args);
    if (!parsed.args) {
        ConsoleTrace(parsed.error);
        return -1;
    }
    {
        Executor executor(parsed.args->mode, parsed.args->ppid, parsed.args->control);
    }
    KtLogV2::RootLog().Add(KtLogV2::StdTags::Info, "Exit!");
    return 0;
}

int AppEntryMain(const Utils::ArgStringList& args) { return RunEngine(args, false); }

void LinkEngineEntries() {}

} // namespace VdiHalvox
