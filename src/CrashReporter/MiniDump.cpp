/*
 * Builds a dump in memory as a row of typed streams and stores it in one new file, or lets gcore
 * make a full core. Both compact variants take the same path: each helper fills a Buffer,
 * DumpWriter appends it as a stream, and WriteNewFile saves the finished bytes. They differ in
 * their sources: the calling thread uses its own stack bounds and loader list, while another
 * process is examined through its maps and libdw. WriteFullCore shares none of this and works
 * through a forked child.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <boost/filesystem/path.hpp>
#include <elfutils/libdwfl.h>

#include "CrashReporter/CrashFiles.h"
#include "Platform/Base/ProgramPath.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/StringUtils.h"

// Writes the compact dump described in DumpFormat.md.

namespace CrashReporter {

namespace {

// These numbers are stored in the file, so changing one makes existing dumps unreadable under the
// new meaning.
enum StreamType : uint32_t
{
    StreamSystemInfo = 1,
    StreamException = 2,
    StreamThreadContext = 3,
    StreamMemory = 4,
    StreamModuleList = 5,
};

const size_t CStackBytesMax = 256 * 1024;
// The x86-64 ABI lets a leaf function keep data in the 128 bytes below the stack pointer, so they
// belong to the live stack.
const size_t CRedZone = 128;

// Fields are appended without padding, so a value may lie at any offset and the order of calls
// alone defines the layout.
class Buffer
{
public:
    void U16(uint16_t v) { Raw(&v, sizeof v); }
    void U32(uint32_t v) { Raw(&v, sizeof v); }
    void I32(int32_t v) { Raw(&v, sizeof v); }
    void U64(uint64_t v) { Raw(&v, sizeof v); }
    void Str(const std::string& s)
    {
        U32(uint32_t(s.size()));
        Raw(s.data(), s.size());
    }
    void Raw(const void* p, size_t n) { m_data.append(static_cast<const char*>(p), n); }
    const std::string& Data() const { return m_data; }
    size_t Size() const { return m_data.size(); }

private:
    std::string m_data;   // x86-64 and the other Linux targets we build for are little-endian
};

class DumpWriter
{
public:
    // Each stream has a 16-byte head: type, a zero word and the payload size as 64 bits. With the
    // size a reader can skip a type it does not know.
    void Stream(StreamType type, const Buffer& payload)
    {
        m_body.U32(type);
        m_body.U32(0);
        m_body.U64(payload.Size());
        m_body.Raw(payload.Data().data(), payload.Size());
        ++m_count;
    }

    // The header is made last because the stream count is known only then.
    std::string Finish() const
    {
        Buffer header;
        // The explicit length keeps the two NUL bytes, which a C string function would drop.
        header.Raw("KTMDMP\0\0", 8);
        header.U32(1);   // format version
        header.U32(m_count);
        return header.Data() + m_body.Data();
    }

private:
    Buffer m_body;
    uint32_t m_count = 0;
};

void SystemInfo(DumpWriter& w, pid_t pid, pid_t tid, const std::string& programPath)
{
    utsname u{};
    ::uname(&u);
    Buffer b;
    b.U32(uint32_t(pid));
    b.U32(uint32_t(tid));
    // This is the time of writing the dump, not of the fault.
    b.U64(uint64_t(std::time(nullptr)));
    b.Str(u.machine);
    b.Str(u.release);
    b.Str(programPath);
    w.Stream(StreamSystemInfo, b);
}

// Without info the signal number stands alone and the other fields are zero. si_addr shares
// storage with other siginfo fields, so it is an address only for fault signals such as SIGSEGV.
void Exception(DumpWriter& w, int signal, const siginfo_t* info)
{
    Buffer b;
    b.I32(signal);
    b.I32(info ? info->si_code : 0);
    b.I32(info ? info->si_errno : 0);
    b.U64(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    w.Stream(StreamException, b);
}

uint64_t StackPointer(const ucontext_t& uc)
{
#if defined(__x86_64__)
    return uint64_t(uc.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return uint64_t(uc.uc_mcontext.sp);
#else
    // Zero tells StackMemory to leave out its stream.
    return 0;
#endif
}

void ThreadContext(DumpWriter& w, pid_t tid, const ucontext_t& uc, bool fromSignal)
{
    Buffer b;
    b.U32(uint32_t(tid));
    b.U32(fromSignal ? 1 : 0);
#if defined(__x86_64__)
    b.U32(1);   // register set: x86-64 general registers in the order of <sys/ucontext.h>
    // The count lets a reader step over the registers: with 23 of them the payload is 16 + 23 * 8
    // = 200 bytes.
    b.U32(NGREG);
    for (int i = 0; i < NGREG; ++i) b.U64(uint64_t(uc.uc_mcontext.gregs[i]));
#else
    b.U32(0);
    b.U32(0);
#endif
    w.Stream(StreamThreadContext, b);
}

// Copies memory of process pid without faulting on unmapped pages: the kernel reports
// them instead.
size_t SafeRead(pid_t pid, uint64_t address, char* out, size_t size)
{
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A short read counts as success; the caller trims its buffer to the returned size.
    if (n > 0) return size_t(n);
    // Without process_vm_readv (some sandboxes) read through /proc.
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t m = ::pread(fd, out, size, off_t(address));
    ::close(fd);
    return m > 0 ? size_t(m) : 0;
}

// The mapping of process pid that holds address, from /proc/<pid>/maps; false when none.
bool MappingOf(pid_t pid, uint64_t address, uint64_t& lo, uint64_t& hi)
{
    // The upper bound is exclusive. When nothing matches, lo and hi keep the caller's values, so
    // they must be set beforehand.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long a = 0, b = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &a, &b) != 2) continue;
        if (address >= a && address < b) {
            lo = a;
            hi = b;
            return true;
        }
    }
    return false;
}

// The stack bytes around the stack pointer of uc: from 128 bytes below it, at most
// 256 KiB, cut at the top of the stack [lo, hi) when the stack pointer lies on it.
void StackMemory(DumpWriter& w, pid_t pid, const ucontext_t& uc, uint64_t lo, uint64_t hi)
{
    const uint64_t sp = StackPointer(uc);
    if (sp == 0) return;
    // Example: with sp 0x7ffc1000 and hi 0x7ffc3000, start is 0x7ffc0f80 and end is cut to
    // 0x7ffc3000, so 0x2080 bytes are requested. With sp outside [lo, hi], or both bounds zero,
    // the full 256 KiB window is tried.
    uint64_t start = sp > CRedZone ? sp - CRedZone : 0;
    uint64_t end = start + CStackBytesMax;
    if (sp >= lo && sp <= hi) {
        start = std::max(start, lo);
        end = std::min(end, hi);
    }

    std::string bytes(size_t(end - start), '\0');
    const size_t got = SafeRead(pid, start, bytes.data(), bytes.size());
    // Only bytes really read are stored; if none were, the stream still appears with size 0.
    bytes.resize(got);
    Buffer b;
    b.U64(start);
    b.U64(bytes.size());
    b.Raw(bytes.data(), bytes.size());
    w.Stream(StreamMemory, b);
}

// Reads the notes straight from mapped memory, so it works only for modules of this process. The
// result is raw bytes, not hex, and empty when there is no id.
std::string BuildId(const dl_phdr_info& info)
{
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* p = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
        const char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const char* name = p + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to four bytes: a 4-byte name and a 20-byte id
            // put the next note 12 + 4 + 20 = 36 bytes further on.
            const char* desc = name + ((n->n_namesz + 3) & ~3u);
            const char* next = desc + ((n->n_descsz + 3) & ~3u);
            if (next > end) break;
            // The name length of 4 includes the NUL after "GNU".
            if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
                return std::string(desc, n->n_descsz);
            p = next;
        }
    }
    return {};
}

// Entries collect apart from the count, because the count precedes them in the stream and is known
// only after the walk.
struct ModuleScan
{
    Buffer entries;
    uint32_t count = 0;
    std::string mainPath;
};

int OnModule(dl_phdr_info* info, size_t, void* data)
{
    auto& scan = *static_cast<ModuleScan*>(data);
    // Starting values for a minimum and maximum search; hi stays 0 when the module has no loadable
    // segment, and it is then skipped.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (hi == 0) return 0;
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    // The loader lists the main program first and without a name, so only the first entry gets the
    // program's path.
    if (name.empty() && scan.count == 0) name = scan.mainPath;
    scan.entries.U64(info->dlpi_addr);
    scan.entries.U64(lo);
    scan.entries.U64(hi - lo);
    scan.entries.Str(name);
    scan.entries.Str(BuildId(*info));
    ++scan.count;
    // Zero continues the walk; another value would end it early.
    return 0;
}

void Modules(DumpWriter& w)
{
    ModuleScan scan;
    scan.mainPath = Utils::UnicodeToUtf8(Platform::GetModulePath());
    dl_iterate_phdr(&OnModule, &scan);
    Buffer b;
    b.U32(scan.count);
    b.Raw(scan.entries.Data().data(), scan.entries.Size());
    w.Stream(StreamModuleList, b);
}

// The modules of another process as libdw finds them in its maps.
void ModulesOf(DumpWriter& w, pid_t pid, const std::string& programPath)
{
    // Entries must keep the field order of OnModule, since both fill the same stream type.
    struct Scan
    {
        Buffer entries;
        uint32_t count = 0;
    } scan;
    char* debugInfoPath = nullptr;
    const Dwfl_Callbacks callbacks{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debugInfoPath};
    // If libdw cannot start, the stream is still written, with a count of zero.
    if (Dwfl* dwfl = dwfl_begin(&callbacks)) {
        // libdw requires modules to be reported between the begin and end calls, before they can
        // be listed.
        dwfl_report_begin(dwfl);
        dwfl_linux_proc_report(dwfl, pid);
        dwfl_report_end(dwfl, nullptr, nullptr);
        auto onModule = [](Dwfl_Module* mod, void**, const char* name, Dwarf_Addr start, void* arg) -> int {
            auto& scan = *static_cast<Scan*>(arg);
            Dwarf_Addr end = 0;
            dwfl_module_info(mod, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
            Dwarf_Addr bias = 0;
            // Called for the load bias only; bias stays 0 if the ELF file cannot be opened.
            dwfl_module_getelf(mod, &bias);
            const unsigned char* bits = nullptr;
            GElf_Addr vaddr = 0;
            const int n = dwfl_module_build_id(mod, &bits, &vaddr);
            scan.entries.U64(bias);
            scan.entries.U64(start);
            scan.entries.U64(end - start);
            scan.entries.Str(name ? name : "");
            scan.entries.Str(n > 0 ? std::string(reinterpret_cast<const char*>(bits), size_t(n)) : std::string());
            ++scan.count;
            return DWARF_CB_OK;
        };
        dwfl_getmodules(dwfl, onModule, &scan, 0);
        dwfl_end(dwfl);
    }
    (void)programPath;
    Buffer b;
    b.U32(scan.count);
    b.Raw(scan.entries.Data().data(), scan.entries.Size());
    w.Stream(StreamModuleList, b);
}

// A write may take only part of the data, so the loop continues from the first unwritten byte.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A new file only (like the report beside it): never an old file, never through a link.
bool WriteNewFile(const std::wstring& path, const std::string& data)
{
    const std::string fsPath = Utils::UnicodeToUtf8(path);
    const int fd = ::open(fsPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, data);
    // Some file systems report a failed write only at close, so its result counts too.
    const bool closed = ::close(fd) == 0;
    if (written && closed) return true;
    // A cut dump is no dump: the report must not list it as one.
    ::unlink(fsPath.c_str());
    return false;
}

} // namespace

bool WriteMiniDump(const std::wstring& path, const SignalRecord* fault)
{
    if (path.empty()) return false;

    ucontext_t own{};
    const bool fromSignal = fault && fault->context;
    // Called here and not in a helper, so that the saved stack pointer belongs to a frame that is
    // still live while the stack is copied.
    if (!fromSignal) getcontext(&own);
    const ucontext_t& uc = fromSignal ? *fault->context : own;

    // The top of this thread's stack.
    uint64_t lo = 0, hi = 0;
    pthread_attr_t attr;
    // If either query fails, the bounds stay zero and the stack window is simply not trimmed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            lo = reinterpret_cast<uintptr_t>(low);
            hi = lo + size;
        }
        pthread_attr_destroy(&attr);
    }

    DumpWriter w;
    SystemInfo(w, ::getpid(), Platform::CurrentThreadId(), Utils::UnicodeToUtf8(Platform::GetModulePath()));
    // A record may have a signal but no context: the exception is then stored beside this thread's
    // own registers.
    if (fault && fault->signal) Exception(w, fault->signal, fault->info);
    ThreadContext(w, Platform::CurrentThreadId(), uc, fromSignal);
    StackMemory(w, ::getpid(), uc, lo, hi);
    Modules(w);
    return WriteNewFile(path, w.Finish());
}

bool WriteMiniDumpOf(const std::wstring& path, pid_t pid, pid_t tid, const siginfo_t& info,
                     const ucontext_t& context, const std::string& programPath)
{
    if (path.empty()) return false;
    uint64_t lo = 0, hi = 0;
    // The result can be ignored, because a miss leaves both bounds at zero, which StackMemory
    // treats as unknown.
    MappingOf(pid, StackPointer(context), lo, hi);

    DumpWriter w;
    SystemInfo(w, pid, tid, programPath);
    Exception(w, info.si_signo, &info);
    ThreadContext(w, tid, context, true);
    StackMemory(w, pid, context, lo, hi);
    ModulesOf(w, pid, programPath);
    return WriteNewFile(path, w.Finish());
}

bool WriteFullCore(const std::wstring& path, pid_t pid)
{
    const std::string target = Utils::UnicodeToUtf8(path);
    // gcore appends the process id to its prefix: for "a.core" and process 77 it writes
    // "a.core.part.77". The final name appears only through the rename at the end.
    const std::string prefix = target + ".part";
    const pid_t self = pid ? pid : ::getpid();
    const std::string pidText = std::to_string(self);

    // The pipe holds the child back until the parent has granted it ptrace access; otherwise gcore
    // could try to attach too early.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls here: the parent may be inside a signal handler.
        char go;
        ::close(gate[1]);
        // The child has closed its own write end, so if the parent dies the read ends instead of
        // blocking forever.
        while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {}
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::umask(077);
        // Both strings were built before the fork, so the child does not allocate.
        execlp("gcore", "gcore", "-o", prefix.c_str(), pidText.c_str(), static_cast<char*>(nullptr));
        // Reached only when gcore could not be started; the nonzero status makes the parent return
        // false.
        _exit(127);
    }
    ::close(gate[0]);
    // Let the child (and the debugger it starts) attach to us where ptrace is restricted.
    // (For another process, that process has allowed us and our children already.)
    if (!pid) ::prctl(PR_SET_PTRACER, child, 0, 0, 0);
    (void)!::write(gate[1], "g", 1);
    ::close(gate[1]);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // Withdraws the ptrace permission once the child has ended.
    if (!pid) ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);

    const std::string produced = prefix + "." + pidText;
    struct stat st{};
    // A zero exit status is not enough; the core file must exist as well.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::stat(produced.c_str(), &st) == 0;
    if (!ok) {
        ::unlink(produced.c_str());
        return false;
    }
    ::chmod(produced.c_str(), 0600);
    return ::rename(produced.c_str(), target.c_str()) == 0;
}

} // namespace CrashReporter
