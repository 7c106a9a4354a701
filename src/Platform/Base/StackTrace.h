#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ucontext.h>

namespace Platform {

// Stack traces: capture with libunwind, symbols and lines from libdw, names demangled.
// Capture and symbolisation are separate so that a signal handler can capture safely and
// leave the (allocating, locking) symbolisation to a later step.

// Stack trace of the calling thread as text, one frame per line ("\n" after each),
// innermost first, starting at the code that asked for it: the frames of the trace
// machinery (this layer and the ESS raise functions) are dropped, then skipFrames more.
// Never throws. Any thread; all symbolisation of the process is serialised.
std::string GetStackTraceText(int skipFrames = 0);

// The same text; skipSelf false keeps the machinery frames.
std::string GetStackTrace(bool skipSelf);

// The text GetStackTraceText gives, for addresses that CollectStackAddresses(nullptr)
// captured earlier in this process: capture at the throw, symbolise when the text is
// needed. The machinery frames at the front are dropped, then skipFrames more. Never
// throws. Any thread.
std::string StackTraceText(const std::vector<uint64_t>& addresses, int skipFrames = 0);

// Async-signal-safe: no allocation, no lock of ours. Writes at most maxCount program
// counters, innermost first, and returns how many. With context null the calling
// thread's own stack (starting at this function's caller); otherwise the stack that
// a signal handler's ucontext describes, starting at the interrupted instruction.
size_t CaptureStackAddresses(const ucontext_t* context, uintptr_t* out, size_t maxCount);

// Up to 256 program counters as above, in a vector (allocates: not for signal handlers).
std::vector<uint64_t> CollectStackAddresses(const ucontext_t* context);

// The description of one code address.
struct StackFrameInfo
{
    uint64_t address = 0;          // 0: the record describes nothing
    std::string symbolName;        // demangled function name, empty when unknown
    std::string rawSymbolName;     // the symbol as the ELF symbol table stores it
    uint64_t symbolDisplacement = 0;
    uint32_t lineNumber = 0;       // 0 when no line information
    std::string lineFile;
    std::string moduleName;
    uint64_t moduleBase = 0;
    std::string loadedImageName;   // path of the module's file
};

// Describes one address. A return address (every frame but the innermost of a walk)
// is looked up one byte earlier so that the call, not the next statement, is named;
// the record keeps the given address. Address 0 gives an empty record.
StackFrameInfo ResolveStackFrame(uint64_t address, bool isReturnAddress = false);

// Describes code addresses of another process (pid; its modules from /proc/<pid>/maps),
// as a crash reporter working from outside the failing process needs: the first address
// is the interrupted instruction, the rest are return addresses. Allocates; any thread.
std::vector<StackFrameInfo> ResolveStackFramesOf(pid_t pid, const std::vector<uint64_t>& addresses);

// True when the main executable carries DWARF debug information (beside it or as a
// separate debug file). Computed once per process.
bool HasDebugInfo();

// Drops the cached symbol tables; the next trace reloads them (the cost of a first trace).
void ReleaseSymbolCache();

// Whether the symbol tables are loaded: something was symbolised since the start or since
// ReleaseSymbolCache. Any thread.
bool SymbolsLoaded();

} // namespace Platform
