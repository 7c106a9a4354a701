#include "CrashReporter/CrHook.h"

#include <atomic>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <climits>
#include <cstring>
#include <ctime>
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
#include "CrashReporter/Linux/CrashRecord.h"
#include "CrashReporter/Linux/Debugger.h"
#include "CrashReporter/Procdump.h"
#include "ESS/Assert.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Linux/ExceptionUtils.h"
#include "Platform/Base/ProgramPath.h"
#include "Platform/Base/StackTrace.h"
#include "Platform/Thread.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/ThreadNames.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/StringUtils.h"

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

// --- Prepared for the signal handler ------------------------------------------------
//
// The handler must not allocate or lock: the fault may have hit inside the allocator
// with its lock held. Whatever it needs is prepared here before any crash.

// The record the handler fills and sends to the report writer.
Linux::CrashRecord g_record;
// The facts blob (report folder, build facts, attachments), republished whole whenever
// one of them changes; a superseded blob is kept, since a handler may be reading it.
std::atomic<const std::string*> g_facts{nullptr};
const std::string* g_sentFacts = nullptr;
// The report writer program; empty: reports are written in-process.
char g_writerPath[PATH_MAX] = "";
std::atomic<bool> g_writerFullDump{false};
// Set by the handler once the fault is recorded; how many times the handler was entered.
std::atomic<bool> g_recorded{false};
std::atomic<int> g_handlerEntries{0};
std::atomic<bool> g_faultInHandlerForTest{false};
int* volatile g_nullForTest = nullptr;

const int CWriterSeconds = 20;   // the writer's time before the in-process report takes over

// The names of threads as the report shows them, by kernel id: filled when a thread
// starts (or the hook is installed on it), read by the handler without a lock.
struct ThreadSlot
{
    std::atomic<ThreadId> tid{0};   // 0 free, -1 being filled
    std::atomic<bool> own{false};   // started by this code base (Platform::Thread)
    char text[Linux::CThreadTextSize]{};
};
const size_t CThreadSlots = 1024;
ThreadSlot g_threadSlots[CThreadSlots];

ThreadSlot* NoteThreadText()
{
    const ThreadId me = Platform::CurrentThreadId();
    const std::string text = Utils::ThreadText(me);
    for (ThreadSlot& slot : g_threadSlots) {
        ThreadId expected = 0;
        if (!slot.tid.compare_exchange_strong(expected, ThreadId(-1))) continue;
        slot.own.store(false);
        std::strncpy(slot.text, text.c_str(), sizeof slot.text - 1);
        slot.text[sizeof slot.text - 1] = '\0';
        slot.tid.store(me, std::memory_order_release);
        return &slot;
    }
    return nullptr;   // more live threads than slots: their reports show the bare id
}

// Async-signal-safe.
void CopyThreadText(ThreadId tid, char* out, size_t size)
{
    out[0] = '\0';
    for (const ThreadSlot& slot : g_threadSlots)
        if (slot.tid.load(std::memory_order_acquire) == tid) {
            size_t i = 0;
            for (; i + 1 < size && slot.text[i]; ++i) out[i] = slot.text[i];
            out[i] = '\0';
            return;
        }
}

// Async-signal-safe: whether the thread is one of ours. Inside a program every thread is;
// inside a plug-in only those that our code started.
std::atomic<bool> g_inProgram{true};
bool IsOwnThread(ThreadId tid)
{
    if (g_inProgram.load()) return true;
    for (const ThreadSlot& slot : g_threadSlots)
        if (slot.tid.load(std::memory_order_acquire) == tid) return slot.own.load();
    return false;
}

// Whether this code lies in the main program rather than in a module loaded into a host.
bool CodeInMainProgram()
{
    struct Probe
    {
        uintptr_t address;
        bool inMain = false;
    } probe{reinterpret_cast<uintptr_t>(&IsOwnThread)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* p = static_cast<Probe*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
                if (p->address >= from && p->address < from + ph.p_memsz) p->inMain = true;
            }
            return 1;   // the first object is the main program
        },
        &probe);
    return probe.inMain;
}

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
    // Until that one has ended the process, or has handed its fault to the host's
    // handler, which dealt with it: then this fault is reported in its turn.
    for (;;) {
        const timespec pauseTime{0, 10 * 1000 * 1000};
        ::nanosleep(&pauseTime, nullptr);
        expected = 0;
        if (g_fatalThread.compare_exchange_strong(expected, me)) {
            ArmWatchdog(g_watchdogSeconds.load());
            return;
        }
    }
}

// --- The filter: fault signals and escaped exceptions --------------------------------

struct Filter
{
    struct sigaction previous[sizeof CFaultSignals / sizeof CFaultSignals[0]]{};
    std::terminate_handler previousTerminate = nullptr;
};

std::atomic<Filter*> g_pFilter{nullptr};
// The filter last installed, kept after its uninstall: our handler may still be reached
// then (a module that chained over ours put ours back when it left), and what it saved
// takes the signal.
std::atomic<Filter*> g_lastFilter{nullptr};
std::atomic<bool> g_hookInternal{false};   // the hook installs the filter (mode Internal)

const struct sigaction* PreviousAction(int sig)
{
    Filter* f = g_pFilter.load();
    if (!f) return nullptr;
    for (size_t i = 0; i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i)
        if (CFaultSignals[i] == sig) return &f->previous[i];
    return nullptr;
}

// Whether a handler was installed before ours for sig (not the default, not ignored).
bool HostHandles(int sig)
{
    const struct sigaction* prev = PreviousAction(sig);
    if (!prev) return false;
    if (prev->sa_flags & SA_SIGINFO) return prev->sa_sigaction != nullptr;
    return prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN;
}

// Calls the handler installed before ours (the host's), if any.
void CallHostHandler(int sig, siginfo_t* si, void* ctx)
{
    if (!HostHandles(sig)) return;
    const struct sigaction* prev = PreviousAction(sig);
    if (prev->sa_flags & SA_SIGINFO) prev->sa_sigaction(sig, si, ctx);
    else prev->sa_handler(sig);
}

// Hands the signal to the handler that was installed before ours (the host's).
void ChainSignal(int sig, siginfo_t* si, void* ctx)
{
    g_chaining = true;
    CallHostHandler(sig, si, ctx);
}

// The fault last handed to the host's handler after our report. When the host's handler
// returns, the faulting instruction runs again: the same fault right away means that
// the handler did not deal with it.
struct HandedFault
{
    std::atomic<ThreadId> tid{0};
    std::atomic<int> sig{0};
    std::atomic<uintptr_t> address{0};
    std::atomic<uintptr_t> pc{0};
};
HandedFault g_handed;

uintptr_t FaultPc(const void* ctx)
{
#if defined(__x86_64__)
    return uintptr_t(static_cast<const ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(static_cast<const ucontext_t*>(ctx)->uc_mcontext.pc);
#else
    (void)ctx;
    return 0;
#endif
}

bool SameAsHanded(ThreadId me, int sig, const siginfo_t* si, const void* ctx)
{
    return g_handed.tid.load() == me && g_handed.sig.load() == sig &&
           g_handed.address.load() == reinterpret_cast<uintptr_t>(si->si_addr) && g_handed.pc.load() == FaultPc(ctx);
}

void NoteHanded(ThreadId me, int sig, const siginfo_t* si, const void* ctx)
{
    g_handed.tid = me;
    g_handed.sig = sig;
    g_handed.address = reinterpret_cast<uintptr_t>(si->si_addr);
    g_handed.pc = FaultPc(ctx);
}

void OnFaultSignal(int sig, siginfo_t* si, void* ctx);

// Async-signal-safe. Our handler reached after the uninstall: the fault is not ours to
// report. The action saved at the install takes it: a handler is called; the default
// (or ignore) is put in place, so that the fault, happening again on return, or a sent
// signal, raised again, gets it.
void ForwardAfterUninstall(int sig, siginfo_t* si, void* ctx)
{
    Filter* f = g_lastFilter.load();
    struct sigaction saved{};
    saved.sa_handler = SIG_DFL;
    for (size_t i = 0; f && i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i)
        if (CFaultSignals[i] == sig) saved = f->previous[i];
    if (saved.sa_flags & SA_SIGINFO) {
        if (saved.sa_sigaction && saved.sa_sigaction != &OnFaultSignal) {
            saved.sa_sigaction(sig, si, ctx);
            return;
        }
    } else if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN) {
        saved.sa_handler(sig);
        return;
    }
    if (saved.sa_flags & SA_SIGINFO) {
        saved = {};
        saved.sa_handler = SIG_DFL;
    }
    ::sigaction(sig, &saved, nullptr);
    if (si && si->si_code <= 0) ::raise(sig);
}

// Async-signal-safe: whether our handler still takes sig.
bool OurHandlerInstalled(int sig)
{
    struct sigaction current{};
    return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
           current.sa_sigaction == &OnFaultSignal;
}

// The host's handler dealt with the fault: the process goes on, and a later failure is
// reported again.
void LeaveFatalPath()
{
    ::alarm(0);
    g_faultThread = 0;
    g_recorded = false;
    g_handlerEntries = 0;
    g_chaining = false;
    g_fatalThread = 0;
}

void ChainTerminate()
{
    g_chaining = true;
    Filter* f = g_pFilter.load();
    if (f && f->previousTerminate && f->previousTerminate != &__gnu_cxx::__verbose_terminate_handler)
        f->previousTerminate();
}

// --- Reporting a fault from outside -----------------------------------------------

bool SendAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

long MonotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Async-signal-safe: starts the report writer (fork without the fork handlers, then
// exec), hands it the record and waits for its "OK" within a bound. False when there is
// no writer, it could not start, or it did not finish the report in time.
bool ReportThroughWriter()
{
    if (!g_writerPath[0]) return false;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const pid_t child = ::_Fork();
    if (child < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(sv[1], 0) == 0) {
            char arg[] = "--report";
            char* const argv[] = {g_writerPath, arg, nullptr};
            ::execve(g_writerPath, argv, environ);
        }
        Linux::WriteStderr("CrashReporter: can't start the report writer\n");
        _exit(127);
    }
    ::close(sv[1]);
    // The writer reads our memory (stack bytes, and gcore for a full core).
    ::prctl(PR_SET_PTRACER, child, 0, 0, 0);

    bool ok = SendAll(sv[0], &g_record, sizeof g_record) &&
              (!g_sentFacts || SendAll(sv[0], g_sentFacts->data(), g_sentFacts->size()));
    ::shutdown(sv[0], SHUT_WR);

    const long deadline = MonotonicMs() + 1000L * (CWriterSeconds + (g_writerFullDump ? CFullCoreExtraSeconds : 0));
    char reply[2];
    size_t got = 0;
    while (ok && got < sizeof reply) {
        const long left = deadline - MonotonicMs();
        if (left <= 0) {
            ::kill(child, SIGKILL);
            ok = false;
            break;
        }
        pollfd p{sv[0], POLLIN, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno != EINTR) ok = false;
        if (r <= 0) continue;
        const ssize_t n = ::read(sv[0], reply + got, sizeof reply - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // the writer ended without its answer
        got += size_t(n);
    }
    ::close(sv[0]);
    return ok && got == sizeof reply && reply[0] == 'O' && reply[1] == 'K';
}

// Ends the process after the fault in g_fault: the report from outside when the writer
// manages, else the in-process report (which may hang on a broken heap: the watchdog
// ends that).
// Returns only when the host's handler, called after the report, dealt with the fault.
void ReportFaultAndEnd()
{
    if (ReportThroughWriter()) {
        const ThreadId me = g_faultThread.load();
        siginfo_t* si = const_cast<siginfo_t*>(g_fault.info);
        ucontext_t* uc = const_cast<ucontext_t*>(g_fault.context);
        const int sig = g_fault.signal;
        if (HostHandles(sig) && g_handlerEntries.load() == 1) {
            NoteHanded(me, sig, si, uc);
            ChainSignal(sig, si, uc);
            // A handler that put another disposition in place (the default, to end the
            // process on the fault again) did not deal with it: the fatal path ends here.
            // One that left ours in place and returned did: the process goes on.
            if (!OurHandlerInstalled(sig)) _exit(Platform::FatalExitCode);
            LeaveFatalPath();
            return;
        }
        ChainSignal(sig, si, uc);
        _exit(Platform::FatalExitCode);
    }
    if (g_writerPath[0])
        Linux::WriteStderr("CrashReporter: the report writer failed; writing the report in-process\n");
    const Utils::ExceptionInfo info = LinuxExcept::MakeExceptionInfo(*g_fault.info, g_fault.context);
    Platform::AbnormalExit(info.ToString(), L"Unhandled system exception", g_fault.signal);
}

// Async-signal-safe: copies what the writer needs into the prepared record.
void RecordFault(int sig, const siginfo_t& si, const ucontext_t& uc, ThreadId me)
{
    g_record.pid = ::getpid();
    g_record.tid = me;
    g_record.nestedSignal = 0;
    std::memcpy(&g_record.info, &si, sizeof si);
    std::memcpy(&g_record.context, &uc, sizeof uc);
    CopyThreadText(me, g_record.threadText, sizeof g_record.threadText);
    g_sentFacts = g_facts.load();
    g_record.factsSize = g_sentFacts ? uint32_t(g_sentFacts->size()) : 0;
    g_record.frameCount = 0;
    // From here a fault inside the handler (a broken stack tripping the unwinder) still
    // reports this fault, without its trace.
    g_recorded = true;
    static_assert(sizeof(uintptr_t) == sizeof(uint64_t));
    const size_t frames =
        Platform::CaptureStackAddresses(&uc, reinterpret_cast<uintptr_t*>(g_record.frames), Linux::CMaxFrames);
    g_record.frameCount = uint32_t(frames);
}

// Only async-signal-safe work until the report writer has made the report.
void OnFaultSignal(int sig, siginfo_t* si, void* ctx)
{
    if (!g_pFilter.load() && g_fatalThread.load() == 0) {
        ForwardAfterUninstall(sig, si, ctx);
        return;
    }
    if (g_chaining) {
        ChainSignal(sig, si, ctx);
        QuickExit("");
    }
    const ThreadId me = ::gettid();
    // A fault on a thread of the host is the host's first: its handler may expect it
    // (guard pages, probes) and deal with it; when it returns, so do we.
    if (!IsOwnThread(me) && HostHandles(sig) && g_fatalThread.load() != me) {
        CallHostHandler(sig, si, ctx);
        return;
    }
    if (SameAsHanded(me, sig, si, ctx))
        QuickExit("\nCrashReporter: the host's handler did not deal with the fault; process ended\n");
    if (g_fatalThread.load() == me) {
        // The handler itself faulted after it recorded the first fault: report that one
        // (once); any other failure on this thread ends the process at once.
        if (g_recorded.load() && g_handlerEntries.fetch_add(1) == 1) {
            g_record.nestedSignal = sig;
            ReportFaultAndEnd();
            _exit(Platform::FatalExitCode);   // a nested fault is never resumed
        }
        QuickExit("\nCrashReporter: a fault while handling a failure; process ended\n");
    }
    EnterFatalPath(me);
    g_handlerEntries = 1;

    auto* uc = static_cast<ucontext_t*>(ctx);
    g_fault = SignalRecord{sig, si, uc};
    g_faultThread = me;
    RecordFault(sig, *si, *uc, me);
    if (g_faultInHandlerForTest.exchange(false)) *g_nullForTest = 0;
    ReportFaultAndEnd();
}

void PrepareOwnThreadSignalStack();

void OnTerminate()
{
    if (!g_pFilter.load() && g_fatalThread.load() == 0) {
        // Left in place after our uninstall: the handler we replaced, else the default end.
        Filter* f = g_lastFilter.load();
        if (f && f->previousTerminate && f->previousTerminate != &OnTerminate) f->previousTerminate();
        std::abort();
    }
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
        if (m_slot) m_slot->tid.store(0, std::memory_order_release);
        if (!m_memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_memory, m_size);
    }

    void Ensure(bool own)
    {
        if (!m_slot) m_slot = NoteThreadText();
        if (m_slot && own) m_slot->own.store(true);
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
    ThreadSlot* m_slot = nullptr;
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
        if (m_mode == WinHookMode(WinHookMode::Internal)) {
            g_hookInternal = true;
            InstallSegfaultFilter();
        }
        if (m_pinErrorMode) PinErrorMode();
        m_exitSubscription = Platform::SubscribeExit([this](const Platform::ExitInformation& i) { OnExit(i); });
    }

    // Under the crash-reporter mutex.
    void Attach(const std::wstring& path, const std::string& name) { m_attachments.push_back({path, name}); }

    // Under the crash-reporter mutex: what the report writer needs, for the signal handler.
    void PublishFacts() const
    {
        const BuildInfo build = GetBuildInfo();
        Linux::CrashFacts f;
        f.reportDir = m_reportDir;
        f.fullDump = m_fullDump;
        f.programPath = Utils::UnicodeToUtf8(Platform::GetModulePath());
        f.banner = build.banner;
        f.fullVersion = build.fullVersion;
        f.ciJobUrl = build.ciJobUrl;
        f.attachments = m_attachments;
        g_writerFullDump = m_fullDump;
        g_facts.store(new std::string(Linux::EncodeFacts(f)));
    }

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
        ReservedFile report = MakeReportFile(m_reportDir);
        const SignalRecord* fault = g_faultThread.load() == Platform::CurrentThreadId() ? &g_fault : nullptr;
        std::wstring dump;
        if (m_fullDump) {
            ::alarm(g_watchdogSeconds.load() + CFullCoreExtraSeconds);
            std::wstring core = DumpPathFor(report.path);
            core.replace(core.size() - 4, 4, L".core");
            if (WriteFullCore(core)) dump = core;
        }
        if (dump.empty()) {
            const std::wstring compact = DumpPathFor(report.path);
            if (WriteMiniDump(compact, fault)) dump = compact;
        }
        if (!dump.empty()) Attach(dump, "dump");
        WriteReport(std::move(report), m_attachments, info, OwnReportFacts());
    }

    std::vector<Attachment> m_attachments;
    Platform::ExitSubscription m_exitSubscription;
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
            g_pHook.load()->PublishFacts();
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
    hook->PublishFacts();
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
    if (!g_writerPath[0]) SetReportWriterPath(DefaultReportWriterPath());
    g_inProgram = CodeInMainProgram();
    PrepareThreadSignalStack();
    Platform::SetThreadStartHook(&PrepareOwnThreadSignalStack);

    struct sigaction sa{};
    sa.sa_sigaction = &OnFaultSignal;
    // SA_NODEFER: a fault inside the handler re-enters it and ends the process at once
    // instead of being a blocked synchronous signal, which the kernel turns into a kill.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    g_pFilter = filter;
    g_lastFilter = filter;
    for (size_t i = 0; i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i)
        ::sigaction(CFaultSignals[i], &sa, &filter->previous[i]);
    filter->previousTerminate = std::set_terminate(&OnTerminate);
    return true;
}

namespace {

AltStack& ThreadAltStack()
{
    thread_local AltStack t_stack;
    return t_stack;
}

void PrepareOwnThreadSignalStack() { ThreadAltStack().Ensure(true); }

} // namespace

void PrepareThreadSignalStack() { ThreadAltStack().Ensure(false); }

bool IsSegfaultFilterInstalled() { return g_pFilter.load() != nullptr; }

void UninstallSegfaultFilter()
{
    Filter* filter = g_pFilter.load();
    if (!filter) return;
    for (size_t i = 0; i < sizeof CFaultSignals / sizeof CFaultSignals[0]; ++i) {
        // A handler that the host installed after ours stays.
        if (OurHandlerInstalled(CFaultSignals[i])) ::sigaction(CFaultSignals[i], &filter->previous[i], nullptr);
    }
    if (std::get_terminate() == &OnTerminate) std::set_terminate(filter->previousTerminate);
    // Threads started from now on are nobody's concern of ours.
    Platform::SetThreadStartHook(nullptr);
    // The filter object stays: a handler running on another thread may still read it.
    g_pFilter = nullptr;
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
    {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_buildInfo = info;
    g_buildInfoSet = true;
    }
    std::lock_guard<CrashMutex> lock(g_mutex);
    if (Hook* hook = g_pHook.load()) hook->PublishFacts();
}

BuildInfo GetBuildInfo()
{
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        if (g_buildInfoSet) return g_buildInfo;
    }
    return DefaultBuildInfo();
}

void SetReportWriterPath(const std::string& path)
{
    if (path.size() >= sizeof g_writerPath) return;
    // Set at start-up before any crash: the handler reads it without a lock.
    std::memset(g_writerPath, 0, sizeof g_writerPath);
    std::memcpy(g_writerPath, path.data(), path.size());
}

std::string DefaultReportWriterPath()
{
    // Beside the module that holds the crash reporter: the program, or the plug-in
    // inside a host process.
    std::string module;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InstallHook), &info) && info.dli_fname && info.dli_fname[0] == '/')
        module = info.dli_fname;
    else
        module = Utils::UnicodeToUtf8(Platform::GetModulePath());
    const size_t slash = module.rfind('/');
    return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/" + CReportWriterName;
}

void FaultInsideSignalHandlerForTest() { g_faultInHandlerForTest = true; }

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
        // A plug-in that was closed took its handlers back; opened again, it puts them
        // back in place.
        if (config.vdiCrashHookEnabled && !IsSegfaultFilterInstalled() && g_hookInternal.load()) {
            InstallSegfaultFilter();
            Log(L"InstallCrashHook: handlers installed again");
        }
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
