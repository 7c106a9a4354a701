// Starts like a deliverable: the application set-up in the VDI module mode from
// "config.ini" beside the program and the logging from the configuration; then
//   CrasherProg /entry <name> [args]   runs a named entry (CrasherEntry, MapCryptoStorage)
//   CrasherProg json                   installs the crash hook and makes DoCrashJSON's
//                                      timer on a message thread standing in for the
//                                      engine; prints "armed=<0|1>"; armed, it waits for
//                                      the crash, else it ends with 0.
#include <chrono>
#include <clocale>
#include <iostream>
#include <memory>
#include <thread>

#include <boost/filesystem/path.hpp>

#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/LogSetup.h"
#include "CrashReporterTestUtils/DebugEntries.h"
#include "CrashReporterTestUtils/DoCrashJsonTimer.h"
#include "LustraAppSetup/AppSetup.h"
#include "LustraAppSetup/CrashHookSetup.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/MapCryptoStorage.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/ThreadContext.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "iCore/ThreadRunnerFunc.h"

namespace {

int RunJsonTimer()
{
    InstallCrashHook();
    bool armed = false;
    Utils::ThreadSyncEvent made(true);
    std::unique_ptr<CrashReporterTestUtils::DoCrashJsonTimer> timer;
    iCore::ThreadRunnerFuncProfile profile;
    profile.m_threadName = "Halvox";
    iCore::ThreadRunnerFunc engine(profile, [&](iCore::MsgThread& thread) {
        timer = std::make_unique<CrashReporterTestUtils::DoCrashJsonTimer>(thread, AppUtils::AppConfigInstance());
        armed = timer->Armed();
        made.Ready();
    });
    made.Wait(Utils::ThreadContext::Infinite);
    std::cout << "armed=" << armed << std::endl;
    if (armed) {
        // The crash ends the process; this only bounds a test that went wrong.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::cout << "no crash" << std::endl;
        std::_Exit(1);
    }
    std::_Exit(0);   // the engine's timer stays on its thread
}

} // namespace

int main(int argc, char* argv[])
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Utils::ExeName::Init(argc, argv, "{", "}");
    CrashReporterTestUtils::LinkDebugEntries();
    Utils::LinkStorageTestEntry();
    Utils::DelayInitHost::Instance().DoInit();

    const boost::filesystem::path exeDir =
        boost::filesystem::path(Utils::ExeName::Instance().ExeFullName()).parent_path();
    const auto& setup = LustraAppSetup::AppSetupInstanceSet(LustraAppSetup::AppSetupParams(
        L"config.ini", L"", L"", AppUtils::LustraAppMode::VdiModule,
        LustraAppSetup::VdiMode(LustraAppSetup::VdiMode::Citrix), exeDir));
    const auto logs = std::make_unique<AppUtils::LogSetupInfo>(
        AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.AppPaths()));
    std::cout << "logFile=" << Utils::UnicodeToUtf8(logs->m_logFileName) << std::endl;

    if (argc == 2 && std::string(argv[1]) == "json") return RunJsonTimer();
    return Utils::AppEntry::Run("entry_help", true);
}
