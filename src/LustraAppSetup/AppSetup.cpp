/*
 * Builds the process-wide set-up once and hands out references to it. AppSetupInstanceSet first
 * creates the configuration, then constructs an AppSetup, which reads that configuration to start
 * the resources router, loads the brand in the branded modes and works out the application's
 * folders. The finished object is published through one global pointer, which the accessors read.
 * The order is fixed: the router needs the configuration, the brand file is found through the
 * router, and the folder names may come from the brand.
 */
#include "LustraAppSetup/AppSetup.h"

#include <atomic>
#include <mutex>

#include <QDir>
#include <QFileInfo>

#include "AppUtils/Core/AppConfigInstance.h"
#include "AppUtils/Core/AppPaths.h"
#include "AppUtils/Core/ResourcesRouter.h"
#include "Brand/BrandConfig.h"
#include "ESS/Assert.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;
using AppUtils::LustraAppMode;

namespace LustraAppSetup {

namespace {

// Stored only after the AppSetup is fully constructed, so a thread that sees a non-null pointer
// sees a complete object. Nothing here deletes it, so references from AppSetupInstance stay valid
// until the process ends.
std::atomic<AppSetup*> g_pAppSetup{nullptr};

// Names and values pair up by position and must match VdiMode::Value. The text also serves as a
// folder name through GetVdiRelativePathByType, so renaming an entry moves that product's folder.
const char* const c_vdiNames[] = {"NonActive", "Citrix", "VMware"};
const int32_t c_vdiValues[] = {0, 1, 2};
const char* const c_bridgeNames[] = {"None"};
const int32_t c_bridgeValues[] = {0};

// A leading ":" marks a path inside Qt's resource system, which must not be joined to a folder on
// disk.
bool IsAbsoluteResourcePath(const QString& p) { return p.startsWith(":") || QDir::isAbsolutePath(p); }

} // namespace

const KtMeta::EnumRawInfo& VdiMode::Table()
{
    // Built on the first call, which C++ makes thread-safe, so use does not depend on the
    // initialisation order of other files.
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(c_vdiNames, c_vdiValues);
    return info;
}

const KtMeta::EnumRawInfo& BridgeType::Table()
{
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(c_bridgeNames, c_bridgeValues);
    return info;
}

// ---------------------------------------------------------------- parameters

AppSetupParams::AppSetupParams(const std::wstring& configName, const std::wstring& companyName,
                               const std::wstring& appName, LustraAppMode mode, const VdiMode& vdiMode,
                               const fs::path& appFolder)
    : m_configName(configName), m_companyName(companyName), m_appName(appName), m_appFolder(appFolder),
      m_appMode(mode)
{
    ESS_ASSERT(IsVdi());
    m_vdiMode = vdiMode;
    AssertInvalidState();
}

bool AppSetupParams::IsVdi() const
{
    return m_appMode == LustraAppMode::VdiModule || m_appMode == LustraAppMode::VdiModuleQuenby;
}

BridgeType AppSetupParams::GetBridgeType() const
{
    ESS_ASSERT(m_appMode == LustraAppMode::Bridge);
    // m_bridgeType is a public optional, so the mode alone does not prove that it is filled;
    // reading an empty one would be undefined.
    ESS_ASSERT(m_bridgeType);
    return *m_bridgeType;
}

VdiMode AppSetupParams::GetVdiMode() const
{
    ESS_ASSERT(IsVdi());
    ESS_ASSERT(m_vdiMode);
    return *m_vdiMode;
}

// Despite its name it passes only for a consistent state: Softphone with neither type, Bridge with
// just the bridge type, a VDI mode with just the VDI type. It runs in the constructor only, so
// later changes to the public fields are not checked.
void AppSetupParams::AssertInvalidState() const
{
    ESS_ASSERT(( m_appMode == LustraAppMode::Softphone && !m_bridgeType && !m_vdiMode ) ||
               ( m_appMode == LustraAppMode::Bridge && m_bridgeType && !m_vdiMode ) ||
               ( IsVdi() && m_vdiMode && !m_bridgeType ));
}

// ---------------------------------------------------------------- set-up

std::vector<std::wstring> AppSetup::ResourcePaths(const std::string& option, const fs::path& appFolder)
{
    Utils::ManagedList<std::string> pieces;
    Utils::Split(option, ";", pieces, false);
    std::vector<std::wstring> out;
    for (unsigned i = 0; i < pieces.Size(); ++i) {
        // Trimming comes before the absolute test, or a space before ":/res" would make it look
        // relative. With appFolder "/opt/app", the text ":/res; extra" keeps the first piece as it
        // is and turns the second into "/opt/app/extra", in the order given.
        const QString text =
            AppUtils::ResourcesRouter::Normalize(QString::fromStdString(Utils::Trim(*pieces[i])));
        if (IsAbsoluteResourcePath(text)) {
            out.push_back(text.toStdWString());
        } else {
            // Normalised a second time because the join brings in appFolder's own spelling and
            // separators.
            const QString joined = QString::fromStdWString((appFolder / fs::path(text.toStdWString())).wstring());
            out.push_back(AppUtils::ResourcesRouter::Normalize(joined).toStdWString());
        }
    }
    return out;
}

AppSetup::AppSetup(const AppSetupParams& params) : m_params(params)
{
    const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
    AppUtils::ResourcesRouter::Initialize(ResourcePaths(cfg.m_resourcesPaths.Value(), m_params.m_appFolder));

    const LustraAppMode mode = m_params.m_appMode;
    const bool branded = mode == LustraAppMode::Softphone || mode == LustraAppMode::Bridge;
    if (branded) {
        const QString path = AppUtils::ResourcesRouter::Instance().GetPath(L"brand.ini", 3);
        // The string literal is always true, so it does not affect the check; it only adds a
        // readable reason to the asserted expression.
        ESS_ASSERT(!path.isEmpty() && QFileInfo::exists(path) && "Brand config file does not exist");
        m_brandConfig = std::make_unique<Brand::BrandConfig>(path.toStdWString());
    }

    std::wstring company = m_params.m_companyName;
    std::wstring appName = m_params.m_appName;
    // In the branded modes the brand replaces both names from the parameters; the VDI modes keep
    // the parameters' names.
    if (branded) {
        const auto substitute = m_brandConfig->GetSubstitutor();
        company = substitute(L"<CompanyName>");
        appName = m_brandConfig->GetCommon().m_appDataPath;
    }
    // An explicit m_appDataName wins even over the brand; when empty, the name chosen above is
    // used.
    const std::wstring appDataName = m_params.m_appDataName.empty() ? appName : m_params.m_appDataName;
    std::wstring relative;
    if (mode == LustraAppMode::Bridge && m_params.m_bridgeType &&
        m_params.m_bridgeType->CastToInt() != BridgeType::None)
        relative = BridgePaths::GetBridgeRelativePathByType(*m_params.m_bridgeType);
    // The NonActive test is needed because GetVdiRelativePathByType asserts on it. Citrix gives
    // "Citrix", while NonActive leaves the relative path empty.
    if (m_params.IsVdi() && m_params.m_vdiMode->CastToInt() != VdiMode::NonActive)
        relative = VdiPaths::GetVdiRelativePathByType(*m_params.m_vdiMode);

    m_appPaths = std::make_unique<AppUtils::AppPaths>(company, appName, appDataName, mode, relative);
    Utils::DebugLogFile::Write(m_appPaths->ToString(), false);
}

// Defined here because the header only forward-declares Brand::BrandConfig and AppUtils::AppPaths,
// and unique_ptr needs the complete types to delete them.
AppSetup::~AppSetup() = default;

const Brand::IBrandConfig& AppSetup::BrandConfig() const
{
    ESS_ASSERT(m_brandConfig);
    return *m_brandConfig;
}

const AppUtils::AppPaths& AppSetup::AppPaths() const
{
    ESS_ASSERT(m_appPaths);
    return *m_appPaths;
}

LustraAppSetup::LogLimits AppSetup::LogLimits() const
{
    // The lambda runs on the first call only, so later configuration changes have no effect. A
    // size option of 0 or -5 keeps 750, while 100 replaces it.
    static const LustraAppSetup::LogLimits limits = [] {
        LustraAppSetup::LogLimits l;
        const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
        if (cfg.m_maxLogsFiles.Value() > 0) l.maxLogsFiles = cfg.m_maxLogsFiles.Value();
        if (cfg.m_maxLogsSizeMb.Value() > 0) l.maxLogsSizeMb = cfg.m_maxLogsSizeMb.Value();
        if (cfg.m_minDiskSpaceToLogMb.Value() > 0) l.minDiskSpaceToLogMb = cfg.m_minDiskSpaceToLogMb.Value();
        return l;
    }();
    return limits;
}

const AppSetup& AppSetupInstanceSet(const AppSetupParams& params)
{
    ESS_ASSERT(!g_pAppSetup.load());
    ESS_ASSERT(!AppUtils::AppConfigInstanceInitialized());
    AppUtils::AppConfigParams cfgParams;
    cfgParams.m_configName = params.m_configName;
    cfgParams.m_appFolder = params.m_appFolder;
    // Only the Softphone mode asks for a missing configuration to be fatal.
    cfgParams.m_missingIsFatal = params.m_appMode == LustraAppMode::Softphone;
    AppUtils::AppConfigInstanceSet(cfgParams);

    // The constructor reads the configuration, so that must be set first. If the constructor
    // throws, g_pAppSetup stays null although the configuration has already been set.
    auto setup = std::make_unique<AppSetup>(params);
    g_pAppSetup = setup.release();
    return *g_pAppSetup;
}

const AppSetup& AppSetupInstance()
{
    AppSetup* p = g_pAppSetup.load();
    ESS_ASSERT(p);
    return *p;
}

// Lets a caller ask first, since AppSetupInstance asserts when nothing is set.
bool AppSetupInstanceInitialized() { return g_pAppSetup.load() != nullptr; }

std::wstring VdiPaths::GetVdiRelativePathByType(const VdiMode& t)
{
    ESS_ASSERT(t.CastToInt() != VdiMode::NonActive);
    return Utils::LocaleStringToUnicode(t.ToString());
}

std::wstring BridgePaths::GetBridgeRelativePathByType(const BridgeType& t)
{
    ESS_ASSERT(t.CastToInt() != BridgeType::None);
    return Utils::LocaleStringToUnicode(t.ToString());
}

} // namespace LustraAppSetup
