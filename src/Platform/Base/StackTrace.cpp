#include "Platform/Base/StackTrace.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "Platform/Base/TypeName.h"

namespace Platform {

size_t __attribute__((noinline)) CaptureStackAddresses(const ucontext_t* context, uintptr_t* out,
                                                      size_t maxCount)
{
    if (!out || maxCount == 0) return 0;
    unw_cursor_t cursor;
    if (!context) {
#if !defined(__SANITIZE_THREAD__)
        // The fast walk; its first entry lies in this function: drop it. (Its per-thread
        // cache is freed at thread exit after ThreadSanitizer has let go of the thread,
        // so sanitizer builds take the stepping walk below.)
        static_assert(sizeof(uintptr_t) == sizeof(void*));
        int got = unw_backtrace(reinterpret_cast<void**>(out), static_cast<int>(maxCount));
        if (got <= 1) return 0;
        size_t n = static_cast<size_t>(got) - 1;
        std::memmove(out, out + 1, n * sizeof(uintptr_t));
        return n;
#else
        unw_context_t own;
        if (unw_getcontext(&own) != 0 || unw_init_local(&cursor, &own) != 0) return 0;
        if (unw_step(&cursor) <= 0) return 0;  // skip this function
#endif
    } else {
        // x86-64: unw_context_t is ucontext_t; libunwind only reads it.
        if (unw_init_local2(&cursor, const_cast<ucontext_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0)
            return 0;
    }
    size_t n = 0;
    do {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        out[n++] = static_cast<uintptr_t>(ip);
    } while (n < maxCount && unw_step(&cursor) > 0);
    return n;
}

namespace {

// libunwind sets itself up lazily on first use without a memory barrier for later readers;
// doing it during start-up, before other threads exist, keeps that first use unshared.
const bool g_unwinderReady = [] {
    uintptr_t frames[4];
    return CaptureStackAddresses(nullptr, frames, 4) > 0;
}();

} // namespace

// Not inlined: its own frame is the one it drops.
std::vector<uint64_t> __attribute__((noinline)) CollectStackAddresses(const ucontext_t* context)
{
    constexpr size_t MaxFrames = 256;
    uintptr_t buf[MaxFrames];
    size_t n = CaptureStackAddresses(context, buf, MaxFrames);
    // With no context the first entry is this function: callers want their own frame first.
    size_t first = (!context && n > 0) ? 1 : 0;
    return std::vector<uint64_t>(buf + first, buf + n);
}

namespace {


// One libdw session over the modules of a process (this one by default). Not
// thread-safe: every use of the process-wide one holds g_mutex.
class Symbolizer
{
public:
    explicit Symbolizer(pid_t pid = ::getpid()) : m_pid(pid)
    {
        m_dwfl = dwfl_begin(&m_callbacks);
        if (m_dwfl) Report();
    }
    ~Symbolizer() { if (m_dwfl) dwfl_end(m_dwfl); }
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;

    // Libraries loaded after the first trace are found by reporting the maps again.
    void Refresh()
    {
        m_cache.clear();  // an unloaded library's addresses may now belong to another
        if (m_dwfl) Report();
    }

    // Resolve through a bounded cache: traces mostly pass the same call sites again.
    const StackFrameInfo& Cached(uint64_t address, bool isReturnAddress, bool& refreshAllowed)
    {
        // User-space addresses leave the top bit free for the flag.
        uint64_t key = (address << 1) | (isReturnAddress ? 1 : 0);
        auto it = m_cache.find(key);
        if (it != m_cache.end()) return it->second;
        m_miss = Resolve(address, isReturnAddress, refreshAllowed);
        // Unknown addresses are not kept: their library may be loaded later.
        if (m_miss.loadedImageName.empty() && m_miss.moduleName.empty()) return m_miss;
        if (m_cache.size() >= MaxCached) m_cache.clear();
        return m_cache.emplace(key, m_miss).first->second;
    }

    Dwfl_Module* Module(uint64_t address, bool refreshOnMiss)
    {
        if (!m_dwfl) return nullptr;
        Dwfl_Module* mod = dwfl_addrmodule(m_dwfl, address);
        if (!mod && refreshOnMiss) {
            Refresh();
            mod = dwfl_addrmodule(m_dwfl, address);
        }
        return mod;
    }

    StackFrameInfo Resolve(uint64_t address, bool isReturnAddress, bool& refreshAllowed)
    {
        StackFrameInfo info;
        if (address == 0) return info;
        info.address = address;
        uint64_t lookup = (isReturnAddress && address > 0) ? address - 1 : address;
        Dwfl_Module* mod = Module(lookup, refreshAllowed);
        if (!mod) {
            refreshAllowed = false;  // one re-read of the maps per trace is enough
            return info;
        }
        GElf_Off offset = 0;
        GElf_Sym sym;
        const char* name = dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr);
        if (name) {
            info.rawSymbolName = name;
            info.symbolName = Demangle(name);
            info.symbolDisplacement = address - (lookup - offset);
        }
        if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
            int lineNo = 0;
            const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr);
            if (file) info.lineFile = file;
            if (lineNo > 0) info.lineNumber = static_cast<uint32_t>(lineNo);
        }
        // After the lookups: the module's file is only known once they opened it.
        Dwarf_Addr start = 0;
        const char* mainFile = nullptr;
        const char* modName = dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr,
                                               &mainFile, nullptr);
        info.moduleBase = start;
        if (modName) info.moduleName = modName;
        if (mainFile) info.loadedImageName = mainFile;
        return info;
    }

    bool MainHasDebugInfo()
    {
        // The entry point lies in the main executable.
        Dwfl_Module* mod = Module(getauxval(AT_ENTRY), false);
        if (!mod) return false;
        Dwarf_Addr bias = 0;
        return dwfl_module_getdwarf(mod, &bias) != nullptr;
    }

private:
    void Report()
    {
        dwfl_report_begin(m_dwfl);
        dwfl_linux_proc_report(m_dwfl, m_pid);
        dwfl_report_end(m_dwfl, nullptr, nullptr);
    }

    static constexpr size_t MaxCached = 8192;
    pid_t m_pid;
    std::unordered_map<uint64_t, StackFrameInfo> m_cache;
    StackFrameInfo m_miss;
    char* m_debugInfoPath = nullptr;
    Dwfl_Callbacks m_callbacks{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                               &m_debugInfoPath};
    Dwfl* m_dwfl = nullptr;
};

std::mutex g_mutex;                 // not recursive: nothing under it may raise ESS errors
Symbolizer* g_symbolizer = nullptr; // created on first use, kept to process exit

Symbolizer& SymbolizerLocked()
{
    if (!g_symbolizer) g_symbolizer = new Symbolizer();
    return *g_symbolizer;
}

// Frames of the trace machinery itself, matched in the demangled names of the leading frames.
const char* const g_machinery[] = {
    "Platform::GetStackTrace", "Platform::CaptureStackAddresses",
    "Platform::CollectStackAddresses", "ESS::CaptureStackTrace", "ESS::Throw",
    "ESS::FailAssertion",
};

bool IsMachinery(const std::string& name)
{
    for (const char* m : g_machinery)
        if (name.find(m) != std::string::npos) return true;
    return false;
}

std::string FrameLine(const StackFrameInfo& f, bool withAddress)
{
    std::string line;
    if (withAddress) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%016" PRIx64 "\t", f.address);
        line = buf;
    }
    line += f.symbolName.empty() ? std::string("<undefined>") : f.symbolName;
    if (!f.lineFile.empty()) {
        line.append(" at ").append(f.lineFile);
        if (f.lineNumber) line.append(":").append(std::to_string(f.lineNumber));
    }
    return line;
}

std::string BuildTrace(const std::vector<uint64_t>& addresses, bool skipSelf, int skipFrames)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Symbolizer& sym = SymbolizerLocked();
    static const bool s_hasDebugInfo = sym.MainHasDebugInfo();
    bool refreshAllowed = true;
    std::vector<StackFrameInfo> frames;
    frames.reserve(addresses.size());
    for (uint64_t a : addresses) {
        frames.push_back(sym.Cached(a, true, refreshAllowed));
        frames.back().address = a;
    }

    size_t first = 0;
    // Without debug information the names are not trusted to find the machinery.
    if (skipSelf && s_hasDebugInfo) {
        // The leading run of machinery frames (after any unnamed unwinder frames) goes.
        size_t lastMachinery = frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (IsMachinery(frames[i].symbolName)) lastMachinery = i;
            else if (lastMachinery != frames.size()) break;
        }
        if (lastMachinery != frames.size()) first = lastMachinery + 1;
        if (skipFrames > 0) first += static_cast<size_t>(skipFrames);
    }
    std::string out;
    for (size_t i = first; i < frames.size(); ++i) {
        out += FrameLine(frames[i], !s_hasDebugInfo);
        out += '\n';
    }
    return out;
}

} // namespace

StackFrameInfo ResolveStackFrame(uint64_t address, bool isReturnAddress)
{
    if (address == 0) return {};
    std::lock_guard<std::mutex> lock(g_mutex);
    bool refreshAllowed = true;
    StackFrameInfo f = SymbolizerLocked().Cached(address, isReturnAddress, refreshAllowed);
    f.address = address;
    return f;
}

std::vector<StackFrameInfo> ResolveStackFramesOf(pid_t pid, const std::vector<uint64_t>& addresses)
{
    Symbolizer sym(pid);
    bool refreshAllowed = false;   // the process stands still: its maps do not change
    std::vector<StackFrameInfo> frames;
    frames.reserve(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i] == 0) {
            frames.emplace_back();
            continue;
        }
        frames.push_back(sym.Resolve(addresses[i], i > 0, refreshAllowed));
        frames.back().address = addresses[i];
    }
    return frames;
}

bool HasDebugInfo()
{
    static const bool s_has = [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return SymbolizerLocked().MainHasDebugInfo();
    }();
    return s_has;
}

void ReleaseSymbolCache()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_symbolizer;
    g_symbolizer = nullptr;
}

namespace {

std::string GuardedTrace(const std::vector<uint64_t>& addresses, bool skipSelf, int skipFrames)
{
    try {
        return BuildTrace(addresses, skipSelf, skipFrames);
    } catch (const std::exception& e) {
        return std::string("StackWalkerEx Exception: ") + e.what();
    } catch (...) {
        return "StackWalkerEx: Unexpected exception occured";
    }
}

} // namespace

std::string GetStackTrace(bool skipSelf) { return GuardedTrace(CollectStackAddresses(nullptr), skipSelf, 0); }

std::string GetStackTraceText(int skipFrames)
{
    return GuardedTrace(CollectStackAddresses(nullptr), true, skipFrames);
}

std::string StackTraceText(const std::vector<uint64_t>& addresses, int skipFrames)
{
    return GuardedTrace(addresses, true, skipFrames);
}

bool SymbolsLoaded()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_symbolizer != nullptr;
}

} // namespace Platform
