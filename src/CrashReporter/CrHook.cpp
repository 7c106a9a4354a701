#include "CrashReporter/CrHook.h"

#include <atomic>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "CrashReporter/CrashFiles.h"
#include "CrashReporter/ErrorMode.h"
#include "CrashReporter/Linux/Debugger.h"
#include "CrashReporter/Procdump.h"
#include "ESS/Assert.h"
#include "Platform/FatalExit.h"
#include "Platform/Linux/ExceptionUtils.h"
#include "Platform/ProgramPath.h"
#include "Platform/StackTrace.h"
#include "Platform/Thread.h"
#include "Platform/ThreadId.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

namespace CrashReporter {

const KtMeta::EnumRawInfo& WinHookMode::Table()
{
    static const char* const names[] = {"Off", "Internal", "Procdump"};
    static const int32_t values[] = {Off, Internal, Procdump};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

namespace {

using Platform::ThreadId;

const int CFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const size_t CAltStackSize = 1024 * 1024;   // room for symbolising and writing the report
const unsigned CDefaultWatchdogSeconds = 30;
const unsigned CFullCoreExtraSeconds = 120;

// --- Seams -------------------------------------------------------------------------

std::mutex g_seamMutex;
LogSink g_logSink;
BuildInfo g_buildInfo;
bool g_buildInfoSet = false;
std::atomic<unsigned> g_watchdogSeconds{CDefaultWatchdogSeconds};

BuildInfo DefaultBuildInfo()
{
    const std::string exe = Utils::UnicodeToUtf8(Platform::GetModulePath());
    BuildInfo b;
    b.banner = boost::filesystem::path(exe).filename().string() + " (build " __DATE__ " " __TIME__ ")";
    b.fullVersion = "unknown";
    return b;
}

// --- The crash-reporter mutex ------------------------------------------------------

// Not recursive; knows its holder, so that a failure on the holding thread ends the
// process instead of waiting for itself.
class CrashMutex
{
public:
    void lock()
    {
        m_mutex.lock();
        m_owner.store(Platform::CurrentThreadId());
    }
    void unlock()
    {
        m_owner.store(0);
        m_mutex.unlock();
    }
    bool HeldBy(ThreadId id) const { return m_owner.load() == id; }

private:
    std::mutex m_mutex;
    std::atomic<ThreadId> m_owner{0};
};

CrashMutex g_mutex;

// --- The fatal path ----------------------------------------------------------------

// The one thread that reports; others that fail meanwhile wait for it to end the process.
std::atomic<ThreadId> g_fatalThread{0};
// Set once our report is done and the failure goes on to the handlers installed before us.
std::atomic<bool> g_chaining{false};

// The fault the signal handler is reporting (valid while that handler runs).
SignalRecord g_fault;
std::atomic<ThreadId> g_faultThread{0};
std::atomic<ThreadId> g_terminateThread{0};

[[noreturn]] void QuickExit(const char* why)
{
    Linux::WriteStderr(why);
    _exit(Platform::FatalExitCode);
}

void OnWatchdog(int) { QuickExit("\nCrashReporter: the crash report took too long; process ended\n"); }

void ArmWatchdog(unsigned seconds)
{
    struct sigaction sa{};
    sa.sa_handler = &OnWatchdog;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::alarm(seconds);
}

// Claims the fatal path for this thread and arms the watchdog. A thread that finds
// another one reporting waits here until that one ends the process.
void EnterFatalPath(ThreadId me)
{
    ThreadId expected = 0;
    if (g_fatalThread.compare_exchange_strong(expected, me)) {
        ArmWatchdog(g_watchdogSeconds.load());
        return;
    }
    if (expected == me) return;
    for (;;) ::pause();
}

// --- The filter: fault signals and escaped exceptions --------------------------------

struct Filter
{
    struct sigaction previous[sizeof CFaultSignals / sizeof CFaultSignals[0]]{};
    std::terminate_handler previousTerminate = nullptr;
};

std::atomic<Filter*> g_pFilter{nullptr};

const struct sigaction* PreviousAction(int sig)
{
    Filter* f = g_pFilter.load();
    if (!f) return nullptr;
    for (size_t i = 0; i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i)
        if (CFaultSignals[i] == sig) return &f->previous[i];
    return nullptr;
}

// Hands the signal to the handler that was installed before ours (the host's).
void ChainSignal(int sig, siginfo_t* si, void* ctx)
{
    g_chaining = true;
    const struct sigaction* prev = PreviousAction(sig);
    if (!prev) return;
    if (prev->sa_flags & SA_SIGINFO) {
        if (prev->sa_sigaction) prev->sa_sigaction(sig, si, ctx);
    } else if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
        prev->sa_handler(sig);
    }
}

void ChainTerminate()
{
    g_chaining = true;
    Filter* f = g_pFilter.load();
    if (f && f->previousTerminate && f->previousTerminate != &__gnu_cxx::__verbose_terminate_handler)
        f->previousTerminate();
}

void OnFaultSignal(int sig, siginfo_t* si, void* ctx)
{
    if (g_chaining) {
        ChainSignal(sig, si, ctx);
        QuickExit("");
    }
    const ThreadId me = Platform::CurrentThreadId();
    if (g_fatalThread.load() == me)
        QuickExit("\nCrashReporter: a fault while handling a failure; process ended\n");
    EnterFatalPath(me);

    auto* uc = static_cast<ucontext_t*>(ctx);
    g_fault = SignalRecord{sig, si, uc};
    g_faultThread = me;
    // From here the process is ending: describing the fault may allocate and lock, and
    // the watchdog ends the process should that hang.
    const Utils::ExceptionInfo info = LinuxExcept::MakeExceptionInfo(*si, uc);
    Platform::AbnormalExit(info.ToString(), L"Unhandled system exception", sig);
}

void OnTerminate()
{
    const ThreadId me = Platform::CurrentThreadId();
    if (g_chaining || g_fatalThread.load() == me)
        QuickExit("\nCrashReporter: terminate while handling a failure; process ended\n");
    EnterFatalPath(me);
    g_terminateThread = me;

    if (std::exception_ptr e = std::current_exception()) {
        Utils::ExceptionInfo info = LinuxExcept::GetExceptionInfo(e);
        info.context = L"Uncaught C++ exception";
        info.stackTrace = Platform::GetStackTraceText();
        Platform::AbnormalExit(info.ToString(), L"Unhandled system exception", 0);
    }
    Platform::AbnormalExit(L"Unknown unhandled exception occurred", L"Unhandled Exception", 0);
}

// --- Alternate signal stacks -------------------------------------------------------

class AltStack
{
public:
    ~AltStack()
    {
        if (!m_memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_memory, m_size);
    }

    void Ensure()
    {
        if (m_memory) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;   // the host's
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t size = CAltStackSize + page;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
        if (p == MAP_FAILED) return;
        ::mprotect(p, page, PROT_NONE);   // an overflow of the handler faults instead of spilling
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(p) + page;
        ss.ss_size = CAltStackSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(p, size);
            return;
        }
        m_memory = p;
        m_size = size;
    }

private:
    void* m_memory = nullptr;
    size_t m_size = 0;
};

// --- The hook ----------------------------------------------------------------------

class Hook
{
public:
    explicit Hook(const HookParams& params)
        : m_reportDir(params.reportDir), m_fullDump(params.fullDump),
          m_pinErrorMode(params.pinErrorMode), m_mode(params.mode)
    {
        if (m_mode == WinHookMode(WinHookMode::Procdump)) StartProcdump(params);
        if (m_mode == WinHookMode(WinHookMode::Internal)) InstallSegfaultFilter();
        if (m_pinErrorMode) PinErrorMode();
        m_exitSubscription = Platform::SubscribeExit([this](const Platform::ExitInformation& i) { OnExit(i); });
    }

    // Under the crash-reporter mutex.
    void Attach(const std::wstring& path, const std::string& name) { m_attachments.push_back({path, name}); }

private:
    void OnExit(const Platform::ExitInformation& info)
    {
        const ThreadId me = Platform::CurrentThreadId();
        if (g_mutex.HeldBy(me))
            QuickExit("\nCrashReporter: a failure while writing the crash files; process ended\n");
        EnterFatalPath(me);
        if (info.stage != 1) return;

        g_mutex.lock();   // never released: the process ends on this path
        try {
            WriteCrashFiles(info);
        } catch (const std::exception& e) {
            Halt(std::string("Unexpected exception in Callback(); ") + e.what());
        }
        std::cerr.flush();
        std::fflush(nullptr);

        if (g_faultThread.load() == me) ChainSignal(g_fault.signal, const_cast<siginfo_t*>(g_fault.info),
                                                    const_cast<ucontext_t*>(g_fault.context));
        else if (g_terminateThread.load() == me) ChainTerminate();
        _exit(Platform::FatalExitCode);
    }

    void WriteCrashFiles(const Platform::ExitInformation& info)
    {
        const std::wstring report = MakeReportPath(m_reportDir);
        const SignalRecord* fault = g_faultThread.load() == Platform::CurrentThreadId() ? &g_fault : nullptr;
        std::wstring dump;
        if (m_fullDump) {
            ::alarm(g_watchdogSeconds.load() + CFullCoreExtraSeconds);
            std::wstring core = DumpPathFor(report);
            core.replace(core.size() - 4, 4, L".core");
            if (WriteFullCore(core)) dump = core;
        }
        if (dump.empty()) {
            const std::wstring compact = DumpPathFor(report);
            if (WriteMiniDump(compact, fault)) dump = compact;
        }
        if (!dump.empty()) Attach(dump, "dump");
        WriteReport(report, m_attachments, info);
    }

    std::vector<Attachment> m_attachments;
    Utils::NotificationHandle m_exitSubscription;
    std::wstring m_reportDir;
    bool m_fullDump;
    bool m_pinErrorMode;
    WinHookMode m_mode;
};

std::atomic<Hook*> g_pHook{nullptr};   // set once, never destroyed

} // namespace

void InstallHook(const HookParams& params)
{
    {
        std::lock_guard<CrashMutex> lock(g_mutex);
        if (g_pHook == 0) {
            g_pHook = new Hook(params);
            return;
        }
    }
    ESS_ASSERT(g_pHook == 0);
}

bool IsHookInstalled() { return g_pHook.load() != nullptr; }

bool AddAttachment(const std::wstring& path, const std::string& name)
{
    std::lock_guard<CrashMutex> lock(g_mutex);
    Hook* hook = g_pHook.load();
    if (!hook) return false;
    hook->Attach(path, name);
    return true;
}

void Halt(const std::string& message)
{
    std::string text = "CrashReporter halt\n" + message;
    const std::string trace = Platform::GetStackTraceText();
    if (!trace.empty()) text += "\n" + trace;
    std::cerr << text << std::endl;
    Utils::DebugLogFile::Write(Utils::Utf8ToUnicode(text), true);
    std::fflush(nullptr);
    _exit(Platform::FatalExitCode);
}

bool InstallSegfaultFilter()
{
    ESS_ASSERT(g_pFilter == 0);
    if (Linux::IsDebuggerAttached()) return true;   // the debugger sees every fault itself

    auto* filter = new Filter();
    PrepareThreadSignalStack();
    Platform::SetThreadStartHook(&PrepareThreadSignalStack);

    struct sigaction sa{};
    sa.sa_sigaction = &OnFaultSignal;
    // SA_NODEFER: a fault inside the handler re-enters it and ends the process at once
    // instead of being a blocked synchronous signal, which the kernel turns into a kill.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    g_pFilter = filter;
    for (size_t i = 0; i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i)
        ::sigaction(CFaultSignals[i], &sa, &filter->previous[i]);
    filter->previousTerminate = std::set_terminate(&OnTerminate);
    return true;
}

void PrepareThreadSignalStack()
{
    thread_local AltStack t_stack;
    t_stack.Ensure();
}

void SetLogSink(const LogSink& sink)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_logSink = sink;
}

void Log(const std::wstring& text)
{
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        sink = g_logSink;
    }
    if (sink) sink(text);
    else Utils::DebugLogFile::Write(text, true);
}

void SetBuildInfo(const BuildInfo& info)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_buildInfo = info;
    g_buildInfoSet = true;
}

BuildInfo GetBuildInfo()
{
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        if (g_buildInfoSet) return g_buildInfo;
    }
    return DefaultBuildInfo();
}

void SetWatchdogSeconds(unsigned seconds)
{
    g_watchdogSeconds = seconds ? seconds : CDefaultWatchdogSeconds;
}

} // namespace CrashReporter

void InstallCrashHook(const CrashHookConfig& config)
{
    using namespace CrashReporter;
    if (IsHookInstalled()) {
        Log(L"InstallCrashHook: crash hook is already setup");
        return;
    }
    if (!config.vdiCrashHookEnabled) {
        Log(L"InstallCrashHook: crash hook is disabled by config");
        return;
    }
    HookParams params;
    params.reportDir = config.reportDir;
    params.fullDump = config.fullCrashDump;
    params.pinErrorMode = false;
    params.mode = WinHookMode(WinHookMode::Internal);
    InstallHook(params);
    Log(L"InstallCrashHook: installed");
}
