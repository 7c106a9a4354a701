#pragma once
// A private PulseAudio daemon for tests: its own runtime folders under TMPDIR, a
// socket that PULSE_SERVER names, null sinks as speakers and a microphone remapped from
// a null sink's monitor (what is played into "micfeed" comes out of "mic"); null sinks
// without rewinds (extra ones should be loaded so too). The process
// environment (HOME, XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH, PULSE_SERVER) is pointed at it,
// so use one server per test process. The server is a child of the thread that makes it
// and ends with that thread however it ends (a death test's child, a crash, a kill).
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport/Wait.h"

namespace PulseTest {

// Waits for pred up to the tests' deadline for an event (a sanitized build on a loaded
// machine answers slowly); polls every 5 ms, since some predicates ask the server.
inline bool WaitUntil(const std::function<bool()>& pred, int limitMs = int(TestSupport::c_eventDeadline.count()))
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string Run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed: " + cmd);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class PulseTestServer
{
public:
    // The speakers: "spk" (described "Speakers"), the default, and "micfeed"; the
    // microphone: "mic" (described "Microphone"), the default source.
    explicit PulseTestServer(const std::string& extraModules = "")
    {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pulsetest.XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        for (const char* sub : {"/home", "/rt"}) std::filesystem::create_directories(m_dir + sub);
        setenv("HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/rt").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (m_dir + "/rt").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + m_dir + "/native").c_str(), 1);
        unsetenv("HALVOX_AUDIO_BACKEND");
        const std::string cmd =
            "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:" + m_dir +
            "/pulse.log --load='module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/native'"
            // Without rewinds: on a busy machine a null sink at a few milliseconds of
            // latency can stall for good in a rewind.
            " --load='module-null-sink sink_name=spk norewinds=1 sink_properties=device.description=Speakers'"
            " --load='module-null-sink sink_name=micfeed norewinds=1 sink_properties=device.description=MicFeed'"
            " --load='module-remap-source source_name=mic master=micfeed.monitor"
            " source_properties=device.description=Microphone'" +
            extraModules + " </dev/null >/dev/null 2>&1";
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // A daemonized server outlived every test process that died without its
            // destructor (each death test's child made one of its own).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!WaitUntil([this] {
                int s = 1;
                return Exited() || (Run("pactl info >/dev/null 2>&1", &s), s == 0);
            }) ||
            Exited()) {
            Stop();
            throw std::runtime_error("pulseaudio did not start or does not answer: " + cmd);
        }
        Pactl("set-default-sink spk");
        Pactl("set-default-source mic");
    }

    ~PulseTestServer()
    {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // pactl with the given arguments; its output.
    std::string Pactl(const std::string& args, int* status = nullptr) const
    {
        return Run("pactl " + args + " 2>&1", status);
    }

    // Loads a module; its index (-1 on failure).
    int LoadModule(const std::string& nameAndArgs) const
    {
        int status = 0;
        std::string out = Pactl("load-module " + nameAndArgs, &status);
        return status == 0 ? std::stoi(out) : -1;
    }
    void UnloadModule(int index) const { Pactl("unload-module " + std::to_string(index)); }

    // The server stops or resumes answering (its process is stopped or continued).
    void Freeze() const { kill(m_pid, SIGSTOP); }
    void Thaw() const { kill(m_pid, SIGCONT); }

    pid_t Pid() const { return m_pid; }
    const std::string& Dir() const { return m_dir; }

private:
    // Whether the server process has ended (and is reaped).
    bool Exited()
    {
        if (m_reaped) return true;
        int st = 0;
        const pid_t r = waitpid(m_pid, &st, WNOHANG);
        m_reaped = r == m_pid || (r < 0 && errno == ECHILD);  // ECHILD: reaped by an ignored SIGCHLD
        return m_reaped;
    }
    void Stop()
    {
        if (m_pid <= 0 || Exited()) return;
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        if (!WaitUntil([this] { return Exited(); })) {
            kill(m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_reaped = true;
        }
    }

    std::string m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

} // namespace PulseTest
