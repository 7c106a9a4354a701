"""The engine program in a private folder, for tests and demos (standard library only).

    eng = engine.Engine(halvox_path, mic_wav=path_or_None)   # a copy in a temp folder
    eng.start(peer_port)            # file audio backend, parent process of our own
    ...
    eng.stop()                      # ends the parent: the engine exits at once
    eng.log_text()                  # the engine's log file
    eng.speaker_wav                 # what the engine played
    eng.close()                     # kills what is left and removes the folder

The engine runs on the file audio backend: the microphone reads mic_wav (silence when
None), the speaker writes speaker_wav (written in full when the audio bridge goes, at
the latest when the engine ends).
"""
import glob
import os
import shutil
import subprocess
import tempfile
import time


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
    def __init__(self, halvox, config="HV_DelayExit = 0\n", mic_wav=None, root=None, pacing="realtime",
                 debug=True):
        self._tmp = None
        if root is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="halvox-")
            root = self._tmp.name
        self.root = root
        self.bin = os.path.join(root, "CitrixHalvox")
        os.makedirs(self.bin, exist_ok=True)
        for sub in ("tmp", "data", "audio"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        self.exe = os.path.join(self.bin, "Halvox")
        shutil.copy2(halvox, self.exe)
        writer = os.path.join(os.path.dirname(halvox), "CrashWriter")
        if os.path.exists(writer):
            shutil.copy2(writer, os.path.join(self.bin, "CrashWriter"))
        with open(os.path.join(self.bin, "config.ini"), "w") as f:
            f.write(config)
        if debug:
            open(os.path.join(self.bin, "debug.mode"), "w").close()
        self.mic_wav = mic_wav
        self.speaker_wav = os.path.join(root, "audio", "speaker.wav")
        self.env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"), XDG_DATA_HOME=os.path.join(root, "data"),
                        HALVOX_AUDIO_BACKEND="file", HALVOX_AUDIO_SPK_FILE=self.speaker_wav,
                        HALVOX_AUDIO_PACING=pacing)
        self.env.pop("PULSE_SERVER", None)
        for k in ("HALVOX_AUDIO_MIC_NAME", "HALVOX_AUDIO_SPK_NAME", "HALVOX_AUDIO_MIC_FILE"):
            self.env.pop(k, None)
        if mic_wav:
            self.env["HALVOX_AUDIO_MIC_FILE"] = mic_wav
        self.proc = None
        self.parent = None
        self.out = self.err = ""

    def start(self, peer_port, host="127.0.0.1"):
        """Starts the engine with a parent of our own, connecting to host:peer_port."""
        self.parent = subprocess.Popen(["sleep", "3600"])
        self.proc = subprocess.Popen([self.exe, "Citrix", str(self.parent.pid), "%s:%d" % (host, peer_port)],
                                     cwd=self.root, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        return self.proc

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=30.0):
        """Waits for the engine's end; returns its exit code."""
        out, err = self.proc.communicate(timeout=timeout)
        self.out += out or ""
        self.err += err or ""
        return self.proc.returncode

    def stop(self, timeout=30.0):
        """Ends the parent: the engine exits at once (it closes its devices first)."""
        if self.parent and self.parent.poll() is None:
            self.parent.kill()
            self.parent.wait()
        if self.proc and self.proc.returncode is None:
            return self.wait(timeout)
        return self.proc.returncode if self.proc else None

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.root, "**", "Logs", "*.log"), recursive=True))

    def log_text(self):
        text = ""
        for path in self.log_files():
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, needle, timeout=20.0, count=1):
        """Waits until needle occurs count times in the log; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_text()
            if text.count(needle) >= count:
                return text
            if time.monotonic() > deadline or not self.running():
                raise TimeoutError("%r not in the engine's log:\n%s" % (needle, text[-12000:]))
            time.sleep(0.05)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        if self.parent and self.parent.poll() is None:
            self.parent.kill()
            self.parent.wait()
        if self._tmp:
            self._tmp.cleanup()
