// Starts like a deliverable: reads "config.ini" beside itself, sets up the application in
// the VDI module mode, the logging from the configuration and the crash hook, then
// reports what it made on standard output ("key=value" lines and the directions).
//   [vdiMode] [assert] [dropudp]
#include <clocale>
#include <iostream>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "AppUtils/LogSetup.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/AppSetup.h"
#include "LustraAppSetup/CrashHookSetup.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace {

// Records written during static initialisation, long before the configuration.
struct EarlyRecords
{
    EarlyRecords()
    {
        // No direction from the configuration exists yet.
        // DefaultStartWritesAScrambledLogThatDecodes expects these records in the final log, in
        // this order.
        m_log = new KtLogV2::Log(KtLogV2::RootLog(), "Early");
        for (int i = 1; i <= 3; ++i) m_log->Add(KtLogV2::StdTags::Info, "early record {}", i);
    }
    KtLogV2::Log* m_log;
} g_early;

int App(const Utils::ArgStringList& args)
{
    std::string vdi = "Citrix";
    bool doAssert = false, dropUdp = false;
    for (const auto& a : args) {
        // Whatever is not one of the two switches is taken as the VDI mode; of several the last
        // wins.
        if (a == "assert") doAssert = true;
        else if (a == "dropudp") dropUdp = true;
        else vdi = a;
    }
    LustraAppSetup::VdiMode mode;
    mode.FromString(vdi, true);
    // The program's own folder, not the current one, so the tests can start it from anywhere.
    const boost::filesystem::path exeDir =
        boost::filesystem::path(Utils::ExeName::Instance().ExeFullName()).parent_path();
    const auto& setup = LustraAppSetup::AppSetupInstanceSet(LustraAppSetup::AppSetupParams(
        L"config.ini", L"", L"", AppUtils::LustraAppMode::VdiModule, mode, exeDir));

    // The set-up comes first because the configuration and the paths are taken from it. Logging
    // comes before the crash hook so that the hook's own lines reach the configured log. The
    // result is held by pointer so that "dropudp" can end it early.
    auto info = std::make_unique<AppUtils::LogSetupInfo>(
        AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.AppPaths()));
    InstallCrashHook();

    KtLogV2::Log log(KtLogV2::RootLog(), "App");
    log.Add(KtLogV2::StdTags::Info, "started in {}", vdi);

    const auto limits = setup.LogLimits();
    // The closing std::endl flushes, so the tests get these values even when the assertion below
    // ends the process.
    std::cout << "debugMode=" << AppUtils::IsDebugMode() << "\n"
              << "logFile=" << Utils::UnicodeToUtf8(info->m_logFileName) << "\n"
              << "dataPath=" << Utils::UnicodeToUtf8(setup.AppPaths().DataPath()) << "\n"
              << "crashDir=" << Utils::UnicodeToUtf8(AppUtils::AppendVersionDir(setup.AppPaths().VdiModuleCrashReportsPath())) << "\n"
              << "limits=" << limits.maxLogsFiles << "/" << limits.maxLogsSizeMb << "/" << limits.minDiskSpaceToLogMb << "\n"
              << "directions:\n" << Utils::UnicodeToUtf8(KtLogV2::GetLogRoot().DirectionsText()) << "\n"
              << "end directions" << std::endl;
    if (dropUdp) {
        // Destroying the set-up result takes the UDP direction away, while the console direction
        // stays; the second listing shows it.
        info.reset();
        std::cout << "after drop:\n" << Utils::UnicodeToUtf8(KtLogV2::GetLogRoot().DirectionsText()) << "\n"
                  << "end directions" << std::endl;
    }
    // The literal is true as a condition, so false decides; it is there to put its words into the
    // failure text.
    if (doAssert) ESS_ASSERT(false && "start program test assertion");
    log.Add(KtLogV2::StdTags::Info, "Exit!");
    return 0;
}

// Registered during static initialisation under the name that main passes to Run.
const Utils::AppEntryRegistrar g_app("app", &App, false);

} // namespace

int main(int argc, char* argv[])
{
    // Sets just the character type, so number formatting keeps the "C" rules.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Must come before App, which derives the configuration folder from the program name.
    Utils::ExeName::Init(argc, argv, "{", "}");
    Utils::DelayInitHost::Instance().DoInit();
    AppUtils::LoadingLog().Add(KtLogV2::StdTags::Info, "main()");
    return Utils::AppEntry::Run("app", AppUtils::IsDebugMode());
}
