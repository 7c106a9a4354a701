// The engine program as a process: from its start to the client information at the
// control peer, and from the parent's death to the engine's exit. References in the same
// run: start to exit of a trivial program (/bin/true, started the same way, listed right
// after the engine's start) and a plain loopback TCP connect
// with its accept. The program is CitrixHalvox/Halvox beside this benchmark's folder
// (or HALVOX_PROG); it runs from a private copy with its own folders.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../BenchSmoke.h"

extern char** environ;

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

fs::path EngineProgram()
{
    if (const char* p = std::getenv("HALVOX_PROG")) return p;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "CitrixHalvox" / "Halvox";
}

// A private copy of the program (the engine unless given) with "config.ini" (no exit
// delay) and private TMPDIR and XDG_DATA_HOME.
class Sandbox
{
public:
    explicit Sandbox(const fs::path& program = EngineProgram())
    {
        std::string tmpl = (fs::temp_directory_path() / "halvox-bench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        m_root = tmpl;
        fs::create_directories(m_root / "CitrixHalvox");
        fs::create_directories(m_root / "tmp");
        fs::create_directories(m_root / "data");
        m_exe = m_root / "CitrixHalvox" / "Halvox";
        fs::copy_file(program, m_exe);
        fs::permissions(m_exe, fs::owner_all);
        std::ofstream((m_root / "CitrixHalvox" / "config.ini").string()) << "HV_DelayExit = 0\n";
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0) m_env.push_back(v);
        }
        m_env.push_back("TMPDIR=" + (m_root / "tmp").string());
        m_env.push_back("XDG_DATA_HOME=" + (m_root / "data").string());
    }
    ~Sandbox()
    {
        boost::system::error_code ec;
        fs::remove_all(m_root, ec);
    }

    pid_t Start(pid_t parent, int port) const
    {
        return Spawn({m_exe.string(), "Citrix", std::to_string(parent), "127.0.0.1:" + std::to_string(port)}, m_env);
    }

    static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) throw std::runtime_error("posix_spawn " + args[0]);
        return pid;
    }

private:
    fs::path m_root;
    fs::path m_exe;
    std::vector<std::string> m_env;
};

std::vector<std::string> Environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    return env;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int Port() const { return m_port; }
    int Accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    int m_port = 0;
};

bool ReadAll(int fd, void* buf, size_t n)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads the first packet (26-byte header, then its payload); true when it is ClientInfo
// (an answer with command index 1).
bool ReadClientInfo(int fd)
{
    uint8_t h[26];
    if (!ReadAll(fd, h, sizeof h)) return false;
    const uint32_t size = (uint32_t(h[18]) << 24) | (uint32_t(h[19]) << 16) | (uint32_t(h[20]) << 8) | h[21];
    std::vector<uint8_t> payload(size);
    if (size && !ReadAll(fd, payload.data(), size)) return false;
    const int32_t cmd = int32_t((uint32_t(h[2]) << 24) | (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) | h[5]);
    return h[0] == 0 && cmd == 1;
}

void BM_EngineStartToClientInfo(benchmark::State& state)
{
    Sandbox box;
    Listener peer;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const pid_t pid = box.Start(::getpid(), peer.Port());
        const int conn = peer.Accept();
        const bool ok = conn >= 0 && ReadClientInfo(conn);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (conn >= 0) ::close(conn);  // the engine then ends at once
        if (WaitExit(pid) != 0 || !ok) {
            state.SkipWithError("engine run failed");
            break;
        }
    }
}
BENCHMARK(BM_EngineStartToClientInfo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(20));

// Reference: a trivial program (/bin/true) started the same way, from its own private
// copy with the engine's arguments and environment, until it has exited.
void BM_TrivialProgramStartToExit(benchmark::State& state)
{
    Sandbox box("/bin/true");
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const pid_t pid = box.Start(::getpid(), 1);
        const int code = WaitExit(pid);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (code != 0) {
            state.SkipWithError("trivial program failed");
            break;
        }
    }
}
BENCHMARK(BM_TrivialProgramStartToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(20));

void BM_ParentDeathToEngineExit(benchmark::State& state)
{
    Sandbox box;
    Listener peer;
    const auto env = Environment();
    for (auto _ : state) {
        const pid_t parent = Sandbox::Spawn({"/bin/sleep", "600"}, env);
        const pid_t pid = box.Start(parent, peer.Port());
        const int conn = peer.Accept();
        const bool ok = conn >= 0 && ReadClientInfo(conn);  // the engine is up and watching
        const auto t0 = Clock::now();
        ::kill(parent, SIGKILL);
        const int code = WaitExit(pid);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        WaitExit(parent);
        if (conn >= 0) ::close(conn);
        if (code != 0 || !ok) {
            state.SkipWithError("engine run failed");
            break;
        }
    }
}
BENCHMARK(BM_ParentDeathToEngineExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(20));

// Reference: a plain loopback TCP connect with its accept.
void BM_PlainTcpConnect(benchmark::State& state)
{
    Listener peer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(peer.Port()));
    for (auto _ : state) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int r = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int s = peer.Accept();
        benchmark::DoNotOptimize(r);
        ::close(s);
        ::close(c);
    }
}
BENCHMARK(BM_PlainTcpConnect)->Unit(benchmark::kMicrosecond);

} // namespace
