/*
 * Checks how AppPaths composes and creates data folders for the running mode, and how AppBuildInfo
 * and AppVersion turn build data into texts and version numbers. The path tests make a TestDirs
 * first, because constructing an AppPaths creates folders and the data location must already be
 * private by then. The build tests fill a BuildInfo record, alter its fields step by step and
 * compare the texts. Depending on the case, a failure shows as an exception, as a quiet
 * continuation in the VDI mode or as an exit with code 3.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "AppUtils/Core/AppBuildInfo.h"
#include "AppUtils/Core/AppPaths.h"
#include "ESS/Exception.h"
#include "Utils/Core/MsWaveWriter.h"
#include "Utils/Core/LexicalCastV2.h"
#include "TestDirs.h"
#include "TestSupport/Fatal.h"

namespace fs = boost::filesystem;
using namespace AppUtils;

TEST(AppPaths, CitrixModuleFolders)
{
    TestDirs dirs;
    AppPaths paths(L"", L"", L"", LustraAppMode::VdiModule, L"Citrix");
    const fs::path mode = dirs.Data() / "VaVaDovUrurer" / "Citrix";
    // AppDataPath is the base alone, while DataPath adds the levels of the mode and of the last
    // constructor argument.
    EXPECT_EQ(paths.AppDataPath(), dirs.Data().wstring());
    EXPECT_EQ(paths.DataPath(), mode.wstring());
    EXPECT_TRUE(fs::is_directory(mode));
    EXPECT_EQ(paths.VdiModuleCrashReportsPath(), (mode / "CrashReports").wstring());
    EXPECT_FALSE(fs::exists(mode / "CrashReports"));   // made by the first crash
    EXPECT_EQ(paths.AppVdiModuleCrashReportsPath(),
              (dirs.Data() / "KtAppVdiModule" / "Citrix" / "CrashReports").wstring());
    // The full version becomes one more folder level, so reports of different versions do not mix.
    EXPECT_EQ(AppendVersionDir(paths.VdiModuleCrashReportsPath()),
              (mode / "CrashReports" / AppBuildInfo().FullVersion()).wstring());
    EXPECT_EQ(paths.ToString(), L"mode: VdiModule\ncompanyName: \nappName: \nappDataName: \ndataPath: " +
                                    mode.wstring() + L"\nreportPath: " + (mode / "CrashReports").wstring() + L"\n");

    // An empty last argument adds no level, so the data path ends one folder higher.
    AppPaths nonActive(L"", L"", L"", LustraAppMode::VdiModule, L"");
    EXPECT_EQ(nonActive.DataPath(), (dirs.Data() / "VaVaDovUrurer").wstring());
}

TEST(AppPaths, DebugCallsFolderOfTheRunningMode)
{
    TestDirs dirs;
    AppPaths paths(L"", L"", L"", LustraAppMode::VdiModule, L"Citrix");
    const fs::path folder = dirs.Data() / "VaVaDovUrurer" / "Citrix" / "DebugCalls";
    EXPECT_EQ(folder.wstring(), Utils::DebugCallsFolder(paths));
    EXPECT_TRUE(fs::is_directory(folder));
    // Mode 7 leads to an exception rather than to some fallback folder.
    EXPECT_THROW(Utils::DebugCallsFolder(AppPaths(L"", L"", L"", LustraAppMode(7), L"")), std::runtime_error);
}

TEST(AppPaths, NamesAndLevels)
{
    TestDirs dirs;
    // The comma and the dot are cleaned from the company name, and equal application and data
    // names give one "App" level, not two.
    AppPaths same(L"Acme, Inc.", L"App", L"App", LustraAppMode::Softphone, L"");
    EXPECT_EQ(same.DataPath(), (dirs.Data() / "Acme Inc" / "App").wstring());
    EXPECT_EQ(same.ToString().find(L"companyName: Acme Inc\n") != std::wstring::npos, true);

    // Different names give a level each, and below them this mode and the last argument add
    // Bridge/Tool.
    AppPaths all(L"Co", L"App", L"Data", LustraAppMode::Bridge, L"Tool");
    EXPECT_EQ(all.AppDataPath(), (dirs.Data() / "Co" / "App" / "Data").wstring());
    EXPECT_TRUE(fs::is_directory(dirs.Data() / "Co" / "App" / "Data" / "Bridge" / "Tool"));

    const fs::path explicitDir = dirs.Root() / "explicit" / "Here";
    // A leading colon marks the data name as a complete path, used without the colon. The company
    // and application folders are still created, and ToString shows just the last part of the
    // path.
    AppPaths expl(L"Co", L"App", L":" + explicitDir.wstring(), LustraAppMode::Softphone, L"");
    EXPECT_EQ(expl.AppDataPath(), explicitDir.wstring());
    EXPECT_TRUE(fs::is_directory(explicitDir));
    EXPECT_TRUE(fs::is_directory(dirs.Data() / "Co" / "App"));
    EXPECT_NE(expl.ToString().find(L"appDataName: Here\n"), std::wstring::npos);

    // Letters a to z, digits and the blank survive here, while the slash, dot, accented letter and
    // hyphen are dropped.
    EXPECT_EQ(AppPaths::CleanName(L"a/b.c d\u00e9-9"), L"abc d9");
    EXPECT_EQ(CrashReportsDir(L"/x"), L"/x/CrashReports");
}

TEST(AppPaths, CreationFailures)
{
    TestDirs dirs;
    // A regular file where a folder should be counts as existing.
    dirs.Write((dirs.Data() / "VaVaDovUrurer").string().substr(dirs.Root().string().size() + 1), "file");
    AppPaths vdi(L"", L"", L"", LustraAppMode::VdiModule, L"");
    EXPECT_TRUE(fs::is_regular_file(dirs.Data() / "VaVaDovUrurer"));

    // Below that file nothing can be made: the VDI mode goes on after three tries, the
    // Softphone mode throws.
    const auto start = std::chrono::steady_clock::now();
    AppPaths quiet(L"", L"", L"", LustraAppMode::VdiModule, L"Citrix");
    // The lower bound shows that the tries are separated by pauses; a steady clock is not
    // disturbed by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // Write takes a path relative to the root, so the root's text and the slash after it are cut
    // off, hence the + 1.
    dirs.Write((dirs.Data() / "Blocked").string().substr(dirs.Root().string().size() + 1), "file");
    try {
        AppPaths loud(L"Blocked", L"App", L"", LustraAppMode::Softphone, L"");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to create path \""), std::string::npos) << e.what();
    }
    EXPECT_THROW(EnsurePath(L"", false), std::runtime_error);
    EXPECT_THROW(AppPaths(L"", L"", L"", LustraAppMode(7), L"").DataPath(), std::runtime_error);
}

TEST(AppPathsDeath, BadModeTextEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The alternation accepts the message at the start of any line, and [^\n]* keeps the match
    // within that line.
    EXPECT_EXIT(ToString(LustraAppMode(9)), testing::ExitedWithCode(3), "(^|\n)AppExit, reason: bad value @ [^\n]*LustraAppMode");
    EXPECT_EQ(ToString(LustraAppMode::VdiModuleQuenby), "VdiModuleQuenby");
}

TEST(AppBuildInfo, Texts)
{
    AppBuildInfo::BuildInfo info;
    info.programName = "Prog";
    info.brand = "Velmora";
    info.version = "3.2.1";
    info.buildNumber = 17;
    info.ciJobName = "velmora/linux";
    info.buildHost = "builder";
    info.gitBranch = "release/3.2.1";
    info.gitCommit = "abc";
    const AppBuildInfo dev(info);
    EXPECT_EQ(dev.FullVersion(), "3.2.1.17");
    EXPECT_EQ(dev.BuildText(), "Dev:velmora/linux@builder");
    EXPECT_EQ(dev.CiJobUrl(), "");
    // The expected date and time come from the class itself, so the comparison holds whenever the
    // code was compiled.
    const std::string when = AppBuildInfo::CompileDate() + " " + AppBuildInfo::CompileTime();
    EXPECT_EQ(dev.Banner(false), "Prog (Brand: Velmora) ver. 3.2.1.17 (build " + when +
                                     " Dev:velmora/linux@builder; git release/3.2.1 abc)");
    // With true, placeholders replace the program and brand names. rfind with position 0 tests for
    // a prefix.
    EXPECT_EQ(dev.Banner(true).rfind("<ProgramName> (Brand: <BrandName>) ver. 3.2.1.17", 0), 0u);

    // A job number turns the build from Dev into CI and appears in both the text and the job
    // address.
    info.ciJobNumber = 42;
    const AppBuildInfo ci(info);
    EXPECT_EQ(ci.BuildText(), "CI:velmora/linux.42@builder");
    EXPECT_NE(ci.CiJobUrl().find("/job/velmora/linux/42/"), std::string::npos);
    EXPECT_EQ(ci.CiJobUrl().rfind("http://", 0), 0u);
    // The number alone still makes it a CI build, with nothing before the dot, but without a job
    // name there is no address.
    info.ciJobName.clear();
    EXPECT_EQ(AppBuildInfo(info).BuildText().rfind("CI:.", 0), 0u);
    EXPECT_EQ(AppBuildInfo(info).CiJobUrl(), "");

    // The compiled-in record reads as a version.
    const AppBuildInfo built;
    EXPECT_NO_THROW(AppVersion v(built.FullVersion()));
    EXPECT_FALSE(built.Info().gitCommit.empty());
}

TEST(AppBuildInfo, Versions)
{
    // The empty part between the two dots is skipped, which leaves the four parts a version needs.
    const AppVersion v("1..2.3.4");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 3u);
    EXPECT_EQ(v.build, 4u);
    try {
        AppVersion bad("1.2.3");
        FAIL();
    } catch (const ESS::Exception& e) {
        EXPECT_EQ(e.Message(), L"Bad parsed size!");
    }
    // Four parts are present, so the count passes and the conversion of "x" fails with a different
    // exception.
    EXPECT_THROW(AppVersion("1.2.x.4"), BadLexicalCast);
}

TEST(AppBuildInfoDeath, BrokenVersion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AppBuildInfo::BuildInfo info;
    // The build number is still 0, so the full version is "1.2.0": three parts where four are
    // needed, which ends the process inside the constructor.
    info.version = "1.2";
    EXPECT_EXIT(AppBuildInfo{info}, testing::ExitedWithCode(3), ::TestSupport::FatalText("^Can't parse app version '1.2.0'; Exception \n>>>\nBad parsed size!$"));
}
