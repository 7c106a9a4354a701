#pragma once
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QSharedMemory>
#include <QString>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTransp.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

extern char** environ;

namespace ShmTest {

using namespace QtSharedMemTransp;

// Generous: waits end on the event itself; the deadline only bounds a failing test.
constexpr int CDeadlineMs = 20000;

// A segment name no other run uses.
inline std::wstring UniqueName()
{
    static std::atomic<int> counter{0};
    return L"kt_shm_test_" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(counter++) + L"_" +
           std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

inline void Exec(iCore::MsgThread& t, const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(t, fn); }

// What one transport reported, in arrival order; the state is read when its event runs.
struct Record
{
    int kind = 0;  // the event's index
    StateInfo state;
    std::string data;
};

// One transport on a message thread of its own, with its events recorded.
class Side
{
public:
    explicit Side(const std::string& threadName) : m_thread(threadName) {}
    ~Side() { Destroy(); }

    void Server(const std::function<void(ServerProfile&)>& adjust, const std::wstring& name)
    {
        Exec(m_thread, [&] {
            ServerProfile p(name, MakeFn());
            if (adjust) adjust(p);
            m_transp = CreateServer(p);
        });
    }
    void Client(const std::function<void(ClientProfile&)>& adjust, const std::wstring& name)
    {
        Exec(m_thread, [&] {
            ClientProfile p(name, MakeFn());
            if (adjust) adjust(p);
            m_transp = CreateClient(p);
        });
    }
    void Destroy()
    {
        Exec(m_thread, [&] { m_transp.reset(); });
    }
    StateInfo State()
    {
        StateInfo s;
        Exec(m_thread, [&] { s = m_transp->GetState(); });
        return s;
    }
    void Send(const std::string& bytes)
    {
        Exec(m_thread, [&] { m_transp->Send(Utils::ByteArray(bytes)); });
    }
    void Run(const std::function<void(ITransp&)>& fn)
    {
        Exec(m_thread, [&] { fn(*m_transp); });
    }
    iCore::MsgThread& Thread() { return m_thread; }

    // Waits until pred holds on the records; false after the deadline.
    bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred, int timeoutMs = CDeadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_records); });
    }
    // Waits for a StateChanged into state; false after the deadline.
    bool WaitState(QtSharedMemTransp::State state)
    {
        return WaitFor([&](const std::vector<Record>& r) {
            for (const auto& e : r)
                if (e.kind == 1 && e.state.m_state == state) return true;
            return false;
        });
    }
    bool WaitBytes(std::size_t n)
    {
        return WaitFor([&](const std::vector<Record>&) { return m_received.size() >= n; });
    }
    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    int Count(int kind)
    {
        int n = 0;
        for (const auto& r : Records()) n += r.kind == kind;
        return n;
    }
    // The last StateChanged's state.
    StateInfo LastState()
    {
        StateInfo s;
        for (const auto& r : Records())
            if (r.kind == 1) s = r.state;
        return s;
    }

private:
    EventFn MakeFn()
    {
        return [this](const Event& ev) {
            Record r;
            r.kind = ev.which();
            if (r.kind == 1) r.state = m_transp->GetState();
            if (const auto* d = boost::get<Event::Data>(&ev))
                r.data.assign(reinterpret_cast<const char*>(d->m_data.Data()), d->m_data.Size());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received += r.data;
            m_records.push_back(r);
            m_cond.notify_all();
        };
    }

    iCore::MsgThread m_thread;
    std::unique_ptr<ITransp> m_transp;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Record> m_records;
    std::string m_received;
};

// A segment that the test itself creates or attaches, to play a peer that does only
// what the test says, or a foreign segment of the same name.
class RawSegment
{
public:
    enum Word : unsigned
    {
        Magic = 0,
        SizeA = 4,
        SizeB = 8,
        ServerTick = 12,
        ClientTick = 16,
        Status = 20,
        RingAWrite = 24,
        RingARead = 28,
    };
    static constexpr std::uint32_t CMagic = 0x5600A307;

    // The transport's segment of that name (its key file in the user's private folder).
    explicit RawSegment(const std::wstring& name)
    {
        m_mem.setNativeKey(QString::fromStdWString(QtSharedMemTransp::SegmentKeyFile(name)));
    }

    bool Create(unsigned size) { return m_mem.create(int(size)) && Zero(); }
    bool Attach() { return m_mem.attach(); }
    // Waits until another process has made the segment and written its magic; an empty
    // text then, else why not. Attaching starts only once the segment's key file is
    // there: Qt guards create and attach with a System V semaphore per name, and each
    // attach attempt removes the one its previous attempt made and makes it anew;
    // removing it under a create in progress fails that create ("unable to set key on
    // lock"). The key file appears only after the creator has made its lock, which an
    // attach then shares and never removes.
    std::string WaitServer(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polled: nothing tells this process when another one has made a segment.
        while (!(m_mem.isAttached() || (QFile::exists(m_mem.nativeKey()) && Attach())) ||
               Get(Magic) != CMagic) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::string("no server segment (key file: ") +
                       (QFile::exists(m_mem.nativeKey()) ? "present" : "absent") +
                       ", attached: " + (m_mem.isAttached() ? "yes" : "no") +
                       ", last attach error: " + m_mem.errorString().toStdString() + ")";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
    // A segment laid out as a server makes it.
    bool CreateLayout(std::uint32_t a, std::uint32_t b)
    {
        if (!Create(40 + a + b)) return false;
        Set(SizeA, a);
        Set(SizeB, b);
        Set(Magic, CMagic);
        return true;
    }

    std::uint32_t Get(unsigned offset) const
    {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(Bytes() + offset)).load();
    }
    void Set(unsigned offset, std::uint32_t v)
    {
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(Bytes() + offset)).store(v);
    }
    // Ring B's offset words: after ring A's data.
    unsigned RingBWrite() const { return 32 + Get(SizeA); }
    unsigned RingBRead() const { return 36 + Get(SizeA); }

    std::string Snapshot() const { return std::string(reinterpret_cast<const char*>(Bytes()), m_mem.size()); }
    unsigned char* Bytes() const { return static_cast<unsigned char*>(const_cast<QSharedMemory&>(m_mem).data()); }
    QSharedMemory& Mem() { return m_mem; }

private:
    bool Zero()
    {
        std::memset(m_mem.data(), 0, std::size_t(m_mem.size()));
        return true;
    }

    QSharedMemory m_mem;
};

// A child process of a test program: standard input a pipe (or /dev/null), standard
// output a pipe read line by line, standard error a file.
class Child
{
public:
    Child(const std::string& prog, const std::vector<std::string>& args, bool stdinPipe, const std::string& errPath)
        : m_errPath(errPath)
    {
        int out[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0)) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdinPipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (stdinPipe) ::close(in[0]);
        m_out = out[0];
        m_in = in[1];
        if (rc != 0) {
            ADD_FAILURE() << "spawn " << prog << ": " << rc;
            m_pid = -1;
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
    }

    // Waits for a whole output line for which pred holds; false at the deadline or at the
    // end of the output.
    bool WaitLine(const std::function<bool(const std::string&)>& pred, int timeoutMs = CDeadlineMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (; m_scanned < m_lines.size(); ++m_scanned)
                if (pred(m_lines[m_scanned])) {
                    ++m_scanned;
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(int(left.count()))) return false;
        }
    }
    bool WaitLineStarting(const std::string& prefix, int timeoutMs = CDeadlineMs)
    {
        return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeoutMs);
    }

    void WriteStdin(const std::string& bytes)
    {
        ASSERT_GE(m_in, 0);
        ASSERT_EQ(::write(m_in, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void Kill(int sig) { ::kill(m_pid, sig); }

    // Reads the output to its end, then reaps the child: its exit code, 128 + signal, or
    // -1 when the output did not end before the deadline.
    int Wait(int timeoutMs = CDeadlineMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            if (!ReadSome(int(left.count()))) break;
        }
        if (m_eof == false) return -1;
        // The output has ended; the process itself must end within the same deadline,
        // else the test fails (and the destructor kills it) instead of hanging.
        int st = 0;
        for (;;) {
            const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) break;
            if (r < 0 && errno != EINTR) return -1;
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the child's end
        }
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // For a failure message: kills the child, then its exit code (137 when it was still
    // running), output and errors.
    std::string EndAndDescribe()
    {
        Kill(SIGKILL);
        const int code = Wait();
        return "exit code " + std::to_string(code) + "; its output:\n" + Out() + "its errors:\n" + Err();
    }
    int WaitKilled()
    {
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_pid = -1;
        return st;
    }

    const std::vector<std::string>& Lines() const { return m_lines; }
    std::string Out() const
    {
        std::string all;
        for (const auto& l : m_lines) all += l + "\n";
        return all + m_partial;
    }
    std::string Err() const
    {
        std::string s;
        if (FILE* f = std::fopen(m_errPath.c_str(), "rb")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    }

private:
    // Reads what is there within timeoutMs; false at the end of output or timeout.
    bool ReadSome(int timeoutMs)
    {
        if (m_eof) return false;
        pollfd p{m_out, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_partial.append(buf, std::size_t(n));
        for (std::size_t pos; (pos = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, pos));
            m_partial.erase(0, pos + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    bool m_eof = false;
    std::string m_errPath;
    std::vector<std::string> m_lines;
    std::string m_partial;
    std::size_t m_scanned = 0;
};

} // namespace ShmTest
