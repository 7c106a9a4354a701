// Relay of control packets: this process plays the desktop's session end; a child
// process is the thin client with the plug-in's bridge and an echoing engine stand-in
// (peer -> channel -> plug-in -> engine -> back). Beside it, a plain relay of the same
// shape in the same child, doing the host's share of the work the same way: a thread
// that waits for the peer's datagrams and writes them to a loopback TCP connection to
// the same engine stand-in (its own process), and a thread that reads that connection
// and hands what it read to a writer thread that sends it to the peer, as the simulated
// client's output queue does for the plug-in's sends. What remains between the two is
// the plug-in: its hand-offs, the session layer and the bridge.
// At 1 MiB the simulated client's output buffer (256 KiB) fills, so the plug-in's sends
// meet "TryLater" and the return path runs at the pace of its retries.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "SessTranspLayer/StlPacket.h"
#include "SimClient.h"
#include "SimDesk.h"

namespace fs = std::filesystem;
using namespace SessTranspLayer;
using WendrelTest::Exchange;

namespace {

// Starts the engine stand-in on a loopback port and returns its accepted connection,
// past the packet the stand-in sends first (26-byte header and "hello").
int StartPlainEngine()
{
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof s;
    ::bind(l, reinterpret_cast<sockaddr*>(&s), sizeof s);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&s), &n);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(s.sin_port));
    if (::fork() == 0) {
        ::execl(FAKE_ENGINE, FAKE_ENGINE, "Citrix", "1", addr.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int c = ::accept(l, nullptr, nullptr);
    ::close(l);
    char hello[31];
    for (size_t got = 0; got < sizeof hello;) {
        const ssize_t r = ::recv(c, hello + got, sizeof hello - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    return c;
}

// The host's output queue: sends go to the peer from a thread of its own.
class HostWriter
{
public:
    explicit HostWriter(int fd) : m_fd(fd), m_thread([this] { Loop(); }) {}
    void Push(const char* p, size_t n)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_out.emplace_back(p, p + n);
        }
        m_cv.notify_one();
    }
    void Join() { m_thread.join(); }

private:
    void Loop()
    {
        for (;;) {
            std::vector<char> next;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return !m_out.empty(); });
                next = std::move(m_out.front());
                m_out.pop_front();
            }
            if (::send(m_fd, next.data(), next.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<char>> m_out;
    std::thread m_thread;
};

struct RelayChild
{
    int plugin = -1, plain = -1;
    pid_t pid = -1;
    fs::path dir;

    RelayChild()
    {
        int a[2], b[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a);
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, b);
        char t[] = "/tmp/wendrel-relay-XXXXXX";
        dir = ::mkdtemp(t);
        fs::copy_file(WENDREL_SO, dir / "libWendrel.so");
        fs::create_directories(dir / "CitrixHalvox");
        fs::copy_file(FAKE_ENGINE, dir / "CitrixHalvox" / "Halvox");
        std::ofstream(dir / "config.ini") << "";
        pid = ::fork();
        if (pid == 0) {
            ::close(a[0]);
            ::close(b[0]);
            std::freopen("/dev/null", "w", stdout);
            ::setenv("TMPDIR", dir.c_str(), 1);
            const int x = StartPlainEngine();
            static HostWriter writer(b[1]);
            std::thread up([fd = b[1], x] {
                std::vector<char> buf(65536);
                for (;;) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 10) <= 0) continue;
                    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    for (ssize_t off = 0; off < n;) {
                        const ssize_t w = ::send(x, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
                        if (w <= 0) return;
                        off += w;
                    }
                }
            });
            // Datagrams of at most the channel's write size (5000), as the plug-in sends.
            std::thread down([x] {
                std::vector<char> buf(5000);
                for (ssize_t n; (n = ::recv(x, buf.data(), buf.size(), 0)) > 0;) writer.Push(buf.data(), size_t(n));
            });
            WendrelTest::SimConfig cfg;
            cfg.outLimit = 256 * 1024;  // the host's output buffer: past it a send gets "TryLater"
            WendrelTest::SimClient sim((dir / "libWendrel.so").string(), cfg);
            sim.Open();
            sim.StartChannel(a[1]);
            up.join();
            ::_exit(0);
        }
        ::close(a[1]);
        ::close(b[1]);
        plugin = a[0];
        plain = b[0];
    }
    ~RelayChild()
    {
        ::close(plugin);
        ::close(plain);
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
};

RelayChild& RelayProcess()
{
    static RelayChild c;
    return c;
}

// A control packet of the given payload (26-byte header, see HvProtocol).
Utils::ByteArray ControlPacket(unsigned payload)
{
    std::vector<uint8_t> b(26 + payload, 0x33);
    const uint8_t covered[18] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(b.data(), covered, 18);
    for (int i = 0; i < 4; ++i) b[18 + i] = uint8_t(payload >> (24 - 8 * i));
    const uint32_t crc = StlCrc32(covered, 18);
    for (int i = 0; i < 4; ++i) b[22 + i] = uint8_t(crc >> (24 - 8 * i));
    return Utils::ByteArray(b.data(), unsigned(b.size()));
}

void BM_RelayThroughPlugin(benchmark::State& state)
{
    static WendrelTest::SimDesk desk(RelayProcess().plugin);
    static bool ready = desk.Handshake();
    if (!ready) {
        state.SkipWithError("no session");
        return;
    }
    const Utils::ByteArray data = ControlPacket(unsigned(state.range(0)));
    for (auto _ : state)
        if (!desk.RoundTrip(data)) {
            state.SkipWithError("link broken, or the plug-in began a new session");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.Size());
}

void BM_RelayPlainSockets(benchmark::State& state)
{
    RelayProcess();
    const Utils::ByteArray data = ControlPacket(unsigned(state.range(0)));
    std::vector<uint8_t> buf(65536);
    const int fd = RelayProcess().plain;
    for (auto _ : state) {
        size_t got = 0;
        if (!Exchange(
                fd, data.Data(), data.Size(), buf,
                [&](const uint8_t*, size_t n) {
                    got += n;
                    return true;
                },
                [&] { return got >= data.Size(); }, [] {})) {
            state.SkipWithError("link broken");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.Size());
}

} // namespace

BENCHMARK(BM_RelayThroughPlugin)->Arg(100)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RelayPlainSockets)->Arg(100)->Arg(65536)->Arg(1 << 20)->UseRealTime();
