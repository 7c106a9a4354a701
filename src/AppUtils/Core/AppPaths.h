#pragma once
#include <string>

#include "AppUtils/Core/LustraAppMode.h"
#include "ESS/CppLocation.h"

namespace AppUtils {

// The folders an application keeps its data in: the data folder under the user's
// writable data location, a mode folder per application mode and the crash-report
// folder in it. Built once on the set-up thread (creating the folders), then read-only:
// getters build new strings and may run on any thread.
class AppPaths
{
public:
    // Names are cleaned to blanks, ASCII letters and digits. An application-data name
    // that starts with ":" names the data folder itself. Throws std::runtime_error
    // "Unable to obtain user's path", "Path is empty." and, outside the VDI modes, the
    // folder-creation failure of EnsurePath.
    AppPaths(const std::wstring& companyName, const std::wstring& appName,
             const std::wstring& appDataName, LustraAppMode mode, const std::wstring& relativePath);

    // The running mode's folder; std::runtime_error "Incorrect running mode." for a mode
    // outside the enumeration.
    std::wstring DataPath() const;
    std::wstring BridgeDataPath() const;
    std::wstring VdiModuleDataPath() const;
    std::wstring AppVdiModuleDataPath() const;
    std::wstring VdiModuleCrashReportsPath() const;
    std::wstring AppVdiModuleCrashReportsPath() const;
    std::wstring AppDataPath() const { return m_dataPath; }
    LustraAppMode Mode() const { return m_mode; }
    // "mode: ...\ncompanyName: ...\nappName: ...\nappDataName: ...\ndataPath: ...\nreportPath: ...\n"
    std::wstring ToString() const;

    // Blanks, ASCII digits and letters only, in their order.
    static std::wstring CleanName(const std::wstring& name);

private:
    std::wstring m_dataPath;
    LustraAppMode m_mode;
    std::wstring m_companyName;
    std::wstring m_appName;
    std::wstring m_appDataName;
    std::wstring m_relativePath;
};

// path / "CrashReports"
std::wstring CrashReportsDir(const std::wstring& path);
// path / the full version text of the build.
std::wstring AppendVersionDir(const std::wstring& path);

// Makes sure a folder (or anything) exists at path: up to three tries 50 ms apart.
// Throws std::runtime_error "Path is empty." for an empty path, and after the third
// failed try "Unable to create path ..." when throwOnFailure is set; otherwise returns
// quietly either way.
void EnsurePath(const std::wstring& path, bool throwOnFailure);

// The last-resort exit: "AppExit, reason: <reason>" on standard error, then abort.
[[noreturn]] void AppExit(const std::wstring& reason);
[[noreturn]] void AppExit(const std::wstring& reason, const ESS::CppLocation& where);

} // namespace AppUtils
