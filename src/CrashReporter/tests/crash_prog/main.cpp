// Installs the crash hook with a report folder from the command line and fails as asked:
//   CrashProg <report dir> <failure> [options]
//   CrashProg /entry <name> runs a named entry.
// Failures: assert, ess-exception (uncaught), null-write, abort, double-free and wild-write (with threads that keep
// the allocator busy), handler-fault (the fault handler itself faults), and failures on
// other threads. Options: full (full core), off (mode Off), procdump (mode Procdump, then exit 0),
// chain (a host SIGSEGV/SIGABRT handler installed first), mend (a host SIGSEGV handler
// installed first that opens the guard page of the failure guard-write), hang (a stuck exit listener
// ahead of the hook, watchdog 2 s), refault (a listener ahead of the hook that faults
// on the failing thread), attach (an attachment "log" before and after the hook),
// disabled (the start-up step with the hook disabled by configuration).
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <iostream>
#include <malloc.h>
#include <sys/mman.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "CrashReporter/CrHook.h"
#include "CrashReporterTestUtils/DebugEntries.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Thread.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace {

const wchar_t* const CTestMessage = L"Русский Winter is coming...";

void HostHandler(int sig)
{
    const char text[] = "host handler called\n";
    (void)!write(2, text, sizeof text - 1);
    signal(sig, SIG_DFL);
}

// The host's handler that deals with a fault on the guard page: it opens the page, and
// the faulting write then succeeds.
char* g_guardPage = nullptr;
void MendingHostHandler(int, siginfo_t* si, void*)
{
    const char text[] = "host handler mended the fault\n";
    (void)!write(2, text, sizeof text - 1);
    if (static_cast<char*>(si->si_addr) == g_guardPage) mprotect(g_guardPage, 4096, PROT_READ | PROT_WRITE);
}

// Recurses until the stack runs out (the limit is never reached).
__attribute__((noinline)) int Recurse(unsigned depth, unsigned limit)
{
    volatile char pad[256];
    pad[0] = char(depth);
    if (depth == limit) return pad[0];
    return Recurse(depth + 1, limit) + pad[0];
}

class CrashThread : public Platform::Thread
{
public:
    CrashThread(const std::string& name, void (*body)()) : Platform::Thread(name, 0), m_body(body) { start(); }
    ~CrashThread() override { Join(); }

private:
    void run() override { m_body(); }
    void (*m_body)();
};

// A real fault, also in sanitizer builds (which would report the null store themselves).
int* volatile g_null = nullptr;   // opaque to the optimiser: the store really happens
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteNull()
{
    *g_null = 0;
}

// Threads that keep the allocator busy (several arenas, their locks taken all the time)
// while the main thread fails.
void StartBusyAllocators()
{
    static std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        std::thread([i] {
            ++started;
            for (unsigned n = 0;; ++n) {
                if (i == 0) malloc_trim(0);   // walks and locks every arena in turn
                void* p = std::malloc(16 + (n * 97) % 9000);
                std::free(p);
            }
        }).detach();
    while (started.load() < 4) std::this_thread::yield();
}

// glibc finds the second free while it holds the arena lock and aborts there.
__attribute__((noinline)) void DoubleFree()
{
    void* volatile p = std::malloc(5000);   // beyond the thread cache: the arena path
    void* volatile guard = std::malloc(5000);   // keeps p away from the top chunk
    std::free(p);
    std::free(p);
    std::free(guard);
}

int* volatile g_wild = reinterpret_cast<int*>(0x1234560);
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteWild()
{
    *g_wild = 1;
}

void ThrowRuntimeError() { throw std::runtime_error(Utils::UnicodeToUtf8(CTestMessage)); }
volatile unsigned g_limit = ~0u;
void Overflow() { Recurse(0, g_limit); }
void AssertHere() { ESS_HALT(CTestMessage); }

// A system exception that nobody catches: its trace, kept from the throw, is first made
// into text by the crash path.
__attribute__((noinline)) void ThrowEssHere()
{
    ESS_THROW_MSG(ESS::Exception, CTestMessage);
}

void Fail(const std::string& how)
{
    if (how == "assert") AssertHere();
    if (how == "ess-exception") ThrowEssHere();
    if (how == "null-write") WriteNull();
    if (how == "guard-write") {
        *reinterpret_cast<volatile char*>(g_guardPage) = 1;
        std::cout << "went on after the fault" << std::endl;
        std::exit(0);
    }
    if (how == "abort") std::abort();
    if (how == "double-free") {
        StartBusyAllocators();
        DoubleFree();
    }
    if (how == "wild-write") {
        StartBusyAllocators();
        WriteWild();
    }
    if (how == "handler-fault") {
        CrashReporter::FaultInsideSignalHandlerForTest();
        WriteNull();
    }
    if (how == "raw-thread-exception") {
        std::thread t(&ThrowRuntimeError);
        t.join();
    }
    if (how == "platform-thread-exception") CrashThread("ThrowingThread", &ThrowRuntimeError);
    if (how == "platform-thread-overflow") CrashThread("OverflowThread", &Overflow);
    if (how == "thread-assert") CrashThread("Поток", &AssertHere);
    std::cerr << "unknown failure " << how << std::endl;
    std::exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Utils::ExeName::Init(argc, argv, "{", "}");
    CrashReporterTestUtils::LinkDebugEntries();
    Utils::DelayInitHost::Instance().DoInit();
    if (argc > 1 && std::string(argv[1]) == "/entry") return Utils::AppEntry::Run("", true);
    if (argc < 3) {
        std::cerr << "usage: CrashProg <report dir> <failure> [options]" << std::endl;
        return 2;
    }
    const std::wstring dir = Utils::Utf8ToUnicode(argv[1]);
    const std::string how = argv[2];
    const std::set<std::string> opts(argv + 3, argv + argc);
    auto has = [&](const char* o) { return opts.count(o) != 0; };

    std::cout << "pid " << getpid() << std::endl;
    CrashReporter::BuildInfo build;
    build.banner = "CrashProg (Brand: Тест) ver. 1.2.3.4";
    build.fullVersion = "1.2.3.4";
    CrashReporter::SetBuildInfo(build);

    if (has("mend")) {
        g_guardPage = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction host{};
        host.sa_sigaction = &MendingHostHandler;
        host.sa_flags = SA_SIGINFO;
        sigemptyset(&host.sa_mask);
        sigaction(SIGSEGV, &host, nullptr);
    }
    if (has("chain")) {
        signal(SIGSEGV, &HostHandler);
        signal(SIGABRT, &HostHandler);
    }
    Platform::ExitSubscription early;
    if (has("hang")) {
        CrashReporter::SetWatchdogSeconds(2);
        early = Platform::SubscribeExit([](const Platform::ExitInformation& i) {
            if (i.stage == 1) for (;;) pause();
        });
    }
    if (has("refault")) {
        early = Platform::SubscribeExit([](const Platform::ExitInformation& i) {
            if (i.stage == 1) WriteNull();
        });
    }
    if (has("attach"))
        std::cout << "attach before hook: " << CrashReporter::AddAttachment(L"/tmp/early.log", "early") << std::endl;

    if (has("disabled")) {
        InstallCrashHook(CrashHookConfig{false, false, dir});
    } else if (has("procdump") || has("off")) {
        CrashReporter::HookParams p;
        p.reportDir = dir;
        p.fullDump = has("full");
        if (has("off")) p.mode = CrashReporter::WinHookMode(CrashReporter::WinHookMode::Off);
        CrashReporter::InstallHook(p);
        if (has("procdump")) {
            // Ends without the exit handlers, as a process killed there would: its start-up
            // log (which a normal exit removes) stays for the test to read.
            std::cout.flush();
            ::_exit(0);
        }
    } else {
        InstallCrashHook(CrashHookConfig{true, has("full"), dir});
        InstallCrashHook(CrashHookConfig{true, has("full"), dir});   // logs "already setup"
    }
    if (has("attach"))
        std::cout << "attach after hook: " << CrashReporter::AddAttachment(L"/tmp/app.log", "log") << std::endl;
    std::cout.flush();
    Fail(how);
}
