/*
 * Gathers the build facts, the two configuration switches and a versioned report folder, and hands
 * them to the crash reporter. The application set-up must exist by then, because the mode and the
 * paths are read from it. The build facts are handed over before the hook is installed, and the
 * log sink is in place just for the installing call.
 */
#include "LustraAppSetup/CrashHookSetup.h"

#include "AppUtils/Core/AppBuildInfo.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "CrashReporter/CrHook.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/AppSetup.h"

void InstallCrashHook()
{
    const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
    const LustraAppSetup::AppSetup& setup = LustraAppSetup::AppSetupInstance();
    const AppUtils::AppPaths& paths = setup.AppPaths();

    const AppUtils::AppBuildInfo build;
    CrashReporter::BuildInfo info;
    info.banner = build.Banner(true);
    info.fullVersion = build.FullVersion();
    info.ciJobUrl = build.CiJobUrl();
    CrashReporter::SetBuildInfo(info);

    CrashHookConfig config;
    config.vdiCrashHookEnabled = cfg.m_vdiCrashHookEnabled.Value();
    config.fullCrashDump = cfg.m_fullCrashDump.Value();
    // One module mode has a report folder of its own; the other modes share the VDI module's. The
    // version folder is appended in both cases.
    config.reportDir = AppUtils::AppendVersionDir(setup.Mode() == AppUtils::LustraAppMode::VdiModuleQuenby
                                                      ? paths.AppVdiModuleCrashReportsPath()
                                                      : paths.VdiModuleCrashReportsPath());
    // The set-up's own lines go through the root node; afterwards (also on the fatal path)
    // the crash reporter writes to the debug log again.
    CrashReporter::SetLogSink(
        [](const std::wstring& text) { KtLogV2::RootLog().Put(KtLogV2::StdTags::Info, text, true); });
    ::InstallCrashHook(config);
    CrashReporter::SetLogSink(nullptr);
}
