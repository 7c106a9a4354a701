// The engine's start: a double fork so that the engine is nobody's child here (no
// zombie in the host), its descriptors closed on exec except 0, 1 and 2, its pid and
// the outcome of exec reported back through pipes, and the engine held by a process
// descriptor taken while its parent still waits (so the pid cannot have been reused).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "KtLogV2/KtLogNodeV2.h"
#include "PluginBridge/PluginBridge.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace VdiCommon::PluginBridge {

using namespace KtLogV2::StdTags;

namespace {

const char* const CEngineRelPath = "CitrixHalvox/Halvox";
// A start that takes longer is logged with its steps' times.
constexpr long CSlowStartMs = 1000;

// Holds nothing of the engine: releasing it leaves the engine running.
class BridgeLauncher : public Utils::IVirtualDestroy
{
};

bool ReadAll(int fd, void* p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, static_cast<char*>(p) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// In the child before exec (async-signal-safe): every handler back to its default and
// nothing blocked. The host thread's mask and its ignored signals would otherwise pass
// through exec, and the engine would not end on SIGTERM from a host that blocks it.
void ResetSignals()
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child before exec (async-signal-safe): every descriptor above 2 closes on exec.
// Without close_range (an older kernel, a filter that refuses it) one by one.
void CloseHostDescriptorsOnExec()
{
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit lim{};
    const rlim_t CMaxScan = 1u << 20;
    rlim_t last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : CMaxScan;
    if (last > CMaxScan) last = CMaxScan;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

std::unique_ptr<Utils::IVirtualDestroy> LaunchEngine(const KtLogV2::Log& parent, const std::string& vdiMode,
                                                     const std::string& address, std::shared_ptr<EngineSlot> engineSlot)
{
    KtLogV2::Log log(parent, "Exec_prcLouncher", KtLogV2::CtorMode::Generator);
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    const fs::path folder = fs::canonical(fs::path(Utils::ExeName::Instance().ExeFullName()).parent_path(), ec);
    const fs::path program = folder / CEngineRelPath;
    if (ec || !fs::exists(program, ec)) {
        log.Add(Error, L"LaunchMediaExe: cannot find MediaExe file by path '{}'", program.wstring());
        return nullptr;
    }
    std::vector<std::string> args = {program.string(),
                                     vdiMode,
                                     std::to_string(::getpid()), address};
    log.Add(Info, "LaunchMediaExe: launching MediaExe '{} {} {} {}'", args[0], args[1], args[2], args[3]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = folder.string();

    // pidPipe: the engine's pid, from its parent; errPipe: errno of a failed exec;
    // goPipe: its closing lets the engine's parent end, after the process descriptor
    // has been taken (until then the engine cannot be reaped, so its pid is its own).
    int pidPipe[2], errPipe[2], goPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return nullptr;
    }
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        for (int fd : {pidPipe[0], pidPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        return nullptr;
    }
    // The bridge's thread waits through the start: a slow one (a machine that holds the
    // host back) also holds the channel's session, whose peer may then give it up.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point gotPid = started, parentEnded = started;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(goPipe[1]);
        ::setsid();
        const pid_t engine = ::fork();
        if (engine == 0) {
            ResetSignals();
            CloseHostDescriptorsOnExec();
            if (::chdir(dir.c_str()) == 0) ::execv(argv[0], argv.data());
            const int e = errno;
            (void)!::write(errPipe[1], &e, sizeof e);
            ::_exit(127);
        }
        (void)!::write(pidPipe[1], &engine, sizeof engine);
        // Bounded: a copy of the write end in a child that another thread of the host
        // forked meanwhile must not keep this process (and the launch) waiting.
        if (engine > 0) {
            pollfd p{goPipe[0], POLLIN, 0};
            while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {}
        }
        ::_exit(engine > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(errPipe[1]);
    ::close(goPipe[0]);
    pid_t engine = -1;
    int err = 0;
    bool ok = child > 0;
    std::shared_ptr<const Linux::ProcessHandle> process;
    if (ok) {
        ok = ReadAll(pidPipe[0], &engine, sizeof engine) && engine > 0;
        if (ok) process = Linux::ProcessHandle::Open(engine);
    }
    gotPid = Clock::now();
    ::close(goPipe[1]);
    if (child > 0) {
        int st = 0;
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {}
        parentEnded = Clock::now();
        // Closed without a word: exec succeeded.
        if (ok && ReadAll(errPipe[0], &err, sizeof err)) ok = false;
    }
    const auto ms = [&](Clock::time_point t) {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
    };
    if (const long took = ms(Clock::now()); took >= CSlowStartMs)
        log.Add(Warning,
                L"LaunchMediaExe: the start took {} ms (the engine's pid after {} ms, its parent's end after {} ms)", took,
                ms(gotPid), ms(parentEnded));
    ::close(pidPipe[0]);
    ::close(errPipe[0]);
    if (ok && !process) {
        log.Add(Error, L"LaunchMediaExe: cannot hold the engine (pid {}) by a process descriptor", engine);
        ok = false;
    }
    if (!ok) {
        log.Add(Error, L"LaunchMediaExe: cannot launch MediaExe{}",
                err ? Utils::Utf8ToUnicode(fmt::format(" ({})", std::strerror(err))) : std::wstring());
        return nullptr;
    }
    if (engineSlot) engineSlot->Set(process);
    log.Add(Info, L"LaunchMediaExe: success");
    return std::make_unique<BridgeLauncher>();
}

} // namespace VdiCommon::PluginBridge
