// Round trip of echo blocks: this process is the desktop's peer; a child process is the
// thin client with the plug-in's echo entry on one socket pair, and a plain echo loop on
// another (the reference), so both paths join the same two processes.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "SimClient.h"

namespace fs = std::filesystem;

namespace {

struct Child
{
    int plugin = -1, plain = -1;
    pid_t pid = -1;
    fs::path dir;

    Child()
    {
        int a[2], b[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a);
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, b);
        char t[] = "/tmp/wendrel-bench-XXXXXX";
        dir = ::mkdtemp(t);
        fs::copy_file(WENDREL_SO, dir / "libWendrel.so");
        std::ofstream(dir / "config.ini") << "CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n";
        pid = ::fork();
        if (pid == 0) {
            ::close(a[0]);
            ::close(b[0]);
            std::freopen("/dev/null", "w", stdout);
            std::thread echo([fd = b[1]] {
                std::vector<char> buf(65536);
                for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) ::send(fd, buf.data(), size_t(n), 0);
            });
            WendrelTest::SimConfig cfg;
            WendrelTest::SimClient sim((dir / "libWendrel.so").string(), cfg);
            sim.Open();
            sim.StartChannel(a[1]);
            echo.join();  // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(a[1]);
        ::close(b[1]);
        plugin = a[0];
        plain = b[0];
    }
    ~Child()
    {
        ::close(plugin);
        ::close(plain);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
};

Child& TheChild()
{
    static Child c;
    return c;
}

uint32_t g_next = 0;  // the echo entry checks the numbers: keep them running

void RoundTrip(benchmark::State& state, int fd)
{
    const unsigned numbers = unsigned(state.range(0)) / 4;
    std::vector<uint32_t> block(numbers);
    std::vector<char> in(65536);
    for (auto _ : state) {
        for (auto& v : block) v = g_next++ % 10000;
        ::send(fd, block.data(), block.size() * 4, 0);
        size_t got = 0;
        while (got < block.size() * 4) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0) {
                state.SkipWithError("peer gone");
                return;
            }
            got += size_t(n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_EchoThroughPlugin(benchmark::State& state) { RoundTrip(state, TheChild().plugin); }
void BM_EchoPlainSeqpacket(benchmark::State& state) { RoundTrip(state, TheChild().plain); }

} // namespace

BENCHMARK(BM_EchoThroughPlugin)->Arg(64)->Arg(4000)->UseRealTime();
BENCHMARK(BM_EchoPlainSeqpacket)->Arg(64)->Arg(4000)->UseRealTime();
BENCHMARK_MAIN();
