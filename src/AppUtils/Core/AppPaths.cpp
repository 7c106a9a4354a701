/*
 * Works out the folders for an application's data and creates them during construction. The
 * constructor extends the user's writable folder by the cleaned company, application and data
 * names, creating each level, and then creates the running mode's own folder. The path getters
 * afterwards only join stored strings. The exit functions stand apart: they print a reason and end
 * the process at once.
 */
#include "AppUtils/Core/AppPaths.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/Core/AppBuildInfo.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils {

namespace {

const wchar_t* const c_bridgeFolder = L"Bridge";
const wchar_t* const c_vdiModuleFolder = L"VaVaDovUrurer";
const wchar_t* const c_appVdiModuleFolder = L"KtAppVdiModule";
const wchar_t* const c_crashReportsFolder = L"CrashReports";

// Joins path elements, leaving out empty ones.
std::wstring Join(const std::wstring& base, const std::wstring& a, const std::wstring& b = {})
{
    fs::path p(base);
    if (!a.empty()) p /= a;
    if (!b.empty()) p /= b;
    return p.wstring();
}

[[noreturn]] void ThrowBadMode() { throw std::runtime_error("Incorrect running mode."); }

} // namespace

AppPaths::AppPaths(const std::wstring& companyName, const std::wstring& appName,
                   const std::wstring& appDataName, LustraAppMode mode, const std::wstring& relativePath)
    : m_mode(mode), m_relativePath(relativePath)
{
    std::wstring base = Platform::GetWritableDataDir();
    if (base.empty()) throw std::runtime_error("Unable to obtain user's path");

    m_companyName = CleanName(companyName);
    if (!m_companyName.empty()) base = Join(base, m_companyName);
    // In the two VDI modes a folder that cannot be created does not stop construction, so the
    // getters may then return paths that do not exist.
    const bool throwOnFailure = mode != LustraAppMode::VdiModule && mode != LustraAppMode::VdiModuleQuenby;
    EnsurePath(base, throwOnFailure);

    m_appName = CleanName(appName);
    m_appDataName = CleanName(appDataName);
    // Equal names share one level. Under base/Co, application "Phone" with data name "Phone" gives
    // base/Co/Phone, while data name "Work" gives base/Co/Phone/Work. The cleaned names are
    // compared, so "Phone!" equals "Phone". An empty data name leaves the application folder as
    // the data folder.
    if (m_appName != m_appDataName) {
        base = Join(base, m_appName);
        EnsurePath(base, throwOnFailure);
    }

    // The raw name is tested because cleaning drops the colon. ":/srv/phone" gives the data path
    // /srv/phone and the stored name "phone". A lone ":" gives an empty path, for which EnsurePath
    // throws in every mode.
    if (!appDataName.empty() && appDataName[0] == L':') {
        m_dataPath = appDataName.substr(1);
        m_appDataName = fs::path(m_dataPath).filename().wstring();
    } else {
        m_dataPath = Join(base, m_appDataName);
    }
    EnsurePath(m_dataPath, throwOnFailure);

    // The getters used here join m_dataPath and m_relativePath, so this must follow the assignment
    // of the data path. Softphone mode uses the data folder itself, which already exists by now.
    switch (mode) {
    case LustraAppMode::Bridge: EnsurePath(BridgeDataPath(), throwOnFailure); break;
    case LustraAppMode::VdiModule: EnsurePath(VdiModuleDataPath(), throwOnFailure); break;
    case LustraAppMode::VdiModuleQuenby: EnsurePath(AppVdiModuleDataPath(), throwOnFailure); break;
    default: break;
    }
}

std::wstring AppPaths::CleanName(const std::wstring& name)
{
    std::wstring out;
    for (wchar_t c : name) {
        // Dots and separators are dropped, so a name cannot add folder levels: "My App, v2.0/x"
        // becomes "My App v20x". A name made only of non-ASCII letters becomes empty.
        if (c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'))
            out += c;
    }
    return out;
}

std::wstring AppPaths::DataPath() const
{
    switch (m_mode) {
    case LustraAppMode::Softphone: return m_dataPath;
    case LustraAppMode::Bridge: return BridgeDataPath();
    case LustraAppMode::VdiModule: return VdiModuleDataPath();
    case LustraAppMode::VdiModuleQuenby: return AppVdiModuleDataPath();
    }
    ThrowBadMode();
}

std::wstring AppPaths::BridgeDataPath() const { return Join(m_dataPath, c_bridgeFolder, m_relativePath); }
std::wstring AppPaths::VdiModuleDataPath() const { return Join(m_dataPath, c_vdiModuleFolder, m_relativePath); }
std::wstring AppPaths::AppVdiModuleDataPath() const
{
    return Join(m_dataPath, c_appVdiModuleFolder, m_relativePath);
}
std::wstring AppPaths::VdiModuleCrashReportsPath() const { return CrashReportsDir(VdiModuleDataPath()); }
std::wstring AppPaths::AppVdiModuleCrashReportsPath() const { return CrashReportsDir(AppVdiModuleDataPath()); }

std::wstring AppPaths::ToString() const
{
    const std::wstring data = DataPath();
    return fmt::format(L"mode: {}\ncompanyName: {}\nappName: {}\nappDataName: {}\ndataPath: {}\nreportPath: {}\n",
                       Utils::LocaleStringToUnicode(AppUtils::ToString(m_mode)), m_companyName, m_appName,
                       m_appDataName, data, CrashReportsDir(data));
}

std::wstring CrashReportsDir(const std::wstring& path) { return Join(path, c_crashReportsFolder); }

std::wstring AppendVersionDir(const std::wstring& path)
{
    // Version 4.1.2 with build number 77 gives <path>/4.1.2.77. Constructing the build record also
    // checks the version, which is fatal when it is malformed.
    return (fs::path(path) / fs::path(AppBuildInfo().FullVersion())).wstring();
}

void EnsurePath(const std::wstring& path, bool throwOnFailure)
{
    if (path.empty()) throw std::runtime_error("Path is empty.");
    const fs::path p(path);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        boost::system::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        // Testing again on each try also accepts a folder that another process has created in the
        // meantime.
        if (!ec && fs::exists(st)) return;
        ec.clear();
        fs::create_directories(p, ec);
        if (!ec) return;
        // The throw comes before the pause, so a reported failure takes two pauses, about 100 ms,
        // while a quiet one takes three, about 150 ms.
        if (throwOnFailure && attempt == 3) {
            throw std::runtime_error(fmt::format("Unable to create path \"{}\" with error {} \"{}\"",
                                                 Utils::UnicodeToLocaleString(path), ec.value(), ec.message()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void AppExit(const std::wstring& reason)
{
    // The reason is written out before the exit because _exit runs no destructors or exit handlers
    // and flushes no C streams.
    std::cerr << "AppExit, reason: " << Utils::UnicodeToUtf8(reason) << std::endl;
    // No clean-up, and never a success code.
    ::_exit(Platform::FatalExitCode);
}

void AppExit(const std::wstring& reason, const ESS::CppLocation& where)
{
    AppExit(reason + L" @ " + where.ToWString());
}

} // namespace AppUtils
