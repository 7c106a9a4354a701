#pragma once
#include <functional>
#include <string>

#include "KtMeta/KtMetaEnum.h"

namespace CrashReporter {

// What the crash hook does besides listening to the fatal exit.
class WinHookMode : public KtMeta::SmartEnumT<WinHookMode>
{
public:
    enum Value { Off = 0, Internal = 1, Procdump = 2 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

struct HookParams
{
    std::wstring reportDir;       // folder of the crash files; made (mode 0700) on the first crash
    bool fullDump = false;        // a full core through gcore instead of the compact dump
    bool pinErrorMode = false;    // no error dialog to keep off on Linux: no effect
    WinHookMode mode{WinHookMode::Procdump};
};

// Creates the process's one crash hook; fatal "g_pHook == 0" on a second call. Call it on
// the main thread at start-up (mode Internal gives the calling thread its alternate signal
// stack; Platform::Thread gives one to every later thread). In every mode the hook listens
// to the fatal exit and writes the ".crash" report and the dump at its second stage, then
// ends the process with Platform::FatalExitCode.
void InstallHook(const HookParams& params);
bool IsHookInstalled();

// Lists a file in every later report as "attach-<name>"; false (dropped) without a hook.
// Any thread.
bool AddAttachment(const std::wstring& path, const std::string& name);

// The crash reporter's own fatal exit: "CrashReporter halt\n<message>[\n<trace>]" on
// stderr and in the debug log, then the end of the process. Runs no hooks or listeners.
[[noreturn]] void Halt(const std::string& message);

// Mode Internal: handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (on the
// alternate stack) and a terminate handler for escaped C++ exceptions; each reports
// through Platform::AbnormalExit and, after the report, hands the failure on to the
// handler that was installed before. When that handler returns (it dealt with the
// fault) the process goes on; the same fault again right away ends it (exit code 3).
// Inside a plug-in, a fault on a thread that our code did not start goes to the host's
// handler alone when the host has one. Skipped while a debugger is attached. Fatal
// "g_pFilter == 0" on a second call without an uninstall in between.
bool InstallSegfaultFilter();
bool IsSegfaultFilterInstalled();
// Puts back the handlers that were installed before the filter (those that the host
// installed after it stay). The exit listener stays. The closing thread of a plug-in.
void UninstallSegfaultFilter();

// Gives the calling thread an alternate signal stack, so a stack overflow can still be
// reported; kept until the thread ends. No-op when the thread has one already.
void PrepareThreadSignalStack();

// --- Seams until the logging and configuration components join ---

// Where the crash reporter's log lines go (default: the debug log file). Set at start-up.
using LogSink = std::function<void(const std::wstring&)>;
void SetLogSink(const LogSink& sink);
void Log(const std::wstring& text);

// The build facts the report prints; set at start-up (defaults name the program only).
struct BuildInfo
{
    std::string banner;       // one-line build banner
    std::string fullVersion;
    std::string ciJobUrl;     // empty: no "jenkins" section
};
void SetBuildInfo(const BuildInfo& info);
BuildInfo GetBuildInfo();

// The report writer: a small program that a fault signal's handler starts so that the
// report and the dump are made outside the failing process. Looked for beside the module
// that holds the crash reporter (the program, or the plug-in); SetReportWriterPath (at
// start-up, before the hook) names another; an empty path writes reports in-process.
// Without a working writer the handler falls back to the in-process report.
inline constexpr const char* CReportWriterName = "CrashWriter";
void SetReportWriterPath(const std::string& path);
std::string DefaultReportWriterPath();

// For the crash tests: the next fault handler faults once itself right after it has
// recorded the fault (a stand-in for a crash inside the handler).
void FaultInsideSignalHandlerForTest();

// Seconds the fatal path may take before the watchdog ends the process (default 30; a
// full core gets 120 more). 0 keeps the default.
void SetWatchdogSeconds(unsigned seconds);

} // namespace CrashReporter

// The start-up step: installs the hook in mode Internal unless disabled or installed
// already; with the hook there and its handlers uninstalled, installs them again. The values come from "config.ini" through the configuration component.
struct CrashHookConfig
{
    bool vdiCrashHookEnabled = true;   // VdiCrashHookEnabled
    bool fullCrashDump = false;        // FullCrashDump
    std::wstring reportDir;            // crash-report folder with its version sub-folder
};
void InstallCrashHook(const CrashHookConfig& config);
