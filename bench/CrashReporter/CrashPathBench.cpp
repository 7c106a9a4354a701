// The time from a fault to the end of the process: with the crash hook (the report and
// the dump written by the report writer) beside a plain abort() without any handler.
// Each iteration starts a copy of this program that faults; it writes the monotonic time
// just before the fault to a pipe, and the time is taken again when it has been reaped.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CrashReporter/CrHook.h"
#include "Utils/Core/StringUtils.h"

#include "../BenchSmoke.h"

namespace {

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int* volatile g_null = nullptr;

// The crashing copy: "--crash-child <hook|abort> <report folder>", the pipe on fd 3.
[[noreturn]] void CrashChild(const std::string& how, const std::string& dir)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);   // a plain abort measures the kernel's work, not a core
    if (how == "hook") {
        CrashReporter::SetReportWriterPath(KT_CRASH_WRITER);
        CrashReporter::HookParams p;
        p.reportDir = Utils::Utf8ToUnicode(dir);
        p.mode = CrashReporter::WinHookMode(CrashReporter::WinHookMode::Internal);
        CrashReporter::InstallHook(p);
    }
    const int64_t t = NowNs();
    (void)!write(3, &t, sizeof t);
    if (how == "hook") *g_null = 0;
    std::abort();
}

// glibc hands the program's arguments to constructors too: the copy never reaches main.
__attribute__((constructor)) void MaybeCrashChild(int argc, char** argv, char**)
{
    if (argc == 4 && std::strcmp(argv[1], "--crash-child") == 0) CrashChild(argv[2], argv[3]);
}

void RunCrashes(benchmark::State& state, const char* how)
{
    const char* root = std::getenv("TMPDIR");
    std::string dir = std::string(root && *root ? root : "/tmp") + "/kt-crash-bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], 3);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl("/proc/self/exe", "bench_CrashReporter", "--crash-child", how, dir.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        int64_t faultAt = 0;
        const bool gotTime = read(fds[0], &faultAt, sizeof faultAt) == sizeof faultAt;
        close(fds[0]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        const int64_t endAt = NowNs();
        if (!gotTime) {
            state.SkipWithError("the child did not reach its fault");
            return;
        }
        state.SetIterationTime(double(endAt - faultAt) / 1e9);
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    (void)!std::system(cleanup.c_str());
}

void BM_FaultToEndWithReport(benchmark::State& state) { RunCrashes(state, "hook"); }
void BM_PlainAbortWithoutHandler(benchmark::State& state) { RunCrashes(state, "abort"); }

BENCHMARK(BM_FaultToEndWithReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(20));
BENCHMARK(BM_PlainAbortWithoutHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(20));

} // namespace
