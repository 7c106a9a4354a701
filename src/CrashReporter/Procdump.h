#pragma once
#include <string>

class QSettings;
namespace KtLogV2 { class Log; }

namespace CrashReporter {

struct HookParams;

// The external dump tool mode: the tool "tools/Ostrel" beside the program is started with
// "-e <pid> <report folder> [-ma]" and attaches to this process to dump it when it crashes.
// Its standard streams go to the null device. Run on the thread that installs the hook.

// The crash reporter's log node "CrashReporter" under the root, made once and kept.
const KtLogV2::Log& CrashReporterLog();

// Starts the tool; logs "ProcDump was installed" or "ProcDump run was failed: <error>"
// (Info, node "CrashReporter").
bool StartProcdump(const HookParams& params);
// Empty on success, else "Failed to patch procdump EULA", "Can't find procdump" or
// "Unable to launch procdump".
std::wstring LaunchProcdump(const HookParams& params);
// "<program folder>/tools/Ostrel".
std::wstring ProcdumpToolPath();
// True when the value reads as a non-zero integer.
bool IsEulaAccepted(QSettings& settings, const char* name);

} // namespace CrashReporter
