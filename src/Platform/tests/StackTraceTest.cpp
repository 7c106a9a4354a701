/*
 * Checks how stack addresses are captured, turned into text and resolved to symbols, through
 * ESS::Exception as well as by direct Platform calls. Small noinline helpers act as known frames:
 * a test raises, traces or signals from one and then looks for its name in the result. Symbol
 * tables are process-wide state, so order matters: one test empties them before its throw, another
 * fills them before loading a library. The signal test passes raw addresses through a global and
 * resolves them after the handler has returned.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "ESS/Exception.h"
#include "Platform/Base/StackTrace.h"

namespace {

// Must stay a real function with its own frame: tests expect it on the first trace line and also
// resolve its address.
__attribute__((noinline)) void RaiseFromHere()
{
    ESS_THROW_MSG(ESS::Exception, L"traced");
}

__attribute__((noinline)) std::string TraceFromHere()
{
    std::string t = Platform::GetStackTraceText();
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return t;
}

std::string FirstLine(const std::string& text)
{
    // Without a newline, find returns npos and substr gives the whole text.
    return text.substr(0, text.find('\n'));
}

std::string TraceOf(const std::string& fullText)
{
    auto p = fullText.find("* Stack trace *\n");
    // The marker is 16 characters long including its newline, so p + 16 is where the first frame
    // begins. A text without the marker gives an empty string.
    return p == std::string::npos ? std::string() : fullText.substr(p + 16);
}

} // namespace

TEST(StackTrace, ExceptionTraceStartsAtTheRaisingFunction)
{
    ASSERT_TRUE(Platform::HasDebugInfo());
    try {
        RaiseFromHere();
        FAIL();
    } catch (const ESS::Exception& e) {
        std::string trace = TraceOf(e.what());
        ASSERT_FALSE(trace.empty()) << e.what();
        EXPECT_NE(std::string::npos, FirstLine(trace).find("RaiseFromHere()")) << trace;
        EXPECT_NE(std::string::npos, FirstLine(trace).find("StackTraceTest.cpp:")) << trace;
        EXPECT_EQ(std::string::npos, trace.find("Platform::")) << trace;
        EXPECT_EQ(std::string::npos, trace.find("ESS::CaptureStackTrace")) << trace;
        // gtest builds the test's name into the class it generates, so the frame of the test body
        // contains it. This shows that the trace goes on past the raising function.
        EXPECT_NE(std::string::npos, trace.find("ExceptionTraceStartsAtTheRaisingFunction")) << trace;
    }
}

// The throw keeps code addresses only; the text is made when the exception is printed,
// after the raising frames are gone, and is the same full trace as before.
TEST(StackTrace, ExceptionTraceIsSymbolisedWhenPrinted)
{
    ASSERT_TRUE(Platform::HasDebugInfo());
    // Earlier tests in the same process may have loaded symbols, which would make the
    // SymbolsLoaded check below fail.
    Platform::ReleaseSymbolCache();
    std::optional<ESS::Exception> kept;
    try {
        RaiseFromHere();
    } catch (const ESS::Exception& e) {
        kept.emplace(e);
    }
    ASSERT_TRUE(kept);
    // Has to come before StackTrace() or what(), because making the text is what loads the
    // symbols.
    EXPECT_FALSE(Platform::SymbolsLoaded()) << "the throw looked up symbols";

    const std::string trace = kept->StackTrace();
    EXPECT_TRUE(Platform::SymbolsLoaded());
    EXPECT_NE(std::string::npos, FirstLine(trace).find("RaiseFromHere()")) << trace;
    EXPECT_NE(std::string::npos, FirstLine(trace).find("StackTraceTest.cpp:")) << trace;
    EXPECT_NE(std::string::npos, trace.find("ExceptionTraceIsSymbolisedWhenPrinted")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("ESS::")) << trace;
    EXPECT_EQ(trace, TraceOf(kept->what()));

    // A copy made before the text carries the same trace.
    try {
        RaiseFromHere();
    } catch (const ESS::Exception& e) {
        const ESS::Exception copy(e);
        EXPECT_EQ(TraceOf(e.what()), copy.StackTrace());
    }
}

TEST(StackTrace, SkipFramesAndRawTrace)
{
    std::string t = TraceFromHere();
    // clang names the function with its return type's ABI tag: "TraceFromHere[abi:cxx11]()".
    EXPECT_NE(std::string::npos, FirstLine(t).find("::TraceFromHere")) << t;
    EXPECT_EQ('\n', t.back());

    std::string raw = Platform::GetStackTrace(false);
    EXPECT_NE(std::string::npos, raw.find("Platform::GetStackTrace")) << raw;

    // One frame fewer than the trace of the same place.
    std::string skipped = Platform::GetStackTraceText(1);
    std::string full = Platform::GetStackTraceText(0);
    EXPECT_NE(std::string::npos, FirstLine(full).find("SkipFramesAndRawTrace")) << full;
    EXPECT_EQ(std::string::npos, FirstLine(skipped).find("SkipFramesAndRawTrace")) << skipped;
}

TEST(StackTrace, ResolveDescribesFunctionFileAndModule)
{
    auto self = Platform::ResolveStackFrame(reinterpret_cast<uint64_t>(&RaiseFromHere));
    EXPECT_EQ("(anonymous namespace)::RaiseFromHere()", self.symbolName);
    EXPECT_EQ("_ZN12_GLOBAL__N_113RaiseFromHereEv", self.rawSymbolName);
    // The address passed in is the function's first byte, hence no displacement.
    EXPECT_EQ(0u, self.symbolDisplacement);
    EXPECT_NE(std::string::npos, self.lineFile.find("StackTraceTest.cpp"));
    EXPECT_GT(self.lineNumber, 0u);

    auto lib = Platform::ResolveStackFrame(reinterpret_cast<uint64_t>(&gnu_get_libc_version));
    EXPECT_EQ("gnu_get_libc_version", lib.symbolName);
    EXPECT_NE(std::string::npos, lib.loadedImageName.find("libc.so")) << lib.loadedImageName;

    auto none = Platform::ResolveStackFrame(0);
    EXPECT_EQ(0u, none.address);
    EXPECT_TRUE(none.symbolName.empty());
}

// A crash reporter names the stack of another process from outside it.
TEST(StackTrace, ResolveFramesOfAnotherProcess)
{
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits the write end too. If it kept it open, its read would never see end
        // of file and the parent would hang in waitpid.
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);   // lives until the parent is done
        // Leaves without running the exit handlers or flushing the output buffers inherited from
        // the test process.
        _exit(0);
    }
    close(gate[0]);
    // A forked child has the same code at the same addresses.
    const std::vector<uint64_t> addresses = {reinterpret_cast<uint64_t>(&RaiseFromHere),
                                             reinterpret_cast<uint64_t>(&gnu_get_libc_version) + 1, 0};
    const auto frames = Platform::ResolveStackFramesOf(child, addresses);
    close(gate[1]);
    // Reaping comes before the assertions, so a failing one cannot leave the child blocked, and
    // the last check finds no such process.
    waitpid(child, nullptr, 0);
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ("(anonymous namespace)::RaiseFromHere()", frames[0].symbolName);
    EXPECT_NE(std::string::npos, frames[0].lineFile.find("StackTraceTest.cpp"));
    EXPECT_EQ("gnu_get_libc_version", frames[1].symbolName) << "a return address is looked up one byte earlier";
    EXPECT_TRUE(frames[2].symbolName.empty());
    EXPECT_TRUE(Platform::ResolveStackFramesOf(child, addresses)[0].symbolName.empty()) << "the process is gone";
}

TEST(StackTrace, LibraryLoadedAfterTheFirstTraceIsNamed)
{
    Platform::GetStackTraceText();  // symbol tables are loaded now
    void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    void* fn = dlsym(h, "crc32");
    ASSERT_NE(nullptr, fn);
    auto f = Platform::ResolveStackFrame(reinterpret_cast<uint64_t>(fn));
    EXPECT_EQ("crc32", f.symbolName);
    // Closed after the lookup, since the address must still be mapped while it is resolved.
    dlclose(h);
}

namespace {

struct SignalCapture
{
    uintptr_t frames[64];
    size_t count = 0;
};
// Global because a signal handler receives no pointer of the caller's choosing.
SignalCapture g_capture;

void CaptureHandler(int, siginfo_t*, void* uc)
{
    g_capture.count = Platform::CaptureStackAddresses(static_cast<ucontext_t*>(uc),
                                                      g_capture.frames, 64);
}

__attribute__((noinline)) void RaiseSignalHere()
{
    raise(SIGUSR1);
    // Keeps raise from becoming a tail call, which would drop this frame from the stack the test
    // searches.
    asm volatile("" ::: "memory");
}

} // namespace

TEST(StackTrace, CaptureFromSignalContextReachesTheInterruptedCode)
{
    struct sigaction sa{}, old{};
    sa.sa_sigaction = CaptureHandler;
    // Selects the three-argument handler form, which supplies the interrupted context.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    RaiseSignalHere();
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_GT(g_capture.count, 2u);
    bool found = false;
    // The signal interrupts code inside raise, so the wanted function is some frames up. Address 0
    // is the interrupted instruction and is looked up exactly; i > 0 marks the others as return
    // addresses.
    for (size_t i = 0; i < g_capture.count && !found; ++i)
        found = Platform::ResolveStackFrame(g_capture.frames[i], i > 0).symbolName.find("RaiseSignalHere") !=
                std::string::npos;
    EXPECT_TRUE(found);
}

TEST(StackTrace, ThreadsTraceTheirOwnStacks)
{
    std::string a, b;
    // Each thread writes its own string, and both are read after the joins, so they need no lock.
    std::thread t1([&] { for (int i = 0; i < 20; ++i) a = TraceFromHere(); });
    std::thread t2([&] {
        for (int i = 0; i < 20; ++i) {
            try { RaiseFromHere(); } catch (const ESS::Exception& e) { b = TraceOf(e.what()); }
        }
    });
    t1.join();
    t2.join();
    EXPECT_NE(std::string::npos, FirstLine(a).find("TraceFromHere")) << a;
    EXPECT_NE(std::string::npos, FirstLine(b).find("RaiseFromHere")) << b;
}
