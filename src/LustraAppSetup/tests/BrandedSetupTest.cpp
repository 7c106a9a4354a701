// The Softphone and Bridge set-ups with "brand.ini" found through the resources router.
// Each set-up runs in a child process: the set-up is once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "AppUtils/Core/AppPaths.h"
#include "AppUtils/tests/TestDirs.h"
#include "Brand/IBrandConfig.h"
#include "LustraAppSetup/AppSetup.h"
#include "TestSupport/FatalAssertion.h"

namespace fs = boost::filesystem;
using AppUtils::LustraAppMode;
using LustraAppSetup::AppSetupParams;

namespace {

// An application folder with an empty "config.ini" and, when asked, the brand fixture.
fs::path MakeAppFolder(const TestDirs& dirs, bool withBrand)
{
    const fs::path app = dirs.Root() / "app";
    fs::create_directories(app);
    dirs.Write("app/config.ini", "");
    if (withBrand) fs::copy_file(KT_BRAND_FIXTURE, app / "brand.ini");
    return app;
}

// Parameters of a branded mode, set field by field from a VDI set.
AppSetupParams BrandedParams(LustraAppMode mode, const fs::path& app)
{
    // An absolute configuration path: this test program is not the deliverable.
    AppSetupParams p((app / "config.ini").wstring(), L"", L"", LustraAppMode::VdiModule,
                     LustraAppSetup::VdiMode(LustraAppSetup::VdiMode::Citrix), app);
    p.m_appMode = mode;
    p.m_vdiMode.reset();
    if (mode == LustraAppMode::Bridge) p.m_bridgeType = LustraAppSetup::BridgeType(LustraAppSetup::BridgeType::None);
    return p;
}

// Runs the set-up and checks its folders; exits 0 when they are right, else 1 with the
// difference on standard error.
[[noreturn]] void SetUpAndCheck(LustraAppMode mode)
{
    TestDirs dirs;
    const AppSetupParams params = BrandedParams(mode, MakeAppFolder(dirs, true));
    const LustraAppSetup::AppSetup& setup = LustraAppSetup::AppSetupInstanceSet(params);
    // "<CompanyName>" of the brand, then its data path (the program alias, since the
    // file has no "AppDataPath").
    const fs::path company = dirs.Data() / "Vektor Telecom";
    const fs::path data = company / "Vektor Telecom Phone";
    const std::wstring want = mode == LustraAppMode::Bridge ? setup.AppPaths().BridgeDataPath() : data.wstring();
    bool ok = setup.AppPaths().AppDataPath() == data.wstring() && setup.AppPaths().DataPath() == want &&
              fs::is_directory(want) && fs::is_directory(company) &&
              setup.BrandConfig().GetBrand().m_name == "America";
    if (mode == LustraAppMode::Bridge) ok = ok && want.rfind(data.wstring(), 0) == 0 && want != data.wstring();
    std::fprintf(stderr, "data path: %ls\nmode path: %ls\n", setup.AppPaths().AppDataPath().c_str(),
                 setup.AppPaths().DataPath().c_str());
    std::_Exit(ok ? 0 : 1);
}

} // namespace

TEST(BrandedSetup, SoftphoneAndBridgeFoldersFromTheBrand)
{
    for (LustraAppMode mode : {LustraAppMode::Softphone, LustraAppMode::Bridge}) {
        SCOPED_TRACE(AppUtils::ToString(mode));
        EXPECT_EXIT(SetUpAndCheck(mode), testing::ExitedWithCode(0), "data path: .*/Vektor Telecom/Vektor Telecom Phone\n");
    }
}

TEST(BrandedSetup, MissingBrandFileIsFatal)
{
    TestDirs dirs;
    const AppSetupParams params = BrandedParams(LustraAppMode::Softphone, MakeAppFolder(dirs, false));
    EXPECT_EXIT(LustraAppSetup::AppSetupInstanceSet(params), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion(
                    "!path.isEmpty() && QFileInfo::exists(path) && \"Brand config file does not exist\"",
                    "AppSetup.cpp", "AppSetup"));
}
