"""The whole chain for the run command: a headless PulseAudio with a test speaker and a
test microphone, the simulated thin client (wendrel_host) loading libWendrel.so which
starts the engine, and the desktop's end of the virtual channel: the session peer of
tools/stlpeer in the server role carrying the control peer of tools/hvpeer.

Everything started here ends in stop()/close() by pid.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "stlpeer"))
sys.path.insert(0, os.path.join(HERE, "..", "hvpeer"))
import hvpeer  # noqa: E402
import stlpeer  # noqa: E402

from . import audio  # noqa: E402
from .engine import PATIENCE, wait_for  # noqa: E402


class Pulse:
    """A private PulseAudio daemon: null sink "spk" (the test speaker, default sink),
    null sink "micfeed" whose monitor is remapped as the source "mic" (the test
    microphone, default source). Clients take `env`."""

    def __init__(self, folder):
        self.dir = folder
        for sub in ("home", "rt"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.env = dict(os.environ, HOME=os.path.join(folder, "home"), XDG_RUNTIME_DIR=os.path.join(folder, "rt"),
                        PULSE_RUNTIME_PATH=os.path.join(folder, "rt"),
                        PULSE_SERVER="unix:" + os.path.join(folder, "native"))
        self.env.pop("HALVOX_AUDIO_BACKEND", None)
        self.pid = None
        self.procs = []

    def start(self):
        cmd = ["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
               "--log-target=file:" + os.path.join(self.dir, "pulse.log"),
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + os.path.join(self.dir, "native"),
               "--load=module-null-sink sink_name=spk norewinds=1 sink_properties=device.description=Speakers",
               "--load=module-null-sink sink_name=micfeed norewinds=1 sink_properties=device.description=MicFeed",
               "--load=module-remap-source source_name=mic master=micfeed.monitor "
               "source_properties=device.description=Microphone"]
        subprocess.run(cmd, env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "rt", "pid")) as f:
            self.pid = int(f.read().split()[0])
        wait_for(lambda: subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode == 0, "PulseAudio to answer")
        for args in (["set-default-sink", "spk"], ["set-default-source", "mic"]):
            subprocess.run(["pactl"] + args, env=self.env, check=True)
        return self

    def client_vars(self):
        """What a client needs to reach this server, to add to its own environment."""
        return {k: self.env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")}

    def play_into_mic(self, wav):
        p = subprocess.Popen(["paplay", "--device=micfeed", wav], env=self.env, start_new_session=True)
        self.procs.append(p)
        return p

    def record_speaker(self, wav, rate=16000):
        p = subprocess.Popen(["parecord", "--device=spk.monitor", "--channels=1", "--rate=%d" % rate,
                              "--format=s16le", "--file-format=wav", wav], env=self.env, start_new_session=True)
        self.procs.append(p)
        return p

    @staticmethod
    def end(p):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)  # parecord completes its file
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop(self):
        for p in self.procs:
            self.end(p)
        self.procs = []
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGTERM)
                wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), "PulseAudio to end", timeout=10)
            except (ProcessLookupError, TimeoutError):
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.pid = None


class Tap:
    """A low-latency recorder of a PulseAudio device (parec, raw 16 kHz): each chunk with
    the time it arrived here."""

    RATE = 16000

    def __init__(self, pulse, device):
        self.proc = subprocess.Popen(["parec", "--device=" + device, "--raw", "--format=s16le", "--channels=1",
                                      "--rate=%d" % self.RATE, "--latency-msec=5"], env=pulse.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.chunks = []
        self._thread = threading.Thread(target=self._run, name="tap", daemon=True)
        self._thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        rest = b""
        while True:
            data = os.read(fd, 4096)
            t = time.monotonic()
            if not data:
                break
            data, rest = rest + data, b""
            if len(data) % 2:
                data, rest = data[:-1], data[-1:]
            self.chunks.append((t, list(memoryview(data).cast("h"))))

    def onsets(self, since, threshold=8000):
        """Arrival times of the chunks in which a click starts, after `since`."""
        samples, times = [], []
        for t, s in self.chunks:
            if t >= since:
                samples += s
                times += [t] * len(s)
        return [times[i] for i in audio.onsets(samples, threshold, self.RATE // 10)]

    def recording(self):
        """(samples, monotonic time of the first sample): chunks arrive late, never early,
        so the earliest that any chunk's arrival allows is the start."""
        samples, start = [], None
        for t, s in self.chunks:
            samples += s
            at = t - len(samples) / float(self.RATE)
            start = at if start is None else min(start, at)
        return samples, start

    def stop(self):
        Pulse.end(self.proc)
        self._thread.join(timeout=5)


class Desk(stlpeer.Server):
    """The desktop's end of the channel in a thread: accepts sessions, collects the
    engine's control packets (each with the session it came in) and sends requests in
    the current session. Thread: its own; `items` and `sessions` are read under `lock`."""

    def __init__(self, sock):
        self.lines = []
        super().__init__(stlpeer.Channel(sock, seed=3), out=None)
        self.lock = threading.Lock()
        self.items = []       # (session number from 1, hvpeer.Packet)
        self.sessions = 0
        self._outbox = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="desk", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def say(self, text):
        with self.lock:
            self.lines.append(text)
            if text.startswith("connected "):
                self.sessions += 1

    def on_packet(self, p):
        if p.cmd == stlpeer.DATA and self.session is not None and self.check_only(p):
            # Control bytes: decoded here, not by the base class's scripted modes.
            super().on_packet(p)
            if self.decoder is None:
                self.decoder = hvpeer.StreamDecoder()
            for item in self.decoder.feed(p.data):
                if isinstance(item, hvpeer.Packet):
                    item.at = time.monotonic()  # when it reached the desk
                    with self.lock:
                        self.items.append((self.sessions, item))
            return
        super().on_packet(p)

    def check_only(self, p):
        return p.session == self.session and p.src == self.dst and p.num == self.rx

    def send_request(self, name, fields=None):
        with self.lock:
            self._outbox.append(hvpeer.make_packet(name, fields))

    def wait_item(self, name, session=None, timeout=PATIENCE, pred=None):
        """The first packet `name` (in `session`, for which `pred(fields)` holds)."""
        def find():
            with self.lock:
                for s, it in self.items:
                    if it.name == name and (session is None or s == session) and (pred is None or pred(it.fields)):
                        return it
            return None
        return wait_for(find, "%s from the engine" % name, timeout)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set() and not self.chan.closed:
            with self.lock:
                out, self._outbox = self._outbox, []
            for data in out:
                if self.session is not None:
                    self.send(stlpeer.DATA, data)
            for p in self.chan.poll(0.02):
                self.on_packet(p)


class Chain:
    """The plug-in's installation in a private folder (libWendrel.so, CrashWriter and
    CitrixHalvox/ beside it) loaded by wendrel_host, its channel carried to a Desk.
    With `installed` (a folder holding libWendrel.so as the package lays it out) the
    host loads that installation as it is, with the settings it reads; the private folder
    then holds only the programs' temporary and data folders."""

    desk_class = Desk  # a subclass may stamp or script what it carries

    def __init__(self, build, folder, env, installed=None):
        self.folder = folder
        for sub in ("tmp", "data"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        if installed:
            self.root = os.path.abspath(installed)
        else:
            self.root = folder
            bin_dir = os.path.join(folder, "CitrixHalvox")
            os.makedirs(bin_dir, exist_ok=True)
            shutil.copy2(os.path.join(build, "libWendrel.so"), folder)
            for name in ("Halvox", "CrashWriter"):
                shutil.copy2(os.path.join(build, "CitrixHalvox", name), bin_dir)
            shutil.copy2(os.path.join(build, "bin", "CrashWriter"), folder)
            with open(os.path.join(bin_dir, "config.ini"), "w") as f:
                f.write("HV_DelayExit = 0\n")
            open(os.path.join(bin_dir, "debug.mode"), "w").close()
        self.halvox = os.path.realpath(os.path.join(self.root, "CitrixHalvox", "Halvox"))
        self.host_exe = os.path.join(build, "bin", "wendrel_host")
        self.env = dict(env, TMPDIR=os.path.join(folder, "tmp"), XDG_DATA_HOME=os.path.join(folder, "data"))
        self.host = None
        self.desk = None

    def start(self):
        host_end, desk_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.host = subprocess.Popen([self.host_exe, os.path.join(self.root, "libWendrel.so"), str(host_end.fileno())],
                                     pass_fds=[host_end.fileno()], env=self.env, cwd=self.folder,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        host_end.close()
        self.desk = self.desk_class(desk_end).start()
        return self

    def engine_pids(self):
        """Pids of the running engine programs of this installation."""
        out = []
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % d) == self.halvox:
                        out.append(int(d))
                except OSError:
                    pass
        return out

    def stop(self):
        """Closes the plug-in as the host does; the host's exit code."""
        code = None
        if self.host and self.host.poll() is None:
            self.host.send_signal(signal.SIGTERM)
            try:
                code = self.host.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                pass
        if self.desk:
            self.desk.stop()
        return code

    def close(self):
        if self.host and self.host.poll() is None:
            self.host.kill()
            self.host.wait()
        if self.desk and self.desk._thread.is_alive():
            self.desk.stop()
        for pid in self.engine_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
