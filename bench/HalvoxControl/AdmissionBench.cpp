// Admission of the engine's control connection while another local user floods the
// control port: 100 000 TIME_WAIT entries in the system's TCP table and a few thousand
// connections of his held pending on our port (each one refused is opened again at
// once). The figure is the time from the engine's connect to the server holding its
// connection (bar: 200 ms); the same for a root host under another user's flood of
// connections closed as soon as made (bar: 50 ms; no flood: the machine's own figure).
// Beside it, the per-connection cost of the two ways to learn a socket's owner under
// that table: one exact lookup through socket diagnostics (ours) and reading the whole
// kernel TCP table (the reference, what a table scan costs).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "HalvoxControl/HvcServerTransp.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtNet/Linux/SockDiag.h"
#include "TestSupport/Loopback.h"
#include "TestSupport/OtherUser.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

#include "../BenchLog.h"
#include "../BenchSmoke.h"

using namespace HalvoxControl;

namespace {

const int CTimeWait = 100000;
const int CPending = 3000;

int ConnectNonBlocking(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = TestSupport::LoopbackAddr(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// In the other user's process: connections to his own listeners, closed by him first,
// each leaving a TIME_WAIT entry. Returns how many were made.
int MakeTimeWait(int count)
{
    std::vector<std::pair<int, int>> listeners;  // fd, port: one per ~28 000 entries
    for (int i = 0; i < 5; ++i) {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = TestSupport::LoopbackAddr(0);
        socklen_t len = sizeof a;
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) return 0;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        listeners.emplace_back(l, ntohs(a.sin_port));
    }
    int made = 0;
    for (int i = 0; made < count && i < count * 2; ++i) {
        const auto& [l, port] = listeners[size_t(i) % listeners.size()];
        const int c = TestSupport::ConnectLoopback(port);
        if (c < 0) continue;
        const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(c);  // the active close: TIME_WAIT on his side
        if (s >= 0) ::close(s);
        ++made;
    }
    return made;
}

// In the other user's process: CPending connections to port held open; each one the
// server closes is opened again at once. Runs until killed.
[[noreturn]] void Flood(int port)
{
    std::vector<pollfd> fds(CPending);
    for (auto& p : fds) p = {ConnectNonBlocking(port), POLLIN, 0};
    for (;;) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ::close(p.fd);
            p = {ConnectNonBlocking(port), POLLIN, 0};
        }
    }
}

// The server's side: state changes counted for the waiting engine.
struct Sink : IHvcTranspEvents
{
    void OnStateChanged() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++changes;
        cond.notify_all();
    }
    void OnRecvData(const Utils::ByteArray&) override {}
    bool WaitChanges(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [&] { return changes >= n; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    int changes = 0;
};

std::optional<uid_t> Attacker(benchmark::State& state)
{
    const auto uid = TestSupport::SpareUid();
    if (!uid) state.SkipWithError(TestSupport::COtherUserSkip);
    return uid;
}

// The other user's TIME_WAIT entries, made once per run (they last a minute).
int TimeWaitEntries(uid_t uid)
{
    static int made = -1;
    if (made >= 0) return made;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 0;
    const int count = KtBench::Smoke() ? 1000 : CTimeWait;
    const pid_t child = TestSupport::ForkAsUser(uid, [&] {
        const int n = MakeTimeWait(count);
        return ::write(out[1], &n, sizeof n) == sizeof n ? 0 : 1;
    });
    ::close(out[1]);
    made = 0;
    (void)!::read(out[0], &made, sizeof made);
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return made;
}

// The control server with the engine's admission, on its own thread (this process
// stands for the engine).
struct AdmissionServer
{
    iCore::MsgThread thread{"Admission"};
    Sink sink;
    std::unique_ptr<IHvcTransp> server;
    KtNet::HostAddr addr;

    AdmissionServer()
    {
        const auto self = Linux::ProcessHandle::Open(::getpid());
        iCore::MsgThreadFnBlocked(thread, [&] {
            server = CreateHvcServerTransp(KtBench::QuietLog(), 0, &sink, &addr,
                                           PeerCheck::EngineAdmission([self] { return self; }));
        });
    }
    ~AdmissionServer() { iCore::MsgThreadFnBlocked(thread, [&] { server.reset(); }); }

    // Once the flood has been on a while: each iteration, the time from the engine's
    // connect to the server holding its connection; then its close, seen, and pauseMs
    // of the flood alone. Returns the worst time (s).
    double MeasureEngines(benchmark::State& state, int pauseMs)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(KtBench::Smoke() ? 50 : 1000));
        double worst = 0;
        int expected = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            const int engine = TestSupport::ConnectLoopback(addr.Port());
            const bool admitted = engine >= 0 && sink.WaitChanges(++expected);
            const auto t1 = std::chrono::steady_clock::now();
            if (!admitted) {
                if (engine >= 0) ::close(engine);
                state.SkipWithError("the engine was not admitted within 30 s");
                break;
            }
            const double s = std::chrono::duration<double>(t1 - t0).count();
            state.SetIterationTime(s);
            worst = std::max(worst, s);
            ::close(engine);
            sink.WaitChanges(++expected);  // its end seen: the server waits again
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        return worst;
    }
};

void BM_EngineAdmittedUnderFlood(benchmark::State& state)
{
    const auto uid = Attacker(state);
    if (!uid) return;
    const int timeWait = TimeWaitEntries(*uid);
    AdmissionServer admission;
    const pid_t attacker = TestSupport::ForkAsUser(*uid, [&]() -> int { Flood(admission.addr.Port()); });
    const double worst = admission.MeasureEngines(state, 0);
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    state.counters["worst_ms"] = worst * 1000;
    state.counters["time_wait"] = timeWait;
    state.counters["pending"] = CPending;
}
BENCHMARK(BM_EngineAdmittedUnderFlood)->UseManualTime()->Iterations(KtBench::Iterations(20))->Unit(benchmark::kMillisecond);

// In the other user's process: connects and closes again at once, as fast as it can, so
// that the server finds most of his connections closed before it takes them (their
// sockets then have no owner the kernel can name). Runs until killed.
[[noreturn]] void ConnectCloseFlood(int port)
{
    const sockaddr_in a = TestSupport::LoopbackAddr(port);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::close(fd);
    }
}

// A host running as root, flooded by another user's processes (state.range(0) of them)
// that connect and close again at once: the time from the engine's connect to the
// server holding its connection (bar: 50 ms).
void BM_RootHostEngineAdmittedUnderConnectCloseFlood(benchmark::State& state)
{
    const auto uid = Attacker(state);
    if (!uid) return;
    if (::geteuid() != 0) {
        state.SkipWithError("measures a host running as root");
        return;
    }
    AdmissionServer admission;
    std::vector<pid_t> flooders;
    for (int i = 0; i < state.range(0); ++i)
        flooders.push_back(TestSupport::ForkAsUser(*uid, [&]() -> int { ConnectCloseFlood(admission.addr.Port()); }));
    // Between engine starts the flood goes on alone for a while.
    const double worst = admission.MeasureEngines(state, KtBench::Smoke() ? 1 : 100);
    for (const pid_t f : flooders) ::kill(f, SIGKILL);
    for (const pid_t f : flooders) ::waitpid(f, nullptr, 0);
    state.counters["worst_ms"] = worst * 1000;
    state.counters["flooders"] = double(state.range(0));
}
BENCHMARK(BM_RootHostEngineAdmittedUnderConnectCloseFlood)
    ->Arg(0)
    ->Arg(2)
    ->Arg(12)
    ->UseManualTime()
    ->Iterations(KtBench::Iterations(20))
    ->Unit(benchmark::kMillisecond);

// One connection's owner, the way the server learns it now: an exact lookup.
void BM_OwnerBySockDiag(benchmark::State& state)
{
    const auto uid = Attacker(state);
    if (!uid) return;
    state.counters["time_wait"] = TimeWaitEntries(*uid);
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = TestSupport::LoopbackAddr(0);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 4);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = TestSupport::ConnectLoopback(ntohs(a.sin_port));
    sockaddr_in from{};
    len = sizeof from;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&from), &len);
    using boost::asio::ip::tcp;
    const tcp::endpoint peer(boost::asio::ip::make_address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    const tcp::endpoint local(boost::asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
    for (auto _ : state) {
        KtNet::TcpSocketOwner owner;
        benchmark::DoNotOptimize(KtNet::LookupTcpSocket(peer, local, owner));
    }
    ::close(c);
    ::close(l);
}
BENCHMARK(BM_OwnerBySockDiag)->Unit(benchmark::kMicrosecond);

// The reference: reading the kernel's whole TCP table once, as a table scan must.
void BM_Reference_TcpTableRead(benchmark::State& state)
{
    const auto uid = Attacker(state);
    if (!uid) return;
    state.counters["time_wait"] = TimeWaitEntries(*uid);
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        FILE* f = std::fopen("/proc/net/tcp", "re");
        size_t total = 0;
        while (const size_t n = std::fread(buf.data(), 1, buf.size(), f)) total += n;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_Reference_TcpTableRead)->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(10));

} // namespace
