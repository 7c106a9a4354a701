// The C++ connection against the independent Python peer (tools/stlpeer) over a
// SOCK_SEQPACKET pair, with random splitting and merging of chunks on both sides.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "KtLogV2/tests/LogTestRoot.h"
#include "SessTranspLayer/StlConnection.h"
#include "StlTestSupport.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/TestSupport.h"
#include "iCore/tests/TimerTestSupport.h"
#include "TestSupport/ThreadWait.h"

using namespace SessTranspLayer;
using namespace StlTest;
using iCoreTest::Exec;

namespace {

const char* const CPeer = KT_SOURCE_DIR "/tools/stlpeer/stlpeer.py";

// A transport over one end of the socket pair. Its reader thread merges what is
// queued and cuts it again at random before posting it to the connection's thread;
// sends are cut at random into datagrams.
class SeqEnd : public IStlTransport
{
public:
    // The two random generators never meet: m_rnd, seeded with seed, cuts sends, while Read gets
    // its own generator seeded with seed + 1. No lock is needed for either.
    SeqEnd(iCore::MsgThread& thread, int fd, unsigned seed) : m_thread(thread), m_fd(fd), m_rnd(seed)
    {
        // Started in the body, not the initializer list, because m_tap is declared after m_reader
        // and must be constructed before the object is in use by another thread.
        m_reader = std::thread([this, seed] { Read(seed + 1); });
    }
    ~SeqEnd() override { Stop(); }

    // Ends the reader; then run the thread once so that its posts have run.
    void Stop()
    {
        // Read looks at the flag at least every 20 ms, its poll timeout, so the join is short. The
        // joinable test allows repeated calls: CloseOurEnd, TearDown and the destructor may each
        // stop the same end.
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
    }

    bool IsConnected() const override { return true; }
    void SetUser(IStlTransport2Owner* user) override { m_user = user; }
    void Send(const Utils::ByteArray& data) override
    {
        // The tap parses the outgoing bytes before they are cut. A null packet does not end the
        // loop while Progress reports that the parser moved on, since it may just have dropped
        // bytes.
        for (auto p = m_tap.ProcessData(data); p || m_tap.Progress(); p = m_tap.Next())
            if (p) sent.push_back(*p);
        for (unsigned off = 0; off < data.Size();) {
            // For 100 bytes each piece is 1 to 100 long, capped by what remains. Empty data never
            // enters the loop, so the modulo has no zero divisor.
            const unsigned n = std::min<unsigned>(data.Size() - off, 1 + m_rnd() % data.Size());
            ASSERT_EQ(::send(m_fd, data.Data() + off, n, MSG_NOSIGNAL), ssize_t(n));
            off += n;
        }
    }

    std::vector<StlPacket> sent;  // connection's thread

private:
    void Read(unsigned seed)
    {
        std::mt19937 rnd(seed);
        std::vector<uint8_t> buf(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::vector<uint8_t> got;
            // Takes one to four datagrams. The first is known to be there from poll; the later
            // ones use MSG_DONTWAIT, so only what is already queued is merged and the thread does
            // not block for more.
            for (unsigned k = 0, more = rnd() % 4; k <= more; ++k) {
                // A SOCK_SEQPACKET record longer than the buffer would lose its tail. The 65536
                // bytes hold the largest chunk these tests request from the peer, 65535.
                const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), k ? MSG_DONTWAIT : 0);
                if (n <= 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            // Only a failed or zero first recv leaves got empty. If a later one fails, the bytes
            // gathered so far are still posted.
            if (got.empty()) {
                m_stop = true;  // peer gone
                break;
            }
            for (size_t off = 0; off < got.size();) {
                const size_t n = std::min(got.size() - off, size_t(1 + rnd() % got.size()));
                Utils::ByteArray chunk(got.data() + off, unsigned(n));
                off += n;
                // The post uses this and m_user on the connection's thread, so the object must
                // outlive everything posted. TearDown ensures it by joining the reader before it
                // destroys anything.
                iCore::MsgThreadFn(m_thread, [this, chunk] { m_user->OnTransportData(chunk); });
            }
        }
    }

    iCore::MsgThread& m_thread;
    int m_fd;
    std::mt19937 m_rnd;
    IStlTransport2Owner* m_user = nullptr;
    // Written by Stop and also by the reader itself when the peer is gone, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    StlPacketSerializer m_tap;
};

// The Python peer as a child process on the other end of the pair.
struct PyPeer
{
    PyPeer(int childFd, std::vector<std::string> args)
    {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        args.insert(args.begin(), {KT_PYTHON, CPeer});
        // After the first insert the list is interpreter, script, subcommand, and so on. Index 3
        // puts --fd right behind the subcommand, such as "server".
        args.insert(args.begin() + 3, {"--fd", std::to_string(childFd)});
        pid = ::fork();
        // The socket pair is close-on-exec, so the child clears that flag on its own end only; the
        // test's end closes at exec. If exec fails, Wait returns 127.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::fcntl(childFd, F_SETFD, 0);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KT_PYTHON, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, Output reaches end of file once the child has
        // exited.
        m_out = out[0];
    }
    // Exit status after at most limitMs; a peer still running then is killed (-1).
    int Wait(int limitMs = 20000)
    {
        int st = 0;
        // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That
        // success also reaps it, so Wait can be used only once per peer.
        const bool ended = iCoreTest::WaitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limitMs);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Reads until end of file and so blocks while the child holds its stdout open; the tests call
    // it after Wait.
    std::string Output()
    {
        std::string s;
        char b[4096];
        ssize_t n;
        while ((n = ::read(m_out, b, sizeof b)) > 0) s.append(b, size_t(n));
        return s;
    }
    ~PyPeer() { ::close(m_out); }

    pid_t pid = -1;
    int m_out = -1;
};

class StlPeerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_fds), 0);
        int big = 1 << 20;
        for (int fd : m_fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    // The order matters: the stopped reader adds no posts, the Exec runs behind those already
    // queued, and the connection goes before the transport it refers to. Tests with several cases
    // also call this directly, followed by SetUp for a new pair.
    void TearDown() override
    {
        if (m_end) m_end->Stop();
        Exec(m_thread, [&] {
            m_conn.reset();
            m_end.reset();
        });
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    void Start(int mode, unsigned maxPacket, unsigned seed)
    {
        // Both objects are built in one run on the connection's thread. The reader may post as
        // soon as SeqEnd exists, but its posts cannot run until the connection is there too.
        Exec(m_thread, [&] {
            m_end = std::make_unique<SeqEnd>(m_thread, m_fds[0], seed);
            m_conn = std::make_unique<StlConnection>(StlConnectionEnv{mode, maxPacket, 8000, 12000}, m_log.R(),
                                                     m_owner, *m_end);
        });
    }
    void CloseOurEnd()
    {
        m_end->Stop();
        ::shutdown(m_fds[0], SHUT_RDWR);
    }
    // The predicates read m_owner and m_conn, which belong to m_thread, so the wait is given that
    // thread, with a limit of 15 seconds.
    bool WaitFor(const std::function<bool()>& pred)
    {
        return ::TestSupport::WaitOnThread(m_thread, pred, std::chrono::milliseconds(15000));
    }
    std::vector<std::string> Events()
    {
        std::vector<std::string> e;
        Exec(m_thread, [&] { e = m_owner.events; });
        return e;
    }

    // An entry of -1 means already closed or handed over, and TearDown skips it.
    int m_fds[2] = {-1, -1};
    KtLogV2::TestSupport::CapturingRoot m_log;
    iCore::MsgThread m_thread{"StlPeer"};
    Owner m_owner;
    std::unique_ptr<SeqEnd> m_end;
    std::unique_ptr<StlConnection> m_conn;
};

} // namespace

TEST_F(StlPeerTest, ClientAgainstPythonServerAtEveryPacketSize)
{
    struct Case { unsigned maxPacket; int messages; unsigned maxSize; const char* pyChunk; };
    const Case cases[] = {{1, 4, 80, "1"}, {7, 10, 500, "5"}, {32, 20, 3000, "100"}, {1000, 20, 3000, "65535"},
                          {65536, 12, 60000, "40000"}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxPacket);
        // The fixture's own SetUp has already opened a pair before the first case, so each case
        // releases the old one before it makes its own.
        TearDown();
        m_owner = {};
        SetUp();
        PyPeer py(m_fds[1], {"server", "--echo", "--seconds", "30", "--seed", std::to_string(seed),
                             "--max-chunk", c.pyChunk});
        ::close(m_fds[1]);
        // Only the child holds the other end now, so its exit is visible to the reader. The -1
        // keeps TearDown from closing a number that may have been reused.
        m_fds[1] = -1;
        Start(1, c.maxPacket, ++seed);
        ASSERT_TRUE(WaitFor([&] { return m_conn->IsConnected(); }));
        std::mt19937 rnd(seed);
        std::vector<std::string> msgs;
        for (int i = 0; i < c.messages; ++i) msgs.emplace_back(1 + rnd() % c.maxSize, char('a' + i % 26));
        // Random sizes need not come near the top of the range, so the last case sets one message
        // to exactly 60000 bytes.
        if (c.maxPacket == 65536) msgs.back().assign(60000, 'Q');
        Exec(m_thread, [&] {
            for (const auto& m : msgs) m_conn->SendData(Utils::ByteArray(m.data(), unsigned(m.size())));
        });
        ASSERT_TRUE(WaitFor([&] { return m_owner.data.size() == msgs.size(); }));
        Exec(m_thread, [&] { EXPECT_EQ(m_owner.data, msgs); });
        // A single session id throughout shows that the client did not restart during the
        // exchange.
        for (const StlPacket& p : m_end->sent) EXPECT_EQ(p.m_sessionId, m_end->sent[0].m_sessionId);
        Exec(m_thread, [&] { m_conn->Disconnect(); });
        ASSERT_TRUE(WaitFor([&] { return m_owner.events.back() == "disc:dcDiscByUser"; }));
        EXPECT_EQ(Events().front(), "conn");
        CloseOurEnd();
        EXPECT_EQ(py.Wait(), 0);
        const std::string out = py.Output();
        EXPECT_NE(out.find("connected "), std::string::npos) << out;
        EXPECT_NE(out.find("disconnected dcDiscRemote"), std::string::npos) << out;
    }
}

TEST_F(StlPeerTest, ClientRestartsWhenTheServerAnswersWithNumberOne)
{
    PyPeer py(m_fds[1], {"server", "--connected-num", "1", "--seconds", "30"});
    ::close(m_fds[1]);
    m_fds[1] = -1;
    Start(1, 5000, 9);
    ASSERT_TRUE(WaitFor([&] { return !m_owner.events.empty(); }));
    EXPECT_EQ(Events().front(), "disc:dcWrongHeader");
    // The first session may have sent more (a slow server leaves the connect unanswered
    // for a while); the next session starts with a connect numbered 0.
    auto restart = [&] {
        // Index of the first packet whose session differs from packet 0, or a value not below the
        // size if there is none. Ids A, A, A, B give 3; an empty list gives 1, which the wait
        // below rejects.
        size_t i = 1;
        while (i < m_end->sent.size() && m_end->sent[i].m_sessionId == m_end->sent[0].m_sessionId) ++i;
        return i;
    };
    ASSERT_TRUE(WaitFor([&] { return restart() < m_end->sent.size(); }));
    Exec(m_thread, [&] {
        const StlPacket& p = m_end->sent[restart()];
        EXPECT_EQ(p.m_cmd, StlCmd::cmdConnect);
        EXPECT_EQ(p.m_packetNum, 0);
        EXPECT_FALSE(m_conn->IsConnected());
    });
    CloseOurEnd();
    py.Wait();
}

TEST_F(StlPeerTest, ServerAgainstPythonClient)
{
    struct Case { const char* misbehave; const char* lastEvent; const char* line; };
    // The stale-session case expects a logged line but an orderly end: that packet is reported
    // without ending the session. The other misbehaviours end it with dcWrongHeader.
    const Case cases[] = {{nullptr, "disc:dcDiscRemote", nullptr},
                          {"wrong-num", "disc:dcWrongHeader", "Wrong packet num"},
                          {"foreign-src", "disc:dcWrongHeader", "Unexpected source id"},
                          {"foreign-connect", "disc:dcWrongHeader", "Unexpected session id"},
                          {"stale-session", "disc:dcDiscRemote", "Unexpected session id"}};
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehave ? c.misbehave : "orderly");
        TearDown();
        m_owner = {};
        // Two cases look for the same text, "Unexpected session id", so a line left from an
        // earlier case would satisfy a later one.
        Exec(m_thread, [&] { m_log.Clear(); });
        SetUp();
        std::vector<std::string> args{"client", "--messages", "15", "--size", "4000", "--seed", std::to_string(seed),
                                      "--max-chunk", std::to_string(1 + seed * 37 % 3000)};
        if (c.misbehave) args.insert(args.end(), {"--misbehave", c.misbehave});
        PyPeer py(m_fds[1], args);
        ::close(m_fds[1]);
        m_fds[1] = -1;
        // Derived from the seed to vary by case: 20 gives 1 + 1060 % 5000 = 1061, and the peer's
        // chunk limit above is 1 + 740 % 3000 = 741.
        const unsigned maxPacket = 1 + seed * 53 % 5000;
        ++seed;
        Start(0, maxPacket, seed);
        // The owner echoes every message (posted: it is called inside a transition).
        Exec(m_thread, [&] {});
        std::atomic<bool> done{false};
        std::thread echo([&] {
            // Lives across rounds, so each received message is echoed once and in order.
            size_t seen = 0;
            while (!done) {
                Exec(m_thread, [&] {
                    for (; seen < m_owner.data.size(); ++seen)
                        m_conn->SendData(Utils::ByteArray(m_owner.data[seen].data(), unsigned(m_owner.data[seen].size())));
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The echo thread must keep running during this wait, because the client is still
        // exchanging messages. It is joined before TearDown can destroy m_conn.
        const int rc = py.Wait();
        done = true;
        echo.join();
        EXPECT_EQ(rc, 0) << py.Output();
        // The peer may exit before its last bytes have passed through the reader and the
        // connection's thread, so the final event is waited for.
        ASSERT_TRUE(WaitFor([&] { return !m_owner.events.empty() && m_owner.events.back() == c.lastEvent; }))
            << testing::PrintToString(Events());
        EXPECT_EQ(Events().front(), "conn");
        if (c.line) {
            Exec(m_thread, [&] {
                bool found = false;
                for (const auto& l : m_log.Lines()) found |= l.find(c.line) != std::string::npos;
                EXPECT_TRUE(found) << c.line;
            });
        }
        CloseOurEnd();
    }
}
