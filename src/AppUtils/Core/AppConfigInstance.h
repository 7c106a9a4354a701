#pragma once
#include "AppUtils/Core/AppConfig.h"

namespace KtLogV2 { class Log; }

namespace AppUtils {

// The process configuration, created once on the start-up thread before any reader
// exists and never destroyed. Fatal on a second call ("g_pCfg == 0"). A construction
// that throws leaves no instance; its reason is written to standard error and to the
// debug log before the exception passes on, since logging is not set up yet.
AppConfig& AppConfigInstanceSet(const AppConfigParams& params);
// Fatal before the set-up ("g_pCfg != 0"). Any thread.
const AppConfig& AppConfigInstance();
bool AppConfigInstanceInitialized();

// True when a file or folder "debug.mode" lies beside the running program file (the
// plug-in's own file in the plug-in). Looked at once per process; any thread. The first
// true answer also makes sure the process has a console.
bool IsDebugMode();
// Stops the first IsDebugMode from opening a console (a plug-in decides that itself).
// Set before the first IsDebugMode; any thread.
void ForbidDebugModeConsole(bool forbid);

// The start-up log node "Loading" under the root.
KtLogV2::Log& LoadingLog();

} // namespace AppUtils
