#pragma once
// A private sound server for tests: its own runtime folders under TMPDIR, a socket that
// PULSE_SERVER names, null sinks as speakers and a microphone remapped from a null
// sink's monitor (what is played into "micfeed" comes out of "mic"); null sinks without
// rewinds (extra ones should be loaded so too). The process environment (HOME,
// XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH, PULSE_SERVER) is pointed at it, so use one server
// per test process. The server is a child of the thread that makes it and ends with
// that thread however it ends (a death test's child, a crash, a kill).
//
// The server is a PulseAudio daemon, or with KT_TEST_SOUND_SERVER=pipewire what a
// desktop of today runs: PipeWire with its pulse server and WirePlumber as session
// manager, on a private D-Bus session bus (WirePlumber ends without one).
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "PjMediaCore/Linux/PulseConnection.h"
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
        // Clients give up on a server that has not answered within their deadline, made
        // for a hung server; this one answers, only late when a sanitizer slows the
        // client on a busy machine. So they wait as long as a test waits for an event
        // (a test of the deadline itself sets its own).
        PjMediaCore::SetPulseDeadlineMs(unsigned(TestSupport::c_eventDeadline.count()));
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pulsetest.XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        for (const char* sub : {"/home", "/rt"}) std::filesystem::create_directories(m_dir + sub);
        setenv("HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/rt").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (m_dir + "/rt").c_str(), 1);
        unsetenv("HALVOX_AUDIO_BACKEND");
        // Without rewinds: on a busy machine a null sink at a few milliseconds of
        // latency can stall for good in a rewind.
        std::string modules =
            " --load='module-null-sink sink_name=spk norewinds=1 sink_properties=device.description=Speakers'"
            " --load='module-null-sink sink_name=micfeed norewinds=1 sink_properties=device.description=MicFeed'"
            " --load='module-remap-source source_name=mic master=micfeed.monitor"
            " source_properties=device.description=Microphone'" +
            extraModules;
        std::string cmd;
        if (PipeWire()) {
            // Its pulse server listens in PULSE_RUNTIME_PATH; the test devices are
            // loaded through it once it answers.
            setenv("PULSE_SERVER", ("unix:" + m_dir + "/rt/native").c_str(), 1);
            const std::string bus = "unix:path=" + m_dir + "/bus";
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
            cmd = "trap 'trap - TERM; kill 0' TERM; cd '" + m_dir + "' || exit 1; "
                  "dbus-daemon --session --nofork --nopidfile --address='" + bus + "' >dbus.log 2>&1 & "
                  "while [ ! -S '" + m_dir + "/bus' ]; do sleep 0.01; done; "
                  "pipewire >pipewire.log 2>&1 & "
                  // WirePlumber gives up at once on a PipeWire that does not listen yet.
                  "while [ ! -S '" + m_dir + "/rt/pipewire-0' ]; do sleep 0.01; done; "
                  "wireplumber >wireplumber.log 2>&1 & "
                  "pipewire-pulse >pipewire-pulse.log 2>&1 & "
                  "wait </dev/null >/dev/null 2>&1";
        } else {
            setenv("PULSE_SERVER", ("unix:" + m_dir + "/native").c_str(), 1);
            cmd = "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:" + m_dir +
                  "/pulse.log --load='module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/native'" +
                  modules + " </dev/null >/dev/null 2>&1";
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // A daemonized server outlived every test process that died without its
            // destructor (each death test's child made one of its own). Its own
            // process group: PipeWire's processes end with the shell that runs them.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(m_pid, m_pid);  // whichever of the two runs first
        if (!WaitUntil([this] {
                int s = 1;
                return Exited() || (Run("pactl info >/dev/null 2>&1", &s), s == 0);
            }) ||
            Exited()) {
            Stop();
            throw std::runtime_error(std::string(PipeWire() ? "pipewire-pulse" : "pulseaudio") +
                                     " did not start or does not answer: " + cmd);
        }
        if (PipeWire()) LoadDevices(modules);
        Pactl("set-default-sink spk");
        Pactl("set-default-source mic");
        // PipeWire's session manager applies defaults a moment later: a test that
        // changes them must start from these.
        if (!WaitUntil([this] { return Pactl("get-default-sink") == "spk\n" && Pactl("get-default-source") == "mic\n"; }))
            throw std::runtime_error("the test devices did not become the defaults");
    }

    // Whether the tests run against PipeWire's pulse server (KT_TEST_SOUND_SERVER).
    static bool PipeWire()
    {
        const char* v = getenv("KT_TEST_SOUND_SERVER");
        return v && std::strcmp(v, "pipewire") == 0;
    }

    ~PulseTestServer()
    {
        PjMediaCore::SetPulseDeadlineMs(m_deadlineMs);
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

    // Makes name the default sink (or source) and waits until the server reports it:
    // PipeWire's session manager applies the change after pactl has returned.
    // With said, what the default was and pactl's answer, for a failure's message (a
    // pactl that could not reach a loaded server says so).
    bool SetDefault(const char* kind, const std::string& name, std::string* said = nullptr) const
    {
        const std::string was = said ? Pactl(std::string("get-default-") + kind) : std::string();
        int status = 0;
        const std::string answer = Pactl(std::string("set-default-") + kind + " " + name, &status);
        if (said) *said = "the default was " + was + "set-default-" + kind + " " + name + ": " + answer;
        return status == 0 && WaitUntil([&] { return Pactl(std::string("get-default-") + kind) == name + "\n"; });
    }

    // Loads a module; its index (-1 on failure).
    int LoadModule(const std::string& nameAndArgs) const
    {
        int status = 0;
        std::string out = Pactl("load-module " + nameAndArgs, &status);
        return status == 0 ? std::stoi(out) : -1;
    }
    void UnloadModule(int index) const { Pactl("unload-module " + std::to_string(index)); }

    // The server stops or resumes answering (its processes are stopped or continued).
    void Freeze() const { kill(-m_pid, SIGSTOP); }
    void Thaw() const { kill(-m_pid, SIGCONT); }

    pid_t Pid() const { return m_pid; }
    const std::string& Dir() const { return m_dir; }

private:
    // Loads each " --load='module args'" of a PulseAudio command line through pactl,
    // and waits until every device is there (PipeWire makes its nodes a little later).
    // First the session manager must be there: without it no stream is linked to a
    // device, and a stream opened early never starts.
    void LoadDevices(const std::string& modules)
    {
        if (!WaitUntil([this] { return Pactl("list short clients").find("wireplumber") != std::string::npos; },
                       30000))
            throw std::runtime_error("wireplumber did not connect to pipewire; its log: " + Tail("wireplumber.log") +
                                     "; pipewire's: " + Tail("pipewire.log") + "; processes: " +
                                     Run("ps -o pid,stat,wchan:24,args $(pgrep -g " + std::to_string(m_pid) + ")"));
        size_t at = 0;
        const std::string key = " --load='";
        while ((at = modules.find(key, at)) != std::string::npos) {
            at += key.size();
            const size_t end = modules.find('\'', at);
            if (end == std::string::npos) break;
            if (LoadModule(modules.substr(at, end - at)) < 0)
                throw std::runtime_error("pipewire-pulse refused " + modules.substr(at, end - at));
            at = end + 1;
        }
        if (!WaitUntil([this] {
                const std::string sinks = Pactl("list short sinks"), sources = Pactl("list short sources");
                return sinks.find("\tspk\t") != std::string::npos && sinks.find("\tmicfeed\t") != std::string::npos &&
                       sources.find("\tmic\t") != std::string::npos;
            }))
            throw std::runtime_error("pipewire-pulse made no test devices");
    }

    // The end of one of the server's log files.
    std::string Tail(const std::string& file) const
    {
        std::ifstream in(m_dir + "/" + file);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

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
        kill(-m_pid, SIGCONT);
        kill(-m_pid, SIGTERM);
        if (!WaitUntil([this] { return Exited(); })) {
            kill(-m_pid, SIGKILL);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_reaped = true;
        }
    }

    const unsigned m_deadlineMs = PjMediaCore::GetPulseDeadlineMs();  // the clients' own, given back
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

} // namespace PulseTest
