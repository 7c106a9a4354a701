// TCP over loopback: our socket (network thread + owner message thread) beside a plain
// blocking socket pair doing the same work in the same run. The round trips run on the
// thread that owns the socket, as a user of the socket does: each echo's event sends the
// next ping; the benchmark's own thread only starts a batch and waits for its end, so
// neither side pays for a hand-off to the measuring thread per round trip.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KtNet/TcpSocket.h"
#include "Utils/Core/ThreadNames.h"
#include "iCore/MsgThreadFn.h"

namespace {

constexpr unsigned PingBytes = 64;
constexpr int RoundTripsPerBatch = 100;
constexpr unsigned BulkChunk = 64 * 1024;
constexpr unsigned BulkBytes = 16 * 1024 * 1024;

int Listen(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void NoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts one connection; echoes (echo) or swallows what arrives until the peer closes.
class Peer
{
public:
    explicit Peer(bool echo)
    {
        m_listen = Listen(m_port);
        m_thread = std::thread([this, echo] {
            int c = ::accept(m_listen, nullptr, nullptr);
            NoDelay(c);
            std::vector<char> buf(256 * 1024);
            for (;;) {
                const auto n = ::read(c, buf.data(), buf.size());
                if (n <= 0) break;
                if (echo) {
                    ssize_t off = 0;
                    while (off < n) off += ::write(c, buf.data() + off, std::size_t(n - off));
                }
                m_received.fetch_add(std::uint64_t(n));
            }
            ::close(c);
        });
    }
    ~Peer()
    {
        m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    std::uint64_t Received() const { return m_received.load(); }

private:
    int m_listen = -1;
    int m_port = 0;
    std::atomic<std::uint64_t> m_received{0};
    std::thread m_thread;
};

int ConnectPlain(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    NoDelay(fd);
    return fd;
}

void WriteAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const auto w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= std::size_t(w);
    }
}

void ReadAll(int fd, char* p, std::size_t n)
{
    while (n > 0) {
        const auto r = ::read(fd, p, n);
        if (r <= 0) return;
        p += r;
        n -= std::size_t(r);
    }
}

// Time per round trip (an iteration is a batch of them).
void PerRoundTrip(benchmark::State& state)
{
    state.counters["round_trip"] = benchmark::Counter(double(state.iterations()) * RoundTripsPerBatch,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The user of our socket: counts received bytes and wakes the benchmark thread. While a
// ping-pong batch runs, each complete echo sends the next ping from inside the event.
class Client : public KtNet::ITcpSocketToUser, public Utils::SafeRefServer
{
public:
    void OnConnected(const KtNet::SocketIdBase*) override { Bump(0, true); }
    void OnAllDataSent(const KtNet::SocketIdBase*) override {}
    void OnDataReceived(boost::shared_ptr<KtNet::SocketData> d) override
    {
        if (m_pingsLeft > 0) {
            m_echoed += d->m_data.Size();
            if (m_echoed < PingBytes) return;
            m_echoed -= PingBytes;
            if (--m_pingsLeft > 0) {
                m_socket->SendData(m_ping);
                return;
            }
            Bump(RoundTripsPerBatch, false);
            return;
        }
        Bump(d->m_data.Size(), false);
    }

    // Owner's thread: sends the first of `count` pings; the bytes counter grows by
    // `count` when the last echo is in.
    void StartPingPong(KtNet::TcpSocket& socket, const Utils::ByteArray& ping, int count)
    {
        m_socket = &socket;
        m_ping = ping;
        m_pingsLeft = count;
        socket.SendData(ping);
    }
    void OnSocketError(boost::shared_ptr<KtNet::SocketError>) override { Bump(0, false); }

    void WaitBytes(std::uint64_t total)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_bytes >= total; });
    }
    void WaitConnected()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_connected; });
    }

private:
    void Bump(std::uint64_t n, bool connected)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes += n;
        m_connected = m_connected || connected;
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::uint64_t m_bytes = 0;
    bool m_connected = false;
    // Owner's thread only.
    KtNet::TcpSocket* m_socket = nullptr;
    Utils::ByteArray m_ping;
    int m_pingsLeft = 0;
    std::uint64_t m_echoed = 0;
};

// An owner thread with a connected socket; torn down in the right order.
struct KtNetSide
{
    explicit KtNetSide(int port)
    {
        iCore::MsgThreadFnBlocked(thread, [&] {
            socket = std::make_unique<KtNet::TcpSocket>(thread, Utils::SafeRef<KtNet::ITcpSocketToUser>(&client));
            socket->ConnectToHost(KtNet::HostAddr(KtNet::HostAddr::LoopbackV4, port));
        });
        client.WaitConnected();
    }
    ~KtNetSide()
    {
        iCore::MsgThreadFnBlocked(thread, [&] { socket.reset(); });
    }
    void Send(const Utils::ByteArray& data)
    {
        iCore::MsgThreadFn(thread, [this, data] { socket->SendData(data); });
    }
    void PingPong(const Utils::ByteArray& ping, int count)
    {
        iCore::MsgThreadFn(thread, [this, ping, count] { client.StartPingPong(*socket, ping, count); });
    }

    Client client;
    iCore::MsgThread thread{"BenchOwner"};
    std::unique_ptr<KtNet::TcpSocket> socket;
};

void BM_KtNet_TcpRoundTrip64(benchmark::State& state)
{
    Utils::ThreadNames::Instance();
    Peer peer(true);
    {
        KtNetSide side(peer.Port());
        const Utils::ByteArray ping(PingBytes, 'p');
        std::uint64_t expected = 0;
        for (auto _ : state) {
            side.PingPong(ping, RoundTripsPerBatch);
            expected += RoundTripsPerBatch;
            side.client.WaitBytes(expected);
        }
    }
    PerRoundTrip(state);
}
BENCHMARK(BM_KtNet_TcpRoundTrip64)->UseRealTime();

void BM_Plain_TcpRoundTrip64(benchmark::State& state)
{
    Peer peer(true);
    const int fd = ConnectPlain(peer.Port());
    char out[PingBytes] = {'p'}, in[PingBytes];
    for (auto _ : state) {
        for (int i = 0; i < RoundTripsPerBatch; ++i) {
            WriteAll(fd, out, sizeof out);
            ReadAll(fd, in, sizeof in);
        }
    }
    ::close(fd);
    PerRoundTrip(state);
}
BENCHMARK(BM_Plain_TcpRoundTrip64)->UseRealTime();

void BM_KtNet_TcpBulk(benchmark::State& state)
{
    Utils::ThreadNames::Instance();
    Peer peer(false);
    {
        KtNetSide side(peer.Port());
        const Utils::ByteArray chunk(BulkChunk, 'b');
        std::uint64_t expected = 0;
        for (auto _ : state) {
            // Stay below the send queue's high-water mark: hand over 4 MiB at a time.
            for (unsigned sent = 0; sent < BulkBytes; sent += BulkChunk) {
                side.Send(chunk);
                expected += BulkChunk;
                if ((sent / BulkChunk) % 64 == 63)
                    while (peer.Received() + 4 * 1024 * 1024 < expected) std::this_thread::yield();
            }
            while (peer.Received() < expected) std::this_thread::yield();
        }
        state.SetBytesProcessed(std::int64_t(expected));
    }
}
BENCHMARK(BM_KtNet_TcpBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Plain_TcpBulk(benchmark::State& state)
{
    Peer peer(false);
    const int fd = ConnectPlain(peer.Port());
    std::vector<char> chunk(BulkChunk, 'b');
    std::uint64_t expected = 0;
    for (auto _ : state) {
        for (unsigned sent = 0; sent < BulkBytes; sent += BulkChunk) WriteAll(fd, chunk.data(), chunk.size());
        expected += BulkBytes;
        while (peer.Received() < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(std::int64_t(expected));
    ::close(fd);
}
BENCHMARK(BM_Plain_TcpBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
