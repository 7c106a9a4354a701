#include <iostream>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <QDateTime>
#include <QString>

#include "AppStart/AppStart.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "AppUtils/Core/CleanFiles.h"
#include "AppUtils/LogSetup.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtVirtChannel/Driver.h"
#include "KtVirtChannel/DriverCore.h"
#include "LustraAppSetup/AppSetup.h"
#include "LustraAppSetup/CrashHookSetup.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/OsServices.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextFileWriter.h"
#include "VdiCommon/VdiCommon.h"
#include "HalvoxControl/HvcServerTransp.h"
#include "PluginBridge/PluginBridge.h"
#include "VdiCommon/HvcAdapter.h"
#include "VdiTestEcho/VdiTestEchoServer.h"
#include <fmt/format.h>
#include <cstdlib>
#include <unistd.h>
#include "iCore/ThreadRunnerFunc.h"

namespace Citrix::KtVirtChannel {

using namespace KtLogV2::StdTags;

const KtMeta::EnumRawInfo& CitrixClientEntryPoint::Table()
{
    static const char* const names[] = {"Undefined", "CitrixVirtChannelEchoTest", "StartVdiHalvox"};
    static const int32_t values[] = {0, 1, 2};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

namespace {

// In debug mode, rewrites "module_last_abnormal_exit.txt" beside the plug-in at each
// abnormal exit. Lives as long as the process.
class AbnormalExitLogger
{
public:
    explicit AbnormalExitLogger(const std::wstring& fileName)
    {
        if (!AppUtils::IsDebugMode()) return;
        const boost::filesystem::path dir =
            boost::filesystem::path(Utils::ExeName::Instance().ExeFullName()).parent_path();
        m_path = (dir / fileName).wstring();
        m_sub = Platform::SubscribeExit([this](const Platform::ExitInformation& i) { OnExit(i); });
    }

private:
    void OnExit(const Platform::ExitInformation& info)
    {
        if (info.stage != 0) return;
        try {
            Utils::TextFileWriter w(QString::fromStdWString(m_path), false, true, true, "utf-8");
            w.WriteLine(QString::fromStdWString(info.text));
        } catch (const std::exception& e) {
            std::cerr << "\nLogAbnormalExit: exception " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "\nLogAbnormalExit: unknown exception" << std::endl;
        }
    }

    std::wstring m_path;
    Platform::ExitSubscription m_sub;
};

class EchoServerRunner : public Utils::IVirtualDestroy
{
public:
    EchoServerRunner()
    {
        iCore::ThreadRunnerFuncProfile p;
        p.m_selfStop = 0;
        p.m_threadName = "EchoServer";
        p.m_priority = 2;
        m_runner = std::make_unique<iCore::ThreadRunnerFunc>(p, [](iCore::MsgThread&) {
            new Tests::Vdi::Client::VdiTestEchoServer(&CreateCitrixLowLevelTransport);  // owned by its thread
        });
    }

private:
    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
};

// The bridge entry: the bridge's thread with a server side toward the engine (loopback,
// port chosen by the system, only the launched engine's connection accepted) and the
// engine launcher.
std::unique_ptr<Utils::IVirtualDestroy> RunTcpSocketTransport()
{
    KtLogV2::RootLog().Add(Info, "Run TCP socket transport");
    auto engine = std::make_shared<VdiCommon::PluginBridge::EngineSlot>();
    VdiCommon::PluginBridge::PluginBridgeProf prof;
    prof.m_createServer = [engine](const KtLogV2::Log& log, HalvoxControl::IHvcTranspEvents* events) {
        engine->Set(nullptr);
        KtNet::HostAddr addr;
        auto server = HalvoxControl::CreateHvcServerTransp(
            log, 0, events, &addr, HalvoxControl::PeerCheck::EngineAdmission([engine] { return engine->Get(); }));
        return std::make_pair(std::move(server), std::to_string(addr.IsEmpty() ? -1 : addr.Port()));
    };
    prof.m_launchClient = [engine](const KtLogV2::Log& log, const std::string& port)
        -> std::unique_ptr<Utils::IVirtualDestroy> {
        int value = 0;
        try {
            value = std::stoi(port);
        } catch (const std::exception& e) {
            log.Add(Error, "LaunchClient: bad port '{}': {}", port, e.what());
            return nullptr;
        }
        return VdiCommon::PluginBridge::LaunchEngine(
            log, LustraAppSetup::AppSetupInstance().Params().GetVdiMode().ToString(),
            fmt::format("127.0.0.1:{}", value), engine);
    };
    prof.m_createClient = [](iCore::MsgThread& thread, const KtLogV2::Log& log, HalvoxControl::IHvcTranspEvents* events) {
        return CreateCitrixHvcTransp(thread, log, events);
    };
    prof.m_engineAlive = [engine] {
        const auto process = engine->Get();
        return !process || process->Runs();
    };
    // Test seams: a shorter restore of the restart allowance; a restore held back until
    // a file exists, so that a test decides when it comes rather than the machine's speed.
    if (const char* ms = std::getenv("KT_TEST_BRIDGE_RESTORE_MS")) prof.m_restoreDelayMs = std::max(1, std::atoi(ms));
    if (const char* gate = std::getenv("KT_TEST_BRIDGE_RESTORE_GATE"))
        prof.m_restoreGate = [path = std::string(gate)] { return ::access(path.c_str(), F_OK) == 0; };
    return VdiCommon::PluginBridge::ExecPluginBridge(prof);
}

std::once_flag g_onceExitLogger;

// Keeps the log outputs alive inside the core.
struct LogSetupHolder : Utils::IVirtualDestroy
{
    explicit LogSetupHolder(AppUtils::LogSetupInfo info) : m_info(std::move(info)) {}
    AppUtils::LogSetupInfo m_info;
};

} // namespace

std::unique_ptr<Utils::IVirtualDestroy> RunEchoTest() { return std::make_unique<EchoServerRunner>(); }

std::unique_ptr<HalvoxControl::IHvcTransp> CreateCitrixHvcTransp(iCore::MsgThread& thread, const KtLogV2::Log& log,
                                                                 HalvoxControl::IHvcTranspEvents* events)
{
    VdiCommon::HvcAdapterEnv env;
    env.m_thread = &thread;
    env.m_log = &log;
    env.m_server = false;
    env.m_events = events;
    env.m_createFn = &CreateCitrixLowLevelTransport;
    // Test seam: a longer answer timeout of the session, for tests of what the session
    // carries rather than of its timers (an unoptimised build on a loaded machine moves
    // a 16 MiB packet slower than the usual timeout allows).
    if (const char* ms = std::getenv("KT_TEST_SESSION_RESP_MS")) env.m_respTimeoutMs = std::max(1, std::atoi(ms));
    return VdiCommon::CreateHvcAdapter(env);
}

int AppInitializing(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize)
{
    auto& log = KtLogV2::RootLog();
    log.Add(Info, "InitializeDriver entered");
    const int rc = InitiateKtVirtualChannelDriver(pVd, pOpen, pSize);
    if (rc != 0) {
        log.Add(Info, "InitializeDriver, failed: {}", rc);
        return rc;
    }
    ESS_ASSERT(KtVirtualChannelDriverIsValid());
    DriverCoreBase& core = GetKtVirtualChannelDriver();
    log.Add(Info, "pVd->pPrivate={}", CitrixSdk::ChannelCookie);
    AppUtils::ForbidDebugModeConsole(true);

    std::string modulePath = VdiCommon::AppPath::GetModulePath();
    char* argv[] = {modulePath.data(), nullptr};
    core.KeepObject(AppStartWithAsyncDest(1, argv));

    // The configuration, the application set-up, the executable name and the exit
    // logger belong to the process: a later open after a close reuses them.
    // A failed set-up (a bad "config.ini") is tried again by the next open. The open
    // entry runs one at a time.
    if (!LustraAppSetup::AppSetupInstanceInitialized()) {
        KtLogV2::RootLog().Add(Info, "CreateDriver, StartUp done.");
        const boost::filesystem::path dir =
            boost::filesystem::path(Utils::ExeName::Instance().ExeFullName()).parent_path();
        LustraAppSetup::AppSetupInstanceSet(LustraAppSetup::AppSetupParams(
            L"config.ini", L"", L"", AppUtils::LustraAppMode::VdiModule,
            LustraAppSetup::VdiMode(LustraAppSetup::VdiMode::Citrix), dir));
    }
    std::call_once(g_onceExitLogger, [] {
        new AbnormalExitLogger(L"module_last_abnormal_exit.txt");  // lives as long as the process
    });
    const auto& setup = LustraAppSetup::AppSetupInstance();

    AppUtils::CleanFilesRule rule;
    rule.path = setup.AppPaths().VdiModuleCrashReportsPath();
    rule.maxCount = 16;
    rule.maxSizeMb = 20;
    const int cleaned = AppUtils::CleanFiles(rule);
    log.Add(Info, "Clean path '{}' result: {}", Utils::UnicodeToUtf8(rule.path), cleaned);
    InstallCrashHook();
    log.Add(Info, "CreateDriver, Config instantiated.");

    core.KeepObject(std::make_unique<LogSetupHolder>(
        AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.AppPaths())));
    log.Add(Info, "CreateDriver, Log instantiated.");

    const auto& cfg = AppUtils::AppConfigInstance();
    if (auto console = cfg.RawValue("CitrixModuleShowConsole")) {
        bool show = false;
        try {
            show = LexicalCast<bool>(*console, boost::optional<bool>(false));
        } catch (...) {
            show = false;
        }
        if (show) Platform::EnsureConsole();
    }
    log.Add(Info, "CreateDriver, Driver accessible.");

    CitrixClientEntryPoint entry(CitrixClientEntryPoint::StartVdiHalvox);
    if (auto name = cfg.RawValue("CitrixClientEntryPoint")) {
        const auto& t = CitrixClientEntryPoint::Table();
        for (unsigned i = 0; i < t.count; ++i)
            if (*name == t.names[i]) {
                entry.SetValueIndex(i);
                break;
            }
    }
    log.Add(Info, L"Entry: {}", Utils::Utf8ToUnicode(entry.ToString()));
    switch (entry.CastToInt()) {
    case CitrixClientEntryPoint::StartVdiHalvox: core.KeepObject(RunTcpSocketTransport()); break;
    case CitrixClientEntryPoint::CitrixVirtChannelEchoTest: core.KeepObject(RunEchoTest()); break;
    default: log.Add(Warning, "Unimplemented!"); break;
    }
    return 0;
}

} // namespace Citrix::KtVirtChannel
