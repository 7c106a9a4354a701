#!/usr/bin/env python3
"""The run command's account: the engine in a private folder, this peer playing the
softphone, a stand-in parent process, one request, then the end by the exit rules.

    demo.py --halvox <path of CitrixHalvox/Halvox>
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import hvpeer

PATIENCE = 30.0  # seconds; only a hang reaches it


def step(text):
    print("  " + text, flush=True)


def log_text(root):
    files = sorted(glob.glob(os.path.join(root, "**", "Logs", "*.log"), recursive=True))
    if not files:
        return ""
    with open(files[-1], encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(pred, what):
    deadline = time.monotonic() + PATIENCE
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def run(halvox):
    work = tempfile.mkdtemp(prefix="halvox-run-")
    procs = []
    peer = None
    try:
        bin_dir = os.path.join(work, "CitrixHalvox")
        os.makedirs(bin_dir)
        for name in ("Halvox", "CrashWriter"):
            src = os.path.join(os.path.dirname(halvox), name)
            if os.path.exists(src):
                shutil.copy2(src, os.path.join(bin_dir, name))
        with open(os.path.join(bin_dir, "config.ini"), "w") as f:
            f.write("HV_DelayExit = 500\n")
        open(os.path.join(bin_dir, "debug.mode"), "w").close()  # plain-text log
        env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), XDG_DATA_HOME=os.path.join(work, "data"))
        os.makedirs(env["TMPDIR"])
        os.makedirs(env["XDG_DATA_HOME"])

        peer = hvpeer.Peer()
        parent = subprocess.Popen(["sleep", "600"])
        procs.append(parent)
        args = ["Citrix", str(parent.pid), "127.0.0.1:%d" % peer.port]
        engine = subprocess.Popen([os.path.join(bin_dir, "Halvox")] + args, cwd=work, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(engine)
        print("Engine: %s %s (files in %s)" % ("CitrixHalvox/Halvox", " ".join(args), work), flush=True)

        peer.accept(timeout=PATIENCE)
        step("control connection up on 127.0.0.1:%d" % peer.port)
        first = peer.receive(timeout=PATIENCE)
        if first is None or first == "disc" or first.name != "ClientInfo":
            raise RuntimeError("the first message is not ClientInfo: %r" % (first,))
        info = json.loads(first.fields["m_jsonInfo"])
        step("ClientInfo: version %s, os %s, cpu architecture %s" % (
            info.get("version"), (info.get("os") or "").splitlines()[0:1], info.get("cpuArch")))

        peer.send("GlobalState", {})
        wait_for(lambda: "OnGlobalStateChanged" in log_text(work), "the engine to log the request")
        step("request GlobalState reached the engine (it logs: not handled yet)")

        peer.close()
        step("softphone side closed the connection")
        code = engine.wait(timeout=PATIENCE)
        text = log_text(work)
        ended = all(s in text for s in ("Delayed exit", "Exit!"))
        step("engine ended with exit code %d%s" % (code, " after its delayed exit" if ended else ""))
        if code != 0 or not ended:
            raise RuntimeError("the engine did not end by its exit rules:\n" + engine.stderr.read())
        print("Done. A call (RTP streams, devices) is not carried by the engine yet.", flush=True)
        return 0
    finally:
        if peer:
            peer.close()
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--halvox", required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    try:
        return run(args.halvox)
    except Exception as e:  # a failed step: say which and fail
        print("FAILED: %s" % e, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
