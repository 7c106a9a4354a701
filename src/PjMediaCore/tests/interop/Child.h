#pragma once
// A shell command run in its own process group; stopped with SIGINT (so that
// GStreamer closes its files) and reaped at destruction.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace PjTest {

class Child
{
public:
    explicit Child(const std::string& cmd)
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid > 0) setpgid(m_pid, m_pid);
    }
    ~Child() { Stop(); }
    // The command's process: the shell's own pid, which an "exec" command keeps.
    pid_t Pid() const { return m_pid; }
    // Interrupts the group and waits for the shell (at most 10 s, then SIGKILL).
    int Stop()
    {
        if (m_pid <= 0) return m_status;
        kill(-m_pid, SIGINT);
        return Wait(10000);
    }
    // Waits for the command to end by itself; SIGKILL after timeoutMs.
    int Wait(int timeoutMs)
    {
        if (m_pid <= 0) return m_status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int st = 0;
        for (;;) {
            const pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(-m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                break;
            }
            // Polling the child's end: waitpid has no timeout of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

}  // namespace PjTest
