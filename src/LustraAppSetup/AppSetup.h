#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "AppUtils/Core/LustraAppMode.h"
#include "KtMeta/KtMetaEnum.h"

namespace AppUtils { class AppPaths; }
namespace Brand { class IBrandConfig; class BrandConfig; }

namespace LustraAppSetup {

// The VDI product a VDI-module build serves; its name is Halvox's first argument and
// the sub-folder of the mode folder.
class VdiMode : public KtMeta::SmartEnumT<VdiMode>
{
public:
    enum Value { NonActive = 0, Citrix = 1, VMware = 2 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// Companion programs of the larger application's Bridge mode; only "None" here.
class BridgeType : public KtMeta::SmartEnumT<BridgeType>
{
public:
    enum Value { None = 0 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

class AppSetupParams
{
public:
    // A VDI-module set-up (fatal "IsVdi()" for another mode).
    AppSetupParams(const std::wstring& configName, const std::wstring& companyName, const std::wstring& appName,
                   AppUtils::LustraAppMode mode, const VdiMode& vdiMode, const boost::filesystem::path& appFolder);

    bool IsVdi() const;
    // Fatal outside the Bridge mode.
    BridgeType GetBridgeType() const;
    // Fatal outside the VDI modes.
    VdiMode GetVdiMode() const;

    std::wstring m_configName;
    std::wstring m_appDataName;
    std::wstring m_companyName;
    std::wstring m_appName;
    boost::filesystem::path m_appFolder;
    AppUtils::LustraAppMode m_appMode;
    std::optional<BridgeType> m_bridgeType;
    std::optional<VdiMode> m_vdiMode;

private:
    void AssertInvalidState() const;
};

// Limits of the log-file clean-up: the built-in defaults unless the options are above 0.
struct LogLimits
{
    int maxLogsFiles = 20;
    int maxLogsSizeMb = 750;
    int minDiskSpaceToLogMb = 0;
};

// The process-wide set-up: mode, configuration, resources router, brand (branded modes
// only) and folders. Created once on the start-up thread, then only read.
class AppSetup
{
public:
    explicit AppSetup(const AppSetupParams& params);
    ~AppSetup();

    const AppSetupParams& Params() const { return m_params; }
    AppUtils::LustraAppMode Mode() const { return m_params.m_appMode; }
    // Fatal in the VDI modes, which load no brand ("m_brandConfig").
    const Brand::IBrandConfig& BrandConfig() const;
    const AppUtils::AppPaths& AppPaths() const;
    // Computed once per process from the configuration; any thread.
    LustraAppSetup::LogLimits LogLimits() const;

    // The resource locations of a ResourcesPaths text: trimmed, normalised, relative
    // ones joined to appFolder.
    static std::vector<std::wstring> ResourcePaths(const std::string& option, const boost::filesystem::path& appFolder);

private:
    AppSetupParams m_params;
    std::unique_ptr<Brand::BrandConfig> m_brandConfig;
    std::unique_ptr<AppUtils::AppPaths> m_appPaths;
};

// Creates the configuration from "config.ini" and the set-up. Fatal when either exists
// already ("!g_pAppSetup", "!AppUtils::AppConfigInstanceInitialized()"); passes on the
// configuration's exceptions and the folders' std::runtime_error.
const AppSetup& AppSetupInstanceSet(const AppSetupParams& params);
// Fatal before the set-up ("g_pAppSetup").
const AppSetup& AppSetupInstance();
bool AppSetupInstanceInitialized();

namespace VdiPaths {
// The sub-folder of a VDI product ("Citrix", "VMware"); fatal for NonActive.
std::wstring GetVdiRelativePathByType(const VdiMode& t);
}
namespace BridgePaths {
// Fatal for None.
std::wstring GetBridgeRelativePathByType(const BridgeType& t);
}

} // namespace LustraAppSetup
