// The shared-memory transport between two processes (this program started again as the
// echoing peer), with the default 50 ms tick and with a 1 ms tick, beside a Unix-domain
// socket pair carrying the same bytes to a process that echoes them, in the same run.
//   bench_QtSharedMemTransp [benchmark options]
//   bench_QtSharedMemTransp --shm-peer <name> <tickMs>   (the peer, started by the bench)
//   bench_QtSharedMemTransp --sock-peer <fd>             (the peer, started by the bench)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

#include "../BenchSmoke.h"

// Handed to posix_spawn so that the peer inherits this process's environment.
extern char** environ;

namespace {

using namespace QtSharedMemTransp;

constexpr unsigned PingBytes = 64;
constexpr unsigned BulkChunk = 16 * 1024;
// With 16 KiB chunks the window holds four: sends go out at 0, 16, 32 and 48 KiB outstanding and
// stop at 64 KiB.
constexpr unsigned BulkWindow = 64 * 1024;  // bytes sent and not yet echoed; below the queue limit

// Starts this same executable with other arguments and returns its pid, or -1 on failure, which
// the link destructors test before they wait. The argv entries point into the strings of args,
// which stay alive until posix_spawn has returned.
pid_t Spawn(const std::vector<std::string>& args)
{
    // argv[0] is the program path, so args begin at argv[1]; a flag with two values therefore
    // gives the argc of 4 that main tests.
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// --- Shared memory ----------------------------------------------------------------------

// The peer: a client that sends back whatever arrives, until the link ends.
int RunShmPeer(const std::string& name, int tickMs)
{
    // The calling thread sleeps on cv while the client is created, and later destroyed, on the
    // message thread. The callback refers to these locals, so they have to outlive the client.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    iCore::MsgThread thread("ShmPeer");
    std::unique_ptr<ITransp> t;
    iCore::MsgThreadFnBlocked(thread, [&] {
        ClientProfile p(Utils::Utf8ToUnicode(name), [&](const Event& ev) {
            if (const auto* d = boost::get<Event::Data>(&ev)) t->Send(d->m_data);
            // Index 1 of the event variant is handled as a state change; the new state is read
            // from the transport. Anything but Connected ends the peer.
            if (ev.which() == 1 && t->GetState().m_state != Connected) {
                // Setting the flag under the mutex keeps the wake-up from falling between the
                // waiter's test of done and its sleep.
                std::lock_guard<std::mutex> lock(m);
                done = true;
                cv.notify_all();
            }
        });
        p.m_tickPeriodMs = tickMs;
        t = CreateClient(p);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    // Without this the unique_ptr would destroy the client on the calling thread at scope exit,
    // instead of on the message thread that created it.
    iCore::MsgThreadFnBlocked(thread, [&] { t.reset(); });
    return 0;
}

// The measuring side: a server on its own message thread and the peer process.
class ShmLink
{
public:
    // Creates the server before spawning the peer, so the name exists when the client looks for
    // it, then waits for the first state other than Initial. That state need not be Connected, so
    // callers test Ok() before exchanging data.
    explicit ShmLink(int tickMs)
    {
        static std::atomic<int> counter{0};
        // The pid separates concurrent runs, and the counter separates links within one run, since
        // a benchmark function can be entered more than once.
        const std::string name = "kt_shm_bench_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        iCore::MsgThreadFnBlocked(m_thread, [&] {
            ServerProfile p(Utils::Utf8ToUnicode(name), [this](const Event& ev) { OnEvent(ev); });
            p.m_tickPeriodMs = tickMs;
            m_transp = CreateServer(p);
        });
        m_peer = Spawn({"--shm-peer", name, std::to_string(tickMs)});
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_state != Initial; });
    }
    // Order matters: dropping the server ends the link, which makes the peer leave its wait and
    // exit, and then waitpid can reap it. Waiting first would block on a peer that is still
    // echoing.
    ~ShmLink()
    {
        iCore::MsgThreadFnBlocked(m_thread, [&] { m_transp.reset(); });
        if (m_peer > 0) ::waitpid(m_peer, nullptr, 0);
    }
    bool Ok()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state == Connected;
    }

    // Sends total bytes in chunks, at most a window ahead of the echo, and waits for all
    // of them to come back.
    void Exchange(std::uint64_t total, unsigned chunk)
    {
        // The bookkeeping is set up on the message thread, where Pump continues it as echoes
        // arrive. m_received is never reset, so the target is cumulative: after one 64-byte round
        // trip the next target is 64 + 64 = 128.
        iCore::MsgThreadFnBlocked(m_thread, [&] {
            m_target = m_received + total;
            m_toSend = total;
            m_chunk = chunk;
            Pump();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        // A lost link also ends the wait, so a broken exchange returns instead of hanging.
        m_cond.wait(lock, [&] { return m_received >= m_target || m_state != Connected; });
    }

private:
    // Counts echoed bytes and refills the window, or records a new state; either way the waiting
    // thread is woken to test its condition again. Other events change nothing and wake nobody.
    void OnEvent(const Event& ev)
    {
        if (const auto* d = boost::get<Event::Data>(&ev)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received += d->m_data.Size();
            }
            // Called after the lock's scope has closed, because Pump takes the same non-recursive
            // mutex.
            Pump();
        } else if (ev.which() == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = m_transp->GetState().m_state;
        } else {
            return;
        }
        m_cond.notify_all();
    }

    // Owner thread.
    void Pump()
    {
        std::uint64_t received;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            received = m_received;
        }
        // m_target - m_toSend is the running total of bytes sent, so subtracting received leaves
        // those still in flight. For 256 KiB in 16 KiB chunks, four go out at once; an echo of 16
        // KiB brings the figure down to 48 KiB and lets one more go.
        while (m_toSend > 0 && m_target - m_toSend - received < BulkWindow) {
            // The last chunk shrinks to what is left, so exactly the requested total is sent.
            const unsigned n = unsigned(std::min<std::uint64_t>(m_chunk, m_toSend));
            m_transp->Send(Utils::ByteArray(n, 'b'));
            m_toSend -= n;
        }
    }

    iCore::MsgThread m_thread{"ShmBench"};
    std::unique_ptr<ITransp> m_transp;
    pid_t m_peer = -1;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    State m_state = Initial;       // under m_mutex
    std::uint64_t m_received = 0;  // under m_mutex
    // Written inside Exchange's blocking call and read by the waiting thread after that call has
    // returned.
    std::uint64_t m_target = 0;
    std::uint64_t m_toSend = 0;
    unsigned m_chunk = 0;
};

void BM_Shm_RoundTrip64(benchmark::State& state)
{
    ShmLink link(int(state.range(0)));
    if (!link.Ok()) return state.SkipWithError("not connected");
    // Total and chunk are equal, so each iteration is one 64-byte message out and its echo back.
    for (auto _ : state) link.Exchange(PingBytes, PingBytes);
    state.counters["tickMs"] = double(state.range(0));
}
// Real time is reported because the calling thread sleeps during the exchange and its CPU time
// would miss the wait. The 50 ms tick gets fewer iterations than the 1 ms one.
BENCHMARK(BM_Shm_RoundTrip64)->Arg(50)->Iterations(KtBench::Iterations(20))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shm_RoundTrip64)->Arg(1)->Iterations(KtBench::Iterations(500))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Shm_EchoThroughput(benchmark::State& state)
{
    ShmLink link(int(state.range(0)));
    if (!link.Ok()) return state.SkipWithError("not connected");
    const std::uint64_t total = std::uint64_t(state.range(1));
    for (auto _ : state) link.Exchange(total, BulkChunk);
    // Counts a byte once, although it crosses the link twice, out and back. The socket benchmark
    // counts the same way, so the rates compare.
    state.SetBytesProcessed(std::int64_t(total) * state.iterations());
    state.counters["tickMs"] = double(state.range(0));
}
BENCHMARK(BM_Shm_EchoThroughput)->Args({50, 256 * 1024})->Iterations(KtBench::Iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shm_EchoThroughput)->Args({1, 4 * 1024 * 1024})->Iterations(KtBench::Iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Unix-domain socket pair: the reference --------------------------------------------

int RunSockPeer(int fd)
{
    // Echoes until read reports end of file or an error. A write may take only part of the data,
    // so the inner loop goes on from off until the block is out.
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto w = ::write(fd, buf.data() + off, std::size_t(n - off));
            if (w <= 0) return 1;
            off += w;
        }
    }
    return 0;
}

class SockLink
{
public:
    // Makes the pair and gives one end to the peer. The parent's end is marked close-on-exec
    // because a copy in the child would keep the peer from ever seeing end of file.
    SockLink()
    {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);  // only the peer's end reaches the child
        // A descriptor without close-on-exec keeps its number across the exec, so passing the
        // number as text is enough.
        m_peer = Spawn({"--sock-peer", std::to_string(sv[1])});
        ::close(sv[1]);
        m_fd = sv[0];
    }
    // Closing first gives the peer end of file, so it returns and waitpid does not block on a
    // running process.
    ~SockLink()
    {
        ::close(m_fd);
        if (m_peer > 0) ::waitpid(m_peer, nullptr, 0);
    }

    // The same pattern as the shared-memory side: chunks, a window ahead of the echo.
    void Exchange(std::uint64_t total, unsigned chunk)
    {
        std::vector<char> out(chunk, 'b'), in(256 * 1024);
        std::uint64_t sent = 0, got = 0;
        while (got < total) {
            // The same test as in Pump, here with plain local counters, since a single thread both
            // writes and reads.
            while (sent < total && sent - got < BulkWindow) {
                const unsigned n = unsigned(std::min<std::uint64_t>(chunk, total - sent));
                for (unsigned off = 0; off < n;) {
                    const auto w = ::write(m_fd, out.data() + off, n - off);
                    if (w <= 0) return;
                    off += unsigned(w);
                }
                sent += n;
            }
            // Takes whatever has arrived, so one read may free room for several chunks or for only
            // part of one.
            const auto r = ::read(m_fd, in.data(), in.size());
            if (r <= 0) return;
            got += std::uint64_t(r);
        }
    }

private:
    int m_fd = -1;
    pid_t m_peer = -1;
};

void BM_UnixSocket_RoundTrip64(benchmark::State& state)
{
    SockLink link;
    for (auto _ : state) link.Exchange(PingBytes, PingBytes);
}
BENCHMARK(BM_UnixSocket_RoundTrip64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnixSocket_EchoThroughput(benchmark::State& state)
{
    SockLink link;
    const std::uint64_t total = std::uint64_t(state.range(0));
    for (auto _ : state) link.Exchange(total, BulkChunk);
    state.SetBytesProcessed(std::int64_t(total) * state.iterations());
}
BENCHMARK(BM_UnixSocket_EchoThroughput)->Arg(4 * 1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The peer modes are tested before the benchmark library sees the arguments, which it would report
// as unrecognized. A spawned peer thus returns from its echo loop without running benchmarks.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--shm-peer") return RunShmPeer(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--sock-peer") return RunSockPeer(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
