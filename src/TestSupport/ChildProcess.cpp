/*
 * Runs a program until it ends or a deadline passes, collects its output and exit state, and picks
 * values out of the text. RunChild prepares arguments and environment, spawns the child, drains
 * both pipes and then reaps it. A failed start returns early with only error set. Values and After
 * work on the collected standard output alone.
 */
#include "TestSupport/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

namespace {

// A change "A=1" replaces an inherited A, and a bare "A" removes it. Comparing with the "="
// included keeps AB when A is changed.
std::vector<std::string> MakeEnv(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        const std::string name = c.substr(0, c.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

// Closes whatever is still open on each return path of RunChild; -1 marks an end already closed.
struct Pipe
{
    int fd[2] = {-1, -1};
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

} // namespace

std::map<std::string, std::string> ChildResult::Values() const
{
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The first space must come after the "=": "a=b c" gives a the value "b c", while "x y=1"
        // is skipped. Without a space find returns npos, which is larger than eq. A repeated key
        // keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') > eq) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string ChildResult::After(const std::string& key) const
{
    std::istringstream lines(out);
    // The first matching line wins: for key "time", "time 12 ms" gives "12 ms" and "timer 5" does
    // not match.
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    return {};
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options)
{
    ChildResult res;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = MakeEnv(options.env);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must stay unchanged until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
        res.error = std::string("pipe: ") + std::strerror(errno);
        return res;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workDir.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        res.error = "cannot start " + program + ": " + std::strerror(rc);
        return res;
    }
    ::close(out.fd[1]);
    // An open write end here would keep the reads from ever seeing end of file.
    out.fd[1] = -1;
    ::close(err.fd[1]);
    err.fd[1] = -1;

    // Both pipes are read together, so a child that fills one never blocks on it.
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string* sinks[2] = {&res.out, &res.err};
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Waits for the time left, but at most one second per round, after which the deadline is
        // checked again.
        const int n = ::poll(fds, 2, int(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, std::size_t(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // closed: poll skips negative descriptors
                --open;
            }
        }
    }
    int status = 0;
    // Also reached after the deadline kill, so the child is reaped then too and signal reports
    // SIGKILL if that ended it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
}

} // namespace TestSupport
