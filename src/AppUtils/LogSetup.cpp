#include "AppUtils/LogSetup.h"

#include <algorithm>
#include <atomic>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QRegExp>

#include "AppUtils/Core/AppConfig.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "AppUtils/Core/CleanFiles.h"
#include "CrashReporter/CrHook.h"
#include "KtLogV2/KtLogDefaultCfg.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogOutputV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtNet/LogUdpOutput.h"
#include "LustraAppSetup/AppSetup.h"
#include "Platform/OsServices.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;
using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

namespace AppUtils {

const char* const c_defaultLogNodes =
    "R = 3; R.App = 4; R.App.SipUA.AudioDrvCtrl.ProxyDrv = 3; R.App.ResRouter = 2; R.App.SipUA.RemoteMedia = 4; "
    "R.KtWebSock = 4";

void CleanLogFilesBeside(const std::wstring& currentLogFile);

namespace {

std::atomic<bool> g_setupCompleted{false};

std::wstring AddFileDirection(const AppConfig& cfg, KtLogV2::LogDirections& dirs, const std::wstring& folder)
{
    const bool debug = IsDebugMode();
    KtLogV2::FileOutputRes res =
        debug ? KtLogV2::CreateLogFileOutput(folder) : KtLogV2::CreateLogEncFileOutput(folder);
    if (cfg.m_logFileOpen.Value() && debug) {
        std::wstring error;
        Platform::ShellOpen(res.m_fileName, L"", &error);
    }
    // Each file ends at its share of the total; a new one follows and the old ones are
    // cleaned as at the start, so the configured count and size of old files hold while
    // the process runs (beside the current file at its cap).
    if (auto file = std::dynamic_pointer_cast<KtLogV2::LogFileOutputBase>(res.m_device)) {
        const auto limits = LustraAppSetup::AppSetupInstance().LogLimits();
        file->SetSizeCap(LogFileCapBytes(limits.maxLogsFiles, limits.maxLogsSizeMb),
                         [debug](const std::wstring&, const std::wstring& next) {
                             if (!debug) CleanLogFilesBeside(next);
                         });
    }
    dirs.Add({"file", KtLogV2::CreateCsvFormatter(), res.m_device});
    // Takes effect only where the crash hook is installed already.
    CrashReporter::AddAttachment(res.m_fileName, "log");
    return res.m_fileName;
}

// The output that LogToUdp asks for; null without one or when it cannot start (problem
// then says why). Made before the root's lock is taken: it starts its own thread.
std::shared_ptr<KtNet::LogUdpOutput> MakeUdpOutput(const AppConfig& cfg, std::string& problem)
{
    const std::string udp = cfg.m_logToUdp.Value();
    if (udp.empty()) return nullptr;
    const UdpTarget target = ParseLogToUdp(udp);
    try {
        auto output = std::make_shared<KtNet::LogUdpOutput>(target.address);
        if (!target.enabled) output->SetEnabled(false);
        return output;
    } catch (const std::exception& e) {
        problem = "LogToUdp '" + udp + "' failed: " + e.what();
        return nullptr;
    }
}

// A later set-up in the same process (a plug-in opened again after its close): the
// other directions stayed, but the "udp" one ended with the holder of the first result,
// so it is made again unless it is still there.
LogSetupInfo RestoreUdpDirection(KtLogV2::LogRoot& root, const AppConfig& cfg)
{
    LogSetupInfo res;
    std::string problem;
    std::shared_ptr<KtNet::LogUdpOutput> output = MakeUdpOutput(cfg, problem);
    if (output) {
        bool added = false;
        root.ChangeDirections([&](KtLogV2::LogDirections& dirs) {
            if (dirs.Find("udp") != dirs.m_items.end()) return;
            KtNet::AddUdpDirection(dirs, output);
            added = true;
        });
        if (added) res.m_udpShutdown = std::make_shared<KtNet::UdpDirectionShutdown>(root, output);
    }
    if (!problem.empty()) root.RootLog().Add(Warning, "{}", problem);
    return res;
}

} // namespace

UdpTarget ParseLogToUdp(const std::string& text)
{
    UdpTarget target;
    const auto semi = text.find(';');
    if (semi == std::string::npos) {
        target.address = text;
        return target;
    }
    target.address = text.substr(0, semi);
    target.enabled = text.substr(semi + 1) != "off";
    return target;
}

std::wstring GetLogPathFromConfig(const AppConfig& cfg, const AppPaths& paths)
{
    const std::wstring logToFile = cfg.m_logToFile.Value();
    if (fs::path(logToFile).is_absolute()) return logToFile;
    const std::wstring folder = (fs::path(paths.DataPath()) / fs::path(logToFile)).wstring();
    const int minMb = LustraAppSetup::AppSetupInstance().LogLimits().minDiskSpaceToLogMb;
    if (!IsDebugMode() && minMb > 0) {
        // The folder may not exist yet: ask about the nearest existing parent.
        fs::path probe(folder);
        while (!probe.empty() && !Utils::Exists(probe)) probe = probe.parent_path();
        if (auto space = Utils::GetAvailableDiskSpace(probe.empty() ? fs::path(folder) : probe)) {
            if (*space <= std::uint64_t(minMb) * 1048576u) return {};
        }
    }
    return folder;
}

std::uint64_t LogFileCapBytes(int maxFiles, int maxSizeMb)
{
    const std::uint64_t total = std::uint64_t(std::max(1, maxSizeMb)) * 1048576u;
    return std::max<std::uint64_t>(1048576u, total / std::uint64_t(std::max(1, maxFiles)));
}

void CleanLogFiles(const AppConfig&, const std::wstring& currentLogFile) { CleanLogFilesBeside(currentLogFile); }

void CleanLogFilesBeside(const std::wstring& currentLogFile)
{
    const auto limits = LustraAppSetup::AppSetupInstance().LogLimits();
    const fs::path current(currentLogFile);
    CleanFilesRule rule;
    rule.path = current.parent_path().wstring();
    // The old files beside the current one, which is capped at its share.
    rule.maxCount = limits.maxLogsFiles;
    rule.maxSizeMb = std::uint32_t(limits.maxLogsSizeMb);
    rule.mask = CleanFilesPattern(QString(".*\\.%1").arg("log"));
    rule.skip = CleanFilesPattern(QRegExp::escape(QString::fromStdWString(current.filename().wstring())));
    const int res = CleanFiles(rule);
    KtLogV2::RootLog().Add(Info, "CleanLogFiles {} file(s) was(were) deleted.", res);
}

void CleanLogFilesByJson(const AppConfig& cfg)
{
    const std::wstring json = Utils::LocaleStringToUnicode(cfg.RawValue("CleanFilesJson").value_or(""));
    const auto rule = ParseCleanFilesRule(json);
    if (!rule) return;
    const int res = CleanFiles(*rule);
    if (res != -1) KtLogV2::RootLog().Add(Info, "CleanLogFiles by JSON cfg {} file(s) was(were) deleted.", res);
}

LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths)
{
    KtLogV2::LogRoot& root = KtLogV2::GetLogRoot();
    if (g_setupCompleted) {
        root.RootLog().Add(Warning, "SetupLogFromConfig() multi-call");
        return RestoreUdpDirection(root, cfg);
    }

    std::string levels = Utils::Trim(cfg.m_logNodes.Value());
    if (levels.empty()) levels = c_defaultLogNodes;
    root.SetLevels(levels);

    LogSetupInfo res;
    const std::wstring logPath = GetLogPathFromConfig(cfg, paths);
    std::string fileProblem;
    std::string udpProblem;
    // The UDP output starts its own thread: made before the root's lock is taken.
    std::shared_ptr<KtNet::LogUdpOutput> udpOutput = MakeUdpOutput(cfg, udpProblem);
    KtLogV2::ApplyConfiguredDirections(root, [&](KtLogV2::LogDirections& dirs) {
        if (cfg.m_logToCout.Value())
            dirs.Add({"cout", KtLogV2::CreateQuickFormatter(), std::make_shared<KtLogV2::LogCoutOutput>()});
        if (!logPath.empty()) {
            try {
                res.m_logFileName = AddFileDirection(cfg, dirs, logPath);
            } catch (const std::exception& e) {
                // Written once the root's lock is released: the debug log leads into the log tree.
                fileProblem = std::string("Can't start logging to file; ") + e.what();
            }
        }
        if (udpOutput) KtNet::AddUdpDirection(dirs, udpOutput);
    });
    if (udpOutput) res.m_udpShutdown = std::make_shared<KtNet::UdpDirectionShutdown>(root, udpOutput);
    if (!fileProblem.empty()) Utils::DebugLogFile::Write(fileProblem, true);
    if (!udpProblem.empty()) root.RootLog().Add(Warning, "{}", udpProblem);

    if (!IsDebugMode()) {
        if (!res.m_logFileName.empty()) CleanLogFiles(cfg, res.m_logFileName);
        CleanLogFilesByJson(cfg);
    }

    const auto limits = LustraAppSetup::AppSetupInstance().LogLimits();
    root.RootLog().Add(Info, "Direction setup for config.ini is completed");
    root.RootLog().Add(Info, L"GetLogPathFromConfig: {}\nres.m_logFileName: {}", logPath, res.m_logFileName);
    root.RootLog().Add(Info, "MaxLogsFiles = {}\nMaxLogsSizeMb = {}\nMinDiskSpaceToLogMb = {}", limits.maxLogsFiles,
                       limits.maxLogsSizeMb, limits.minDiskSpaceToLogMb);
    g_setupCompleted = true;
    return res;
}

} // namespace AppUtils
