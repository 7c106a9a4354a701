/*
 * Keeps the process-wide configuration pointer, the once-only debug-mode answer and the start-up
 * log node. Set-up builds the whole configuration before storing the pointer, which readers then
 * load from an atomic without a lock. The debug-mode test does not depend on the configuration,
 * and it is handed to the logging library during static initialisation.
 */
#include "AppUtils/Core/AppConfigInstance.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "KtLogV2/KtLogDefaultCfg.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Platform/OsServices.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils {

namespace {

std::atomic<AppConfig*> g_pCfg{nullptr};

std::once_flag g_debugModeOnce;
bool g_debugMode = false;
std::atomic<bool> g_noDebugConsole{false};  // set by a host process (the plug-in) that owns the console

// The logging library asks for the debug mode when its delayed initialisers run.
const bool g_debugModeSourceSet = [] {
    KtLogV2::SetDebugModeSource(&IsDebugMode);
    return true;
}();

} // namespace

AppConfig& AppConfigInstanceSet(const AppConfigParams& params)
{
    ESS_ASSERT(g_pCfg.load() == 0);
    try {
        auto cfg = std::make_unique<AppConfig>(params);
        // Ownership is given up here: nothing deletes the object, so references handed out stay
        // valid until the process ends.
        g_pCfg = cfg.release();
        return *g_pCfg;
    } catch (const std::exception& e) {
        const std::string text = std::string("Configuration failed: ") + e.what();
        std::cerr << text << std::endl;
        Utils::DebugLogFile::Write(text, true);
        throw;
    }
}

const AppConfig& AppConfigInstance()
{
    AppConfig* p = g_pCfg.load();
    ESS_ASSERT(p != 0);
    return *p;
}

bool AppConfigInstanceInitialized() { return g_pCfg.load() != nullptr; }

void ForbidDebugModeConsole(bool forbid) { g_noDebugConsole = forbid; }

bool IsDebugMode()
{
    // Concurrent first callers wait for this block, which makes the plain bool readable afterwards
    // without a lock. Creating the marker or changing the console flag later has no effect.
    std::call_once(g_debugModeOnce, [] {
        const fs::path exe(Utils::ExeName::Instance().ExeFullName());
        boost::system::error_code ec;
        const fs::file_status st = fs::status(exe.parent_path() / "debug.mode", ec);
        g_debugMode = !ec && fs::exists(st);
        if (g_debugMode && !g_noDebugConsole.load()) Platform::EnsureConsole();
    });
    return g_debugMode;
}

KtLogV2::Log& LoadingLog()
{
    // Allocated and left undeleted, so the node itself outlasts static destruction.
    static KtLogV2::Log* log = new KtLogV2::Log(KtLogV2::RootLog(), "Loading");
    return *log;
}

} // namespace AppUtils
