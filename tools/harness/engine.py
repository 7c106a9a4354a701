"""The engine program in a private folder on the file audio backend, connected to the
Python control peer (tools/hvpeer) playing the softphone, with a stand-in parent
process. Also the SDP texts of a call.

    with Engine(halvox, folder, mic_wav=..., spk_wav=...) as e:
        info = e.client_info()
        e.peer.send("StreamStartData", {...})
        ...
        code = e.close_and_wait()

Everything started here ends in close() (by pid), also after a failure.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hvpeer"))
import hvpeer  # noqa: E402

from . import rtp  # noqa: E402

PATIENCE = 30.0  # seconds; only a hang reaches it


def wait_for(pred, what, timeout=PATIENCE, step=0.02):
    """Polls `pred` until it is true; raises TimeoutError naming `what` (a hang only)."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(step)


def sdp(port, codec="pcmu", host="127.0.0.1", fec=True, session=1, extra=()):
    return rtp.sdp(port, codec, host, fec, session, extra)


sdp.__doc__ = rtp.sdp.__doc__


def without_stacks(text):
    """The log with each stack trace (its "||||" frame lines) folded into one line, so
    that a tail shown for a failure holds records, not frames."""
    out, frames = [], 0
    for line in text.splitlines():
        if line.startswith("||||"):
            frames += 1
            continue
        if frames:
            out.append("|||| (%d stack frames)" % frames)
            frames = 0
        out.append(line)
    if frames:
        out.append("|||| (%d stack frames)" % frames)
    return "\n".join(out)


def in_order(text, lines):
    """True when every line occurs in text, in this order."""
    pos = 0
    for line in lines:
        pos = text.find(line, pos)
        if pos < 0:
            return False
        pos += len(line)
    return True


class Engine:
    """A copy of CitrixHalvox/Halvox (and CrashWriter) under `folder` (None: a temporary
    folder removed by close()), started on the file backend: `mic_wav` is what the
    microphone captures, `spk_wav` receives what the speaker plays (None: silence in,
    playback dropped). The speaker file is complete once the bridge has gone, at the
    latest when the engine has ended."""

    def __init__(self, halvox, folder=None, mic_wav=None, spk_wav=None, config="HV_DelayExit = 0\n",
                 extra_env=None):
        self._tmp = None
        if folder is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="halvox-")
            folder = self._tmp.name
        self.root = folder
        self.bin = os.path.join(folder, "CitrixHalvox")
        os.makedirs(self.bin, exist_ok=True)
        for sub in ("tmp", "data"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.exe = os.path.join(self.bin, "Halvox")
        shutil.copy2(halvox, self.exe)
        writer = os.path.join(os.path.dirname(halvox), "CrashWriter")
        if os.path.exists(writer):
            shutil.copy2(writer, os.path.join(self.bin, "CrashWriter"))
        with open(os.path.join(self.bin, "config.ini"), "w") as f:
            f.write(config)
        open(os.path.join(self.bin, "debug.mode"), "w").close()  # plain-text log
        self.env = dict(os.environ, TMPDIR=os.path.join(folder, "tmp"), XDG_DATA_HOME=os.path.join(folder, "data"),
                        HALVOX_AUDIO_BACKEND="file", HALVOX_AUDIO_PACING="realtime")
        self.env.pop("PULSE_SERVER", None)
        for key, value in (("HALVOX_AUDIO_MIC_FILE", mic_wav), ("HALVOX_AUDIO_SPK_FILE", spk_wav)):
            if value:
                self.env[key] = value
            else:
                self.env.pop(key, None)
        self.env.update(extra_env or {})
        self.mic_wav, self.spk_wav = mic_wav, spk_wav
        self.peer = None
        self.parent = None
        self.proc = None
        self.stderr_path = os.path.join(folder, "engine.stderr")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    @property
    def speaker_wav(self):
        return self.spk_wav

    def start(self, peer_port=None):
        """Starts the engine with a stand-in parent. Without `peer_port` it connects to a
        control peer of our own (self.peer, accepted here); with it, to the caller's."""
        if peer_port is None:
            self.peer = hvpeer.Peer()
            peer_port = self.peer.port
        self.parent = subprocess.Popen(["sleep", "3600"], start_new_session=True)
        self.args = ["Citrix", str(self.parent.pid), "127.0.0.1:%d" % peer_port]
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([self.exe] + self.args, cwd=self.root, env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        if self.peer is not None:
            self.peer.accept(timeout=PATIENCE)
        return self

    def client_info(self):
        """The first message, which must be ClientInfo: its JSON as a dict."""
        item = self.peer.receive(timeout=PATIENCE)
        if not isinstance(item, hvpeer.Packet) or item.name != "ClientInfo":
            raise RuntimeError("the first message is not ClientInfo: %r" % (item,))
        return json.loads(item.fields["m_jsonInfo"])

    def events(self, timeout=0.0):
        """Messages that arrived so far (waiting at most `timeout` for the first)."""
        out = []
        try:
            while True:
                item = self.peer.receive(timeout=timeout)
                if item is None:
                    break
                out.append(item)
                timeout = 0.0
        except TimeoutError:
            pass
        return out

    def start_stream(self, name, local_sdp, remote_sdp):
        self.peer.send("StreamStartData", {"m_name": name, "m_localSdp": local_sdp, "m_remoteSdp": remote_sdp})

    def stop_stream(self, name):
        self.peer.send("StreamStopData", {"m_name": name})

    def dtmf(self, name, digits):
        self.peer.send("DtmfData", {"m_streamName": name, "m_digits": digits})

    def log_text(self):
        # Run as root, the engine keeps its data (logs) in its private runtime folder when
        # the environment names one, as a pulse server's environment does.
        roots = [self.root]
        runtime = self.env.get("XDG_RUNTIME_DIR")
        if runtime and not os.path.realpath(runtime).startswith(os.path.realpath(self.root) + os.sep):
            roots.append(runtime)
        files = sorted(f for r in roots for f in glob.glob(os.path.join(r, "**", "Logs", "*.log"), recursive=True))
        text = ""
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, needle, timeout=PATIENCE, count=1):
        """Waits until `needle` occurs `count` times in the log; returns the log. Fails at
        once when the engine has ended without it."""
        deadline = time.monotonic() + timeout
        while True:
            ended = not self.alive()
            text = self.log_text()
            if text.count(needle) >= count:
                return text
            if ended or time.monotonic() > deadline:
                raise TimeoutError("%r not in the engine's log:\n%s" % (needle, text[-12000:]))
            time.sleep(0.02)

    def stderr_text(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=PATIENCE):
        """Waits for the engine's end; returns its exit code."""
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=PATIENCE):
        """Ends the stand-in parent: the engine closes its devices and exits. Returns its
        exit code."""
        if self.parent is not None and self.parent.poll() is None:
            self.parent.kill()
            self.parent.wait()
        return self.proc.wait(timeout=timeout) if self.proc else None

    def close_and_wait(self, timeout=PATIENCE):
        """Closes the control connection (the softphone goes away) and returns the
        engine's exit code."""
        self.peer.close()
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.peer:
            self.peer.close()
        for p in (self.proc, self.parent):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
