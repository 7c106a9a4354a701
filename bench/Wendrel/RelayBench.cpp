// Relay of control packets: this process plays the desktop's session end; a child
// process is the thin client with the plug-in's bridge and an echoing engine stand-in
// (peer -> channel -> plug-in -> engine -> back). Beside it, a plain relay of the same
// shape in the same child: a thread moving datagrams between the socket pair and a
// loopback TCP connection to an echo thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "SessTranspLayer/StlPacket.h"
#include "SimClient.h"

namespace fs = std::filesystem;
using namespace SessTranspLayer;

namespace {

int TcpPair(int& a, int& b)
{
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof s;
    ::bind(l, reinterpret_cast<sockaddr*>(&s), sizeof s);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&s), &n);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&s), sizeof s);
    b = ::accept(l, nullptr, nullptr);
    ::close(l);
    return 0;
}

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
            int x, y;
            TcpPair(x, y);
            std::thread echo([y] {
                std::vector<char> buf(65536);
                for (ssize_t n; (n = ::recv(y, buf.data(), buf.size(), 0)) > 0;) ::send(y, buf.data(), size_t(n), 0);
            });
            std::thread up([fd = b[1], x] {
                std::vector<char> buf(65536);
                for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) ::send(x, buf.data(), size_t(n), 0);
            });
            std::thread down([fd = b[1], x] {
                std::vector<char> buf(5000);
                for (ssize_t n; (n = ::recv(x, buf.data(), buf.size(), 0)) > 0;) ::send(fd, buf.data(), size_t(n), 0);
            });
            WendrelTest::SimClient sim((dir / "libWendrel.so").string(), WendrelTest::SimConfig{});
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

// The desktop's session end, synchronous: answers the plug-in's connect and pings,
// sends data packets and collects the data that comes back.
class Desk
{
public:
    explicit Desk(int fd) : m_fd(fd) {}

    bool Handshake()
    {
        for (;;) {
            auto p = Next();
            if (!p) return false;
            if (p->m_cmd == StlCmd::cmdConnect) {
                m_session = p->m_sessionId;
                m_dst = p->m_srcId;
                Write(StlCmd::cmdConnected, Utils::ByteArray(), 0);
                m_tx = 1;
            } else if (p->m_cmd == StlCmd::cmdData) {
                return true;  // the engine's first packet: it is connected
            }
        }
    }

    // Sends data and waits for as many bytes to come back; false on a broken link.
    bool RoundTrip(const Utils::ByteArray& data)
    {
        Write(StlCmd::cmdData, data, m_tx++);
        size_t got = 0;
        while (got < data.Size()) {
            auto p = Next();
            if (!p) return false;
            if (p->m_cmd == StlCmd::cmdData) got += p->m_dataSize;
        }
        return true;
    }

private:
    void Write(StlCmd::Value cmd, const Utils::ByteArray& data, uint16_t num)
    {
        const Utils::ByteArray b = StlPacketSerializer::Serialize(StlPacket(0x5E5E, m_session, num, cmd, data));
        for (unsigned off = 0; off < b.Size(); off += 65535)
            ::send(m_fd, b.Data() + off, std::min(65535u, b.Size() - off), 0);
    }

    std::unique_ptr<StlPacket> Next()
    {
        for (;;) {
            if (auto p = m_reader.Next()) return Answer(std::move(p));
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, 10000) <= 0) return nullptr;
            const ssize_t n = ::recv(m_fd, m_buf.data(), m_buf.size(), 0);
            if (n <= 0) return nullptr;
            if (auto p = m_reader.ProcessData(Utils::ByteArray(m_buf.data(), unsigned(n)))) return Answer(std::move(p));
        }
    }

    std::unique_ptr<StlPacket> Answer(std::unique_ptr<StlPacket> p)
    {
        if (p->m_cmd == StlCmd::cmdPing) Write(StlCmd::cmdPong, Utils::ByteArray(), m_tx++);
        return p;
    }

    int m_fd;
    uint32_t m_session = 0;
    uint64_t m_dst = 0;
    uint16_t m_tx = 0;
    StlPacketSerializer m_reader;
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(65536);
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
    static Desk desk(RelayProcess().plugin);
    static bool ready = desk.Handshake();
    if (!ready) {
        state.SkipWithError("no session");
        return;
    }
    const Utils::ByteArray data = ControlPacket(unsigned(state.range(0)));
    for (auto _ : state)
        if (!desk.RoundTrip(data)) {
            state.SkipWithError("link broken");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.Size());
}

void BM_RelayPlainSockets(benchmark::State& state)
{
    const Utils::ByteArray data = ControlPacket(unsigned(state.range(0)));
    std::vector<char> buf(65536);
    const int fd = RelayProcess().plain;
    for (auto _ : state) {
        for (unsigned off = 0; off < data.Size(); off += 65535)
            ::send(fd, data.Data() + off, std::min(65535u, data.Size() - off), 0);
        size_t got = 0;
        while (got < data.Size()) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                state.SkipWithError("link broken");
                return;
            }
            got += size_t(n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.Size());
}

} // namespace

BENCHMARK(BM_RelayThroughPlugin)->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RelayPlainSockets)->Arg(100)->Arg(65536)->UseRealTime();
