#!/usr/bin/env python3
"""A private headless PulseAudio daemon for tests (standard library only).

Its own runtime folders in a temporary folder, an anonymous unix socket, and test
devices: the null sink "spk" (described "Speakers", the default) and "micfeed"; the
source "mic" (described "Microphone", the default) remapped from micfeed's monitor, so
what is played into "micfeed" comes out of "mic". env() gives the variables a client
needs (PULSE_SERVER and private HOME/XDG_RUNTIME_DIR). Stopped by its pid.

With KT_TEST_SOUND_SERVER=pipewire the server is what a desktop of today runs instead:
PipeWire with its pulse server and WirePlumber as session manager, on a private D-Bus
session bus, all in one process group that ends together. The same devices belong to
PipeWire itself, as a desktop's sound cards do, and the pulse server is started again
when it crashes, as a desktop's service manager does: a call then goes on on its devices.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time


# PipeWire's own test devices, as pipewire.conf.d/ takes them: two null sinks and a
# source that plays what reaches micfeed's monitor.
_PIPEWIRE_DEVICES = """
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "spk" node.description = "Speakers"
             media.class = "Audio/Sink" audio.position = "FL,FR" monitor.channel-volumes = true } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "micfeed" node.description = "MicFeed"
             media.class = "Audio/Sink" audio.position = "FL,FR" monitor.channel-volumes = true } }
]
context.modules = [
  { name = libpipewire-module-loopback
    args = { node.description = "Microphone"
             capture.props = { node.name = "mic.capture" target.object = "micfeed" stream.capture.sink = true
                               node.passive = true audio.position = "FL,FR" }
             playback.props = { node.name = "mic" node.description = "Microphone" media.class = "Audio/Source"
                                audio.position = "FL,FR" } } }
]
"""


class PulseServer:
    def __init__(self, patience=20.0):
        self.dir = tempfile.mkdtemp(prefix="pulsetest-")
        for sub in ("home", "rt"):
            os.makedirs(os.path.join(self.dir, sub))
        self.socket = os.path.join(self.dir, "native")
        self._env = dict(os.environ, HOME=os.path.join(self.dir, "home"),
                         XDG_RUNTIME_DIR=os.path.join(self.dir, "rt"),
                         PULSE_RUNTIME_PATH=os.path.join(self.dir, "rt"),
                         PULSE_SERVER="unix:" + self.socket)
        self._env.pop("HALVOX_AUDIO_BACKEND", None)
        self.group = False
        if self.pipewire():
            self._start_pipewire(patience)
            return
        self._cmd = ["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
               "--log-target=file:" + os.path.join(self.dir, "pulse.log"),
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket,
               "--load=module-null-sink sink_name=spk norewinds=1 sink_properties=device.description=Speakers",
               "--load=module-null-sink sink_name=micfeed norewinds=1 sink_properties=device.description=MicFeed",
               "--load=module-remap-source source_name=mic master=micfeed.monitor "
               "source_properties=device.description=Microphone"]
        self.pid = -1
        self._start_pulseaudio(patience)

    def _start_pulseaudio(self, patience):
        subprocess.run(self._cmd, env=self._env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "rt", "pid")) as f:
            self.pid = int(f.read().strip())
        deadline = time.monotonic() + patience
        while self.pactl("info", check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio does not answer")
            time.sleep(0.02)
        self.pactl("set-default-sink", "spk")
        self.pactl("set-default-source", "mic")

    def crash_and_restart(self, patience=20.0):
        """The server dies (SIGKILL) and a new one starts on the same socket with the same
        devices, as a desktop's service manager restarts it; the time it answered again.
        On PipeWire that is its pulse server."""
        if self.group:
            pulse = subprocess.run(["pgrep", "-g", str(self.pid), "-x", "pipewire-pulse"], text=True,
                                   stdout=subprocess.PIPE).stdout.split()
            if len(pulse) != 1:
                raise RuntimeError("no single pipewire-pulse: %r" % pulse)
            os.kill(int(pulse[0]), signal.SIGKILL)
            deadline = time.monotonic() + patience
            while self.pactl("info", check=False).returncode != 0 or not self.restarted():
                if time.monotonic() > deadline:
                    raise RuntimeError("pipewire-pulse was not started again")
                time.sleep(0.01)
            return time.monotonic()
        os.kill(self.pid, signal.SIGKILL)
        while True:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.01)
        self.pid = -1
        self._start_pulseaudio(patience)
        return time.monotonic()

    @staticmethod
    def pipewire():
        return os.environ.get("KT_TEST_SOUND_SERVER") == "pipewire"

    def _start_pipewire(self, patience):
        rt = os.path.join(self.dir, "rt")
        bus = os.path.join(self.dir, "bus")
        # The pulse server listens in PULSE_RUNTIME_PATH.
        self.socket = os.path.join(rt, "native")
        self._env.update(PULSE_SERVER="unix:" + self.socket, DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        # The test devices, made by PipeWire itself: "mic" is what is played into
        # "micfeed", as with the PulseAudio daemon's remapped monitor.
        conf = os.path.join(self.dir, "home", ".config", "pipewire", "pipewire.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "test-devices.conf"), "w") as f:
            f.write(_PIPEWIRE_DEVICES)
        script = ("trap 'trap - TERM; kill 0' TERM; "
                  "dbus-daemon --session --nofork --nopidfile --address=unix:path=\"$1\" >dbus.log 2>&1 & "
                  "while [ ! -S \"$1\" ]; do sleep 0.01; done; "
                  "pipewire >pipewire.log 2>&1 & "
                  # WirePlumber gives up at once on a PipeWire that does not listen yet.
                  "while [ ! -S \"$2/pipewire-0\" ]; do sleep 0.01; done; "
                  "wireplumber >wireplumber.log 2>&1 & "
                  # Started again after a crash (SIGABRT, SIGKILL, SIGSEGV), not after an end.
                  "while :; do pipewire-pulse >>pipewire-pulse.log 2>&1; rc=$?; "
                  "case $rc in 134|137|139) echo \"pipewire-pulse ended by signal $((rc - 128)); started again\" "
                  ">>pipewire-pulse.log;; *) break;; esac; done & "
                  "wait")
        proc = subprocess.Popen(["sh", "-c", script, "sh", bus, rt], cwd=self.dir, env=self._env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.pid, self.group, self._proc = proc.pid, True, proc
        deadline = time.monotonic() + max(patience, 30.0)

        def wait(what, ready):
            while not ready():
                if time.monotonic() > deadline or proc.poll() is not None:
                    self.close()
                    raise RuntimeError("pipewire: %s" % what)
                time.sleep(0.02)
        wait("its pulse server does not answer", lambda: self.pactl("info", check=False).returncode == 0)
        # Without the session manager no stream is linked to a device.
        wait("wireplumber did not connect", lambda: "wireplumber" in self.pactl("list", "short", "clients").stdout)

        def devices():
            sinks = self.pactl("list", "short", "sinks").stdout
            sources = self.pactl("list", "short", "sources").stdout
            return "\tspk\t" in sinks and "\tmicfeed\t" in sinks and "\tmic\t" in sources
        wait("no test devices", devices)
        self.pactl("set-default-sink", "spk")
        self.pactl("set-default-source", "mic")
        # The session manager applies defaults a moment later.
        wait("the test devices are not the defaults",
             lambda: (self.pactl("get-default-sink").stdout, self.pactl("get-default-source").stdout)
             == ("spk\n", "mic\n"))

    def log_of(self, daemon):
        """The log of one of PipeWire's daemons ("pipewire-pulse", ...), "" where none."""
        try:
            with open(os.path.join(self.dir, daemon + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def restarted(self):
        """True once PipeWire's pulse server crashed and was started again."""
        return self.group and "started again" in self.log_of("pipewire-pulse")

    def signal(self, sig):
        """Sends sig to the server's processes (SIGSTOP: it stops answering; SIGCONT)."""
        if self.pid > 0:
            (os.killpg if self.group else os.kill)(self.pid, sig)

    def env(self):
        return dict(self._env)

    def client_vars(self):
        """Only what a client needs to reach this server: added to another program's
        environment, it keeps that program's own folders (TMPDIR, XDG_DATA_HOME)."""
        keys = ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")
        return {k: self._env[k] for k in keys}

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl"] + list(args), env=self._env, check=check, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def load_module(self, name, *args):
        """Loads a module; its index."""
        return int(self.pactl("load-module", name, *args).stdout.strip())

    def unload_module(self, index):
        self.pactl("unload-module", str(index))

    def add_sink(self, name, description):
        return self.load_module("module-null-sink", "sink_name=" + name, "norewinds=1",
                                "sink_properties=device.description=" + description)

    def add_source(self, name, description):
        """A silent test microphone; its module's index. PipeWire's pulse server has no
        module-null-source: a null node of the source class stands in."""
        if self.pipewire():
            return self.load_module("module-null-sink", "sink_name=" + name, "media.class=Audio/Source/Virtual",
                                    "sink_properties=device.description=" + description)
        return self.load_module("module-null-source", "source_name=" + name, "description=" + description)

    def streams(self, kind):
        """The blocks of `pactl list sink-inputs|source-outputs`: one dict per stream with
        its index, the volume in percent of the first channel, the mute flag and the
        application process id."""
        out = self.pactl("list", kind).stdout
        result = []
        for block in re.split(r"\n(?=\S)", out):
            m = re.match(r"\S.*#(\d+)", block)
            if not m:
                continue
            vol = re.search(r"Volume: [^\n]*?(\d+)%", block)
            mute = re.search(r"Mute: (yes|no)", block)
            pid = re.search(r'application\.process\.id = "(\d+)"', block)
            device = re.search(r"(?:Sink|Source): (\d+)", block)
            result.append({"index": int(m.group(1)), "volume": int(vol.group(1)) if vol else None,
                           "muted": bool(mute and mute.group(1) == "yes"),
                           "pid": int(pid.group(1)) if pid else None,
                           "device": int(device.group(1)) if device else None})
        return result

    def describe(self):
        """What a failed test shows of the server: its devices with their states, the
        streams, on PipeWire the links and the end of each daemon's log."""
        def run(cmd):
            try:
                return subprocess.run(cmd, env=self._env, text=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=10).stdout
            except (OSError, subprocess.TimeoutExpired) as e:
                return "%s: %s\n" % (cmd[0], e)
        parts = [(kind, run(["pactl", "list", "short", kind]))
                 for kind in ("sinks", "sources", "sink-inputs", "source-outputs")]
        if self.pipewire():
            parts.append(("links", run(["pw-link", "-l"])))
            for name in ("pipewire.log", "wireplumber.log", "pipewire-pulse.log"):
                try:
                    with open(os.path.join(self.dir, name), errors="replace") as f:
                        parts.append((name, "".join(f.readlines()[-15:])))
                except OSError:
                    pass
        return "".join("-- %s:\n%s" % kv for kv in parts)

    def close(self):
        if self.pid > 0 and self.group:
            for sig in (signal.SIGCONT, signal.SIGTERM):
                try:
                    os.killpg(self.pid, sig)
                except ProcessLookupError:
                    break
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self._proc.wait()
            self.pid = -1
        if self.pid > 0:
            for sig in (signal.SIGCONT, signal.SIGTERM):
                try:
                    os.kill(self.pid, sig)
                except ProcessLookupError:
                    break
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.kill(self.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.02)
            else:
                os.kill(self.pid, signal.SIGKILL)
            self.pid = -1
        shutil.rmtree(self.dir, ignore_errors=True)
