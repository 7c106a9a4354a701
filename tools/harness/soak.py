#!/usr/bin/env python3
"""The soak command: the whole chain (a headless PulseAudio with a test speaker and test
microphone, the simulated thin client loading libWendrel.so, which starts the engine,
the desktop's session peer carrying the control peer, RTP peers) holding four calls
(two Opus, two PCMU) for a number of minutes, the engine killed every few minutes.

Every minute it prints, from /proc, the resident memory, open descriptors and threads of
the engine and of the thin client; the engine's CPU per stream; RTP loss and packet
spacing at the peers; the device buffers' targets the engine settled on (playback and
capture, ms) with their underruns and growths so far, how often a target changed and how often the capture ran
dry in the minute; the worst RTP
spacing of the minute over all calls; the control round trip through the channel (a DevVolume request
setting the speaker to its own volume: the engine answers with DevVolume once the server
has applied it, 100 ms later by design). At the end it judges whether memory and
descriptors stayed flat after the warm-up (the engine per process, the thin client over
the whole run, restarts included) and exits non-zero if not, or if a call broke.

Before the four calls, two short phases measure the CPU per stream of each codec alone
(two streams of one codec, nothing else); the four-call minutes give the mixed figure.

--delays instead measures, on PulseAudio through the chain, the one-way delay of a click
from the test microphone to the RTP peer and from the RTP peer to the test speaker, each
beside its floor (capture: one device frame and one packet time; playback: one device
frame and what the jitter buffer held when the call ended), and
the control round trip through the chain beside the same request sent straight to the
engine's TCP connection (the engine alone, connected to the Python control peer).

    soak.py --build <build folder> [minutes (30)] [--restart-every 5] [--calib-seconds 30]
    soak.py --build <build folder> --delays

Everything it starts ends with it (by pid), also on Ctrl-C; files stay in a private
temporary folder (kept with --keep).
"""
import argparse
import glob
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import audio, chain, engine, gst, rtp  # noqa: E402
import hvpeer  # noqa: E402  (on the path through chain)

CLK_TCK = os.sysconf("SC_CLK_TCK")
BREAK_S = 3.0         # a call that delivers nothing this long (outside a restart) broke
RESTART_LIMIT_S = 30  # a restart that brings the calls back later than this failed
PROBES_PER_MINUTE = 5
SAMPLE_S = 10.0       # /proc samples for the verdict
WARMUP_S = 60         # of each engine process, and of the run for the thin client
# Flatness after the warm-up: the last minute against the first one after it.
RSS_TOLERANCE_KB = 1024
RSS_TOLERANCE_SHARE = 0.02


# ---------------------------------------------------------------- figures

def proc_figures(pid):
    """Resident memory (KiB), open descriptors, threads and CPU seconds of a process;
    None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, ValueError):
        return None
    return {"rss": int(status["VmRSS"].split()[0]), "anon": int(status["RssAnon"].split()[0]), "fds": fds,
            "threads": int(status["Threads"]),
            "cpu": (int(fields[11]) + int(fields[12])) / CLK_TCK}


class LinkStats:
    """Loss and spacing of one RTP flow as a peer receives it. A new SSRC (the stream
    started again) begins a new run: neither the gap nor the spacing across it counts.
    Figures accumulate until take()."""

    def __init__(self):
        self.ssrc = None
        self.high = None      # highest extended sequence number of the run
        self.last_t = None
        self.last_any = None  # arrival of the latest packet of any run
        self._reset()

    def _reset(self):
        self.received = 0
        self.lost = 0
        self.spacing = []

    def add(self, p):
        self.last_any = p.t if self.last_any is None else max(self.last_any, p.t)
        if p.ssrc != self.ssrc:
            self.ssrc, self.high, self.last_t = p.ssrc, p.seq, p.t
            self.received += 1
            return
        ext = self.high - ((self.high - p.seq) & 0xFFFF) if ((p.seq - self.high) & 0xFFFF) >= 0x8000 \
            else self.high + ((p.seq - self.high) & 0xFFFF)
        self.received += 1
        if ext > self.high:
            self.lost += ext - self.high - 1
            self.high = ext
            self.spacing.append(p.t - self.last_t)
            self.last_t = p.t
        elif ext < self.high and self.lost > 0:  # late, counted lost before
            self.lost -= 1

    def take(self):
        """(received, lost, mean spacing ms, worst spacing ms) since the last take()."""
        r, l, s = self.received, self.lost, self.spacing
        self._reset()
        mean = 1000 * sum(s) / len(s) if s else float("nan")
        return r, l, mean, 1000 * max(s) if s else float("nan")


def slope_per_minute(samples):
    """Least-squares slope of (seconds, value) pairs, per minute."""
    if len(samples) < 2:
        return 0.0
    mt = sum(t for t, _ in samples) / len(samples)
    mv = sum(v for _, v in samples) / len(samples)
    den = sum((t - mt) ** 2 for t, _ in samples)
    return 60 * sum((t - mt) * (v - mv) for t, v in samples) / den if den else 0.0


def flat_verdict(samples, warmup):
    """samples: (seconds, figures) of one process in order, figures dicts with rss, fds
    and threads. Judges the samples after `warmup` seconds: the mean RSS of the last
    window (a minute, or half the span when shorter) against the first, and the most
    descriptors and threads of each. (flat, text); too short a span is flat, and says so."""
    after = [(t, f) for t, f in samples if t >= warmup]
    span = after[-1][0] - after[0][0] if after else 0.0
    if span < 20.0:
        return True, "too short to judge (%.0f s after the warm-up)" % span
    w = min(60.0, span / 2)
    first = [f for t, f in after if t < after[0][0] + w]
    last = [f for t, f in after if t > after[-1][0] - w]
    rss0 = sum(f["rss"] for f in first) / len(first)
    rss1 = sum(f["rss"] for f in last) / len(last)
    fds0, fds1 = max(f["fds"] for f in first), max(f["fds"] for f in last)
    thr0, thr1 = max(f["threads"] for f in first), max(f["threads"] for f in last)
    allowed = max(RSS_TOLERANCE_KB, RSS_TOLERANCE_SHARE * rss0)
    slope = slope_per_minute([(t, f["rss"]) for t, f in after])
    # The heap's own share tells a leak from library pages touched late.
    anon = slope_per_minute([(t, f["anon"]) for t, f in after if "anon" in f])
    ok = rss1 - rss0 <= allowed and fds1 <= fds0 and thr1 <= thr0
    text = ("RSS %.0f -> %.0f KiB (%+.0f, allowed %+.0f; slope %+.0f KiB/min, of it anonymous %+.0f), "
            "fds %d -> %d, threads %d -> %d, over %.0f s"
            % (rss0, rss1, rss1 - rss0, allowed, slope, anon, fds0, fds1, thr0, thr1, span))
    return ok, text


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# ---------------------------------------------------------------- the parties

class TimedDesk(chain.Desk):
    """The desk, stamping when each control packet arrived and when a tagged request
    went onto the channel (the desk's thread queues a request up to one poll later)."""

    def __init__(self, sock):
        super().__init__(sock)
        self.stamps = []    # (arrival, session, Packet)
        self.sent_at = {}   # tag -> when its bytes went to the channel
        self._tags = {}

    def send_timed(self, tag, name, fields):
        data = hvpeer.make_packet(name, fields)
        with self.lock:
            self._tags[data] = tag
            self._outbox.append(data)

    def send(self, cmd, data=b"", *args, **kw):
        super().send(cmd, data, *args, **kw)
        if data:
            with self.lock:
                tag = self._tags.pop(data, None)
                if tag is not None:
                    self.sent_at[tag] = time.monotonic()

    def on_packet(self, p):
        t = time.monotonic()
        with self.lock:
            n = len(self.items)
        super().on_packet(p)
        with self.lock:
            self.stamps.extend((t, s, it) for s, it in self.items[n:])

    def after(self, name, t, session=None):
        """The first packet named `name` that arrived after t, or None."""
        with self.lock:
            for at, s, it in self.stamps:
                if at > t and it.name == name and (session is None or s == session):
                    return at, it
        return None


class TimedChain(chain.Chain):
    desk_class = TimedDesk


class Call:
    """One call: the remote party (PCMU from Python, Opus from GStreamer) and the
    figures of what it receives."""

    def __init__(self, name, codec, folder, freq, peer_class=rtp.RtpPeer):
        self.name, self.codec = name, codec
        if codec == "opus":
            self.party = gst.GstOpusPeer(folder, freq=freq, record=False)
            self.sock = self.party.relay
        else:
            self.party = None
            self.sock = peer_class(pt=0)
            self.freq = freq
        self.pt = 106 if codec == "opus" else 0
        self.stats = LinkStats()
        self.up_since = None   # when the stream was (re)started, None while stopped

    def start(self):
        if self.party:
            self.party.start()
        else:
            self.sock.start()
            self.sock.start_tone(self.freq)
        return self

    def fields(self):
        return {"m_name": self.name, "m_localSdp": engine.sdp(4000, self.codec),
                "m_remoteSdp": engine.sdp(self.sock.port, self.codec)}

    def drain(self):
        """Moves what arrived into the figures (the peer's lists would grow for hours)."""
        with self.sock.lock:
            got, self.sock.received = self.sock.received, []
            del self.sock.sent[:-10]
        for p in got:
            if p.pt == self.pt:
                self.stats.add(p)

    def stop(self):
        if self.party:
            self.party.stop()
        else:
            self.sock.stop()


class ClickPeer(rtp.RtpPeer):
    """A PCMU peer that notes when each click it sends starts: the send time of the
    packet holding the click's first loud sample, plus that sample's place in the
    packet (a receiver plays every sample of a packet as late as its first)."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.click_sends = []
        self._quiet = 8000  # samples since the last loud one

    def _send_one(self):
        with self.lock:
            head = self._queue[:self.spp]
        super()._send_one()
        start = None
        for i, x in enumerate(head):
            if abs(x) >= 8000:
                if self._quiet >= 800 and start is None:
                    start = i
                self._quiet = 0
            else:
                self._quiet += 1
        if start is not None:
            with self.lock:
                self.click_sends.append(self.sent[-1][0] + start / 8000.0)


class MicFeed:
    """Plays a WAV into the test microphone over and over (paplay, restarted when it
    ends) until stop()."""

    def __init__(self, pulse, wav):
        self.pulse, self.wav = pulse, wav
        self.proc = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="mic-feed", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.proc = subprocess.Popen(["paplay", "--device=micfeed", self.wav], env=self.pulse.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            while self.proc.poll() is None and not self._stop.wait(0.2):
                pass

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self.proc:
            chain.Pulse.end(self.proc)


class OutputDrain:
    """Reads a child's output so that it never blocks on a full pipe; keeps the tail."""

    def __init__(self, stream):
        self.tail = []
        self._thread = threading.Thread(target=self._run, args=(stream,), name="drain", daemon=True)
        self._thread.start()

    def _run(self, stream):
        for line in iter(stream.readline, b""):
            self.tail = (self.tail + [line.decode(errors="replace").rstrip()])[-20:]


class Report:
    def __init__(self):
        self.failed = []

    def line(self, text):
        print(text, flush=True)

    def fail(self, text):
        print("  FAIL  " + text, flush=True)
        self.failed.append(text)


# ---------------------------------------------------------------- the chain

class Rig:
    """PulseAudio, the chain and the calls; everything ends in close()."""

    def __init__(self, args, folder, rep):
        self.args, self.folder, self.rep = args, folder, rep
        self.pulse = None
        self.chain = None
        self.feed = None
        self.calls = []
        self.session = 0
        self.engine_pid = None
        self.taps = []

    def start(self, calls):
        self.pulse = chain.Pulse(os.path.join(self.folder, "pulse"))
        self.pulse.start()  # stop() ends the daemon even when start() failed half-way
        self.chain = TimedChain(self.args.build, os.path.join(self.folder, "plugin"),
                                dict(os.environ, **self.pulse.client_vars()))
        self.calls = calls
        for c in calls:
            c.start()
        self.chain.start()
        self.drain = OutputDrain(self.chain.host.stdout)
        self.session = 1
        self.desk.wait_item("ClientInfo", session=1)
        self.engine_pid = self.one_engine()
        self.rep.line("PulseAudio pid %d; thin client (wendrel_host) pid %d loaded libWendrel.so; engine pid %d"
                      % (self.pulse.pid, self.chain.host.pid, self.engine_pid))

    @property
    def desk(self):
        return self.chain.desk

    def one_engine(self):
        pids = engine.wait_for(self.chain.engine_pids, "the engine to run")
        if len(pids) != 1:
            raise RuntimeError("one engine expected, found %r" % pids)
        return pids[0]

    def feed_mic(self, wav):
        self.feed = MicFeed(self.pulse, wav).start()

    def start_calls(self, calls):
        """Starts the streams; waits for each one's first packet at its peer."""
        t = time.monotonic()
        for c in calls:
            self.desk.send_request("StreamStartData", c.fields())
        for c in calls:
            engine.wait_for(lambda: c.sock.packets(c.pt, since=t), "the first packet of '%s'" % c.name, timeout=15)
            c.up_since = time.monotonic()
        return t

    def stop_calls(self, calls):
        for c in calls:
            self.desk.send_request("StreamStopData", {"m_name": c.name})
            c.up_since = None
        # Until the peers have stopped sending too: the next stream on that port would
        # take their packets for its own (symmetric RTP) and answer them.
        quiet = rtp.QUIET_S + 0.3
        t = time.monotonic()
        for c in calls:
            engine.wait_for(lambda: not c.sock.packets(c.pt, since=time.monotonic() - quiet)
                            and time.monotonic() - t > quiet, "'%s' to stop" % c.name, timeout=10)
            c.drain()
            c.stats.take()

    def restart(self):
        """Kills the engine; waits for the new session's ClientInfo; (new pid, ms to it)."""
        for c in self.calls:
            c.up_since = None
        old = self.engine_pid
        t = time.monotonic()
        os.kill(old, signal.SIGKILL)
        self.session += 1
        self.desk.wait_item("ClientInfo", session=self.session, timeout=RESTART_LIMIT_S)
        engine.wait_for(lambda: old not in self.chain.engine_pids(), "the old engine to go", timeout=10)
        self.engine_pid = self.one_engine()
        return self.engine_pid, (time.monotonic() - t) * 1000

    def probe(self, tag, template):
        """One DevVolume round trip through the channel in ms, or None when no answer
        came within 5 s."""
        self.desk.send_timed(tag, "DevVolume", template)
        try:
            engine.wait_for(lambda: tag in self.desk.sent_at, "the probe to go out", timeout=5)
            sent = self.desk.sent_at[tag]
            at, _ = engine.wait_for(lambda: self.desk.after("DevVolume", sent), "the DevVolume answer", timeout=5)
        except TimeoutError:
            return None
        return (at - sent) * 1000

    def volume_template(self):
        """The speaker's DevVolume as the engine last reported it, to send back as is."""
        _, it = engine.wait_for(lambda: self.desk.after("DevVolume", 0.0, self.session), "the engine's DevVolume",
                                timeout=10)
        f = it.fields
        return {"m_deviceType": f["m_deviceType"], "m_deviceName": f["m_deviceName"],
                "m_deviceVolume": f["m_deviceVolume"]}

    def tap(self, device):
        t = chain.Tap(self.pulse, device)
        self.taps.append(t)
        return t

    def close(self):
        for t in self.taps:
            t.stop()
        for c in self.calls:
            try:
                c.stop()
            except Exception:  # noqa: BLE001  (ending what was started goes on)
                pass
        if self.feed:
            self.feed.stop()
        if self.chain:
            self.chain.close()
        if self.pulse:
            self.pulse.stop()


def cpu_phase(rig, calls, seconds):
    """Starts `calls` alone, measures the engine's CPU over `seconds` after a settling
    time, stops them. Percent of one core per stream."""
    rig.start_calls(calls)
    time.sleep(3.0)
    before = proc_figures(rig.engine_pid)
    t0 = time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        time.sleep(0.5)
        for c in calls:
            c.drain()
    after = proc_figures(rig.engine_pid)
    wall = time.monotonic() - t0
    rig.stop_calls(calls)
    return 100.0 * (after["cpu"] - before["cpu"]) / wall / len(calls)


# ---------------------------------------------------------------- soak

def soak(args, folder, rep):
    mic = os.path.join(folder, "mic.wav")
    speech = audio.speech(mic, "Testing the microphone of a long call. One, two, three, four, five.", 16000)
    audio.write_wav(mic, speech + audio.silence(2.0, 16000), 16000)
    calls = [Call("opus-1", "opus", os.path.join(folder, "o1"), 500),
             Call("opus-2", "opus", os.path.join(folder, "o2"), 700),
             Call("pcmu-1", "pcmu", None, 600),
             Call("pcmu-2", "pcmu", None, 800)]
    for c in calls:
        if c.party:
            os.makedirs(c.party.folder, exist_ok=True)
    rig = Rig(args, folder, rep)
    try:
        rig.start(calls)
        rig.feed_mic(mic)
        template = rig.volume_template()
        rep.line("load: %s (the machine is shared; figures are under that load)" % load_text())
        per = {}

        # CPU per codec: two streams of one codec alone.
        if args.calib_seconds > 0:
            time.sleep(2.0)
            idle0, t0 = proc_figures(rig.engine_pid), time.monotonic()
            time.sleep(min(10.0, args.calib_seconds))
            idle = 100.0 * (proc_figures(rig.engine_pid)["cpu"] - idle0["cpu"]) / (time.monotonic() - t0)
            for codec in ("pcmu", "opus"):
                per[codec] = cpu_phase(rig, [c for c in calls if c.codec == codec], args.calib_seconds)
            rep.line("CPU alone (two streams of one codec, %.0f s each; per stream, %% of one core, the device "
                     "chain's share included): PCMU %.2f %%, Opus %.2f %%; engine without streams %.2f %%"
                     % (args.calib_seconds, per["pcmu"], per["opus"], idle))

        rig.start_calls(calls)
        t_start = time.monotonic()
        rep.line("four calls up (opus-1, opus-2, pcmu-1, pcmu-2); %d minute(s), the engine killed every %d"
                 % (args.minutes, args.restart_every))
        rep.line("%-4s %-24s %-24s %-10s %-44s %-8s %-14s %s" % ("min", "engine rss/fds/thr", "host rss/fds/thr",
                                                                  "cpu/strm", "loss % / spacing mean,worst ms per call",
                                                                  "worst ms", "ctl rtt ms",
                                                                  "device play/cap ms, dry, growths; target changes; dry captures"))
        buffer_lines = len(engine_log_lines(folder, "Device buffers:"))
        # Samples every SAMPLE_S while all calls are up: the thin client's on the run's
        # clock (restarts included), the engine's on its own process's clock.
        host_samples, engine_samples = [], {}
        t_run, t_engine, next_sample = time.monotonic(), time.monotonic(), time.monotonic() + SAMPLE_S
        seg_cpu = (rig.engine_pid, proc_figures(rig.engine_pid)["cpu"], time.monotonic())
        probe_n = 0
        restarts = []
        mixed = []  # the engine's CPU per minute with the four calls, % of one core
        for minute in range(1, args.minutes + 1):
            rtts = []
            end = t_start + 60.0 * minute
            next_probe = time.monotonic() + 60.0 / PROBES_PER_MINUTE / 2
            while time.monotonic() < end:
                time.sleep(0.25)
                now = time.monotonic()
                for c in calls:
                    c.drain()
                    last = c.stats.last_any or 0.0
                    if c.up_since and now - max(last, c.up_since) > BREAK_S:
                        rep.fail("minute %d: call '%s' delivered nothing for %.1f s" % (minute, c.name,
                                                                                       now - max(last, c.up_since)))
                        c.up_since = None  # reported once
                if rig.chain.host.poll() is not None:
                    rep.fail("the thin client ended (exit code %s): %s" % (rig.chain.host.returncode,
                                                                          " | ".join(rig.drain.tail[-5:])))
                    return
                pids = rig.chain.engine_pids()
                if pids != [rig.engine_pid]:
                    rep.fail("minute %d: the engine changed unasked: %r (was %d)" % (minute, pids, rig.engine_pid))
                    return
                if now >= next_sample:
                    next_sample += SAMPLE_S
                    if all(c.up_since and now - c.up_since >= SAMPLE_S for c in calls):
                        host_samples.append((now - t_run, proc_figures(rig.chain.host.pid)))
                        engine_samples.setdefault(rig.engine_pid, []).append((now - t_engine,
                                                                             proc_figures(rig.engine_pid)))
                if now >= next_probe:
                    probe_n += 1
                    rtt = rig.probe(probe_n, template)
                    if rtt is None:
                        rep.fail("minute %d: no answer to the control probe" % minute)
                    else:
                        rtts.append(rtt)
                    next_probe += 60.0 / PROBES_PER_MINUTE
            eng, host = proc_figures(rig.engine_pid), proc_figures(rig.chain.host.pid)
            pid0, cpu0, t0 = seg_cpu
            now = time.monotonic()
            cpu = 100.0 * (eng["cpu"] - cpu0) / (now - t0) / len(calls)
            mixed.append(cpu * len(calls))
            seg_cpu = (rig.engine_pid, eng["cpu"], now)
            links, worst_all = [], float("nan")
            for c in calls:
                r, lost, mean, worst = c.stats.take()
                links.append("%.1f/%.1f,%.0f" % (100.0 * lost / (r + lost) if r + lost else 100.0, mean, worst))
                worst_all = worst if math.isnan(worst_all) else max(worst_all, worst)
            lines = engine_log_lines(folder, "Device buffers:")
            changes = target_changes(lines[max(0, buffer_lines - 1):])
            dry = dry_captures(lines[max(0, buffer_lines - 1):])
            buffer_lines = len(lines)
            rep.line("%-4d %-24s %-24s %-10s %-44s %-8.0f %-14s %s; %d; %d" % (
                minute, "%d KiB/%d/%d" % (eng["rss"], eng["fds"], eng["threads"]),
                "%d KiB/%d/%d" % (host["rss"], host["fds"], host["threads"]), "%.2f %%" % cpu, " ".join(links),
                worst_all, "%.1f (max %.1f)" % (median(rtts), max(rtts)) if rtts else "-", buffers_text(folder),
                changes, dry))
            if minute % args.restart_every == 0 and minute < args.minutes:
                t_kill = time.monotonic()
                old = rig.engine_pid
                pid, ms = rig.restart()
                rig.start_calls(calls)
                gap = max(c.sock.packets(c.pt, since=t_kill)[0].t for c in calls) - t_kill
                template = rig.volume_template()
                restarts.append(gap)
                rep.line("     engine %d killed: new session %d, engine %d sent ClientInfo after %.0f ms; "
                         "four calls back %.0f ms after the kill" % (old, rig.session, pid, ms, gap * 1000))
                seg_cpu = (pid, proc_figures(pid)["cpu"], time.monotonic())
                t_engine = time.monotonic()
                t_start += time.monotonic() - t_kill  # the restart's time is not a minute's

        # Verdict.
        ok, text = flat_verdict(host_samples, WARMUP_S)
        rep.line("thin client, restarts included, after %d s of warm-up: %s: %s"
                 % (WARMUP_S, "flat" if ok else "GROWS", text))
        if not ok:
            rep.fail("the thin client's memory, descriptors or threads grew")
        for pid, samples in engine_samples.items():
            ok, text = flat_verdict(samples, WARMUP_S)
            rep.line("engine %d after %d s of warm-up: %s: %s" % (pid, WARMUP_S, "flat" if ok else "GROWS", text))
            if not ok:
                rep.fail("engine %d: memory, descriptors or threads grew" % pid)
        if per and mixed:
            # Two PCMU alone: D + 2P; two Opus alone: D + 2O; all four: D + 2P + 2O, with D
            # what the device chain (capture, echo canceller, bridge, playback) costs once.
            both = median(mixed)
            chain_cost = 2 * per["pcmu"] + 2 * per["opus"] - both
            rep.line("CPU attributed (the two phases alone and the median four-call minute, %.2f %% of one core): "
                     "device chain %.2f %%, per PCMU stream %.2f %%, per Opus stream %.2f %%"
                     % (both, chain_cost, (2 * per["pcmu"] - chain_cost) / 2, (2 * per["opus"] - chain_cost) / 2))
        if restarts:
            rep.line("restarts: %d, the four calls back %.0f to %.0f ms after each kill"
                     % (len(restarts), 1000 * min(restarts), 1000 * max(restarts)))
        rep.line("load: %s" % load_text())
        rig.stop_calls(calls)
        code = rig.chain.stop()
        if code != 0:
            rep.fail("the thin client closed the plug-in with %s" % code)
        try:
            engine.wait_for(lambda: not rig.chain.engine_pids(), "the engine to end", timeout=15)
        except TimeoutError:
            rep.fail("the engine still runs after the plug-in closed")
    finally:
        rig.close()


def engine_log_lines(folder, needle):
    """The lines holding `needle` in the engines' logs under `folder`, oldest file first."""
    files = glob.glob(os.path.join(folder, "**", "Logs", "*.log"), recursive=True)
    out = []
    for path in sorted(files, key=lambda f: os.stat(f).st_mtime):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                out += [line.rstrip("\n") for line in f if needle in line]
        except OSError:
            pass
    return out


BUFFERS_RE = re.compile(r"playback target (\d+) ms \(underruns (\d+), late wake-ups (\d+), growths (\d+)\), "
                        r"capture target (\d+) ms \(ran dry (\d+), growths (\d+)\)")


def buffers_text(folder):
    """The device buffers' latest statistics line, short: "play/cap ms, underruns/growths"."""
    lines = engine_log_lines(folder, "Device buffers:")
    m = BUFFERS_RE.search(lines[-1]) if lines else None
    if not m:
        return "-"
    play, under, late, pgrow, cap, dry, cgrow = m.groups()
    return "%s/%s u%s/%s g%s/%s" % (play, cap, under, dry, pgrow, cgrow)


def dry_captures(lines):
    """How often the capture ran dry along these statistics lines (the first is the state
    before them); a count that starts again belongs to a new stream."""
    dry, prev = 0, None
    for line in lines:
        m = BUFFERS_RE.search(line)
        if not m:
            continue
        cur = int(m.group(6))
        if prev is not None:
            dry += cur - prev if cur >= prev else cur
        prev = cur
    return dry


def target_changes(lines):
    """How often the playback or capture target changed along these statistics lines
    (the first is the state before them)."""
    changes, prev = 0, None
    for line in lines:
        m = BUFFERS_RE.search(line)
        if not m:
            continue
        cur = (m.group(1), m.group(5))
        changes += prev is not None and cur != prev
        prev = cur
    return changes


def load_text():
    with open("/proc/loadavg") as f:
        return "load average %s on %d cores" % (" ".join(f.read().split()[:3]), os.cpu_count())


# ---------------------------------------------------------------- delays

def pair_delays(sources, arrivals, limit):
    """For each arrival, the delay in ms from the latest source time before it (within
    `limit` seconds)."""
    out = []
    for a in arrivals:
        before = [s for s in sources if s <= a]
        if before and a - before[-1] < limit:
            out.append((a - before[-1]) * 1000)
    return out


def delays(args, folder, rep):
    clicks, gap = 8, 0.3
    call = Call("delay", "pcmu", None, None, peer_class=ClickPeer)
    rig = Rig(args, folder, rep)
    figures = {}
    try:
        rig.start([call])  # the peer sends silence between the clicks
        template = rig.volume_template()
        rep.line("load: %s" % load_text())
        # The reference clients connect before the call: one that joins a running
        # device may change the server's timing of it (its block), which the engine's
        # buffers answer by growing for a few seconds.
        mic_tap = rig.tap("mic")
        spk_tap = rig.tap("spk.monitor")
        rig.start_calls([call])
        time.sleep(2.0)  # the echo canceller and the jitter buffer settle

        # Microphone to RTP: clicks played into the test microphone; the reference is a
        # second client of the microphone source.
        # The clicks are 2.5 ms off a whole number of packets apart, so that together
        # they meet every place in the 20 ms packet they are sent in: at whole packets
        # apart each would wait as long as the first, and the median would be one
        # chance place instead of the typical delay.
        wav = os.path.join(folder, "clicks.wav")
        mic_gap = gap + 0.0025
        audio.write_wav(wav, audio.click_track(16000, 0.5 + clicks * mic_gap,
                                               [0.5 + i * mic_gap for i in range(clicks)]), 16000)
        # As on the microphone, the clicks are 2.5 ms off whole packets apart: each meets
        # another place in the packet and in the device's frame. Made before either
        # series, and the microphone's clicks are found after both: work in this thread
        # while the peer sends would hold its packets back, which the jitter buffer
        # answers by playing all later ones later.
        spk_clicks = audio.click_track(8000, clicks * mic_gap + 0.5, [i * mic_gap for i in range(clicks)])
        t0 = time.monotonic()
        subprocess.run(["paplay", "--device=micfeed", wav], env=rig.pulse.env, check=True)
        time.sleep(0.5)
        mic_tap.stop()
        mic_packets = call.sock.packets(0, since=t0)

        # RTP to speaker: clicks sent by the peer; the reference is a client of the
        # speaker's monitor.
        t1 = time.monotonic()
        call.sock.send_pcmu(spk_clicks)
        time.sleep(clicks * mic_gap + 1.0)
        spk_tap.stop()

        pcm, times = [], []
        for p in sorted(mic_packets, key=lambda p: p.t):
            s = audio.ulaw_decode(p.payload)
            pcm += s
            times += [p.t] * len(s)
        # The microphone's processing (gain control, noise suppression) changes the
        # level: a click is what rises above a third of the loudest.
        loud = max(map(abs, pcm), default=0)
        at_peer = [times[i] for i in audio.onsets(pcm, max(500, loud // 3), 800)]
        mic = pair_delays(mic_tap.onsets(t0), at_peer, 0.5)
        if not mic:
            rep.line("microphone clicks: %d at the microphone, %d at the peer (loudest %d at the peer)"
                     % (len(mic_tap.onsets(t0)), len(at_peer), loud))
        with call.sock.lock:
            sends = list(call.sock.click_sends)
        spk = pair_delays(sends, spk_tap.onsets(t1), 0.6)
        rig.stop_calls([call])
        # What the jitter buffer held when the call ended: the stream's closing statistics.
        held = []
        deadline = time.monotonic() + 5
        while not held and time.monotonic() < deadline:
            held = [float(m.group(1)) for m in (re.search(r"jb_ms=([0-9.]+)", line) for line in
                                                engine_log_lines(folder, "Stream 'delay' statistics")) if m]
            if not held:
                time.sleep(0.1)
        buffers = buffers_text(folder)

        chained = [r for r in (rig.probe("d%d" % i, template) for i in range(20)) if r is not None]
        rig.chain.stop()
        figures = {"mic_to_rtp": mic, "rtp_to_spk": spk, "ctl_chain": chained,
                   "jb_ms": held[-1] if held else None, "buffers": buffers}
    finally:
        rig.close()

    # The same request straight to the engine's TCP connection: the engine alone.
    pulse = chain.Pulse(os.path.join(folder, "pulse2"))
    eng = None
    direct = []
    try:
        pulse.start()
        eng = engine.Engine(os.path.join(args.build, "CitrixHalvox", "Halvox"), os.path.join(folder, "direct"),
                            extra_env=dict(pulse.client_vars(), HALVOX_AUDIO_BACKEND="pulse"))
        eng.start()
        eng.client_info()
        vol = None
        while vol is None:
            item = eng.peer.receive(timeout=10)
            if isinstance(item, hvpeer.Packet) and item.name == "DevVolume":
                vol = item.fields
        template = {k: vol[k] for k in ("m_deviceType", "m_deviceName", "m_deviceVolume")}
        for _ in range(20):
            t = time.monotonic()
            eng.peer.send("DevVolume", template)
            while True:
                item = eng.peer.receive(timeout=5)
                if isinstance(item, hvpeer.Packet) and item.name == "DevVolume":
                    direct.append((time.monotonic() - t) * 1000)
                    break
    finally:
        if eng:
            eng.close()
        pulse.stop()

    def show(name, xs, what, floor=""):
        if not xs:
            rep.fail("%s: nothing measured" % name)
            return
        rep.line("%-44s median %6.1f ms, min %6.1f, max %6.1f (%d %s)%s" % (name, median(xs), min(xs), max(xs),
                                                                           len(xs), what, floor))
    # The floors: a device frame (10 ms) on each side, plus a packet time (the peer's
    # 20 ms) on capture and what the jitter buffer held on playback.
    device_ms, ptime_ms = 10, 20
    jb = figures.get("jb_ms")
    show("click: test microphone -> RTP peer (PCMU)", figures.get("mic_to_rtp"), "clicks",
         "; floor %d ms (device frame %d + packet %d)" % (device_ms + ptime_ms, device_ms, ptime_ms))
    show("click: RTP peer -> test speaker (PCMU)", figures.get("rtp_to_spk"), "clicks",
         "; floor %s ms (device frame %d + jitter buffer %s)" % (
             "%.0f" % (device_ms + jb) if jb is not None else "?", device_ms, "%.0f" % jb if jb is not None else "?"))
    rep.line("device buffers at the end (play/cap target ms, underruns/ran dry, growths): %s"
             % figures.get("buffers", "-"))
    show("control round trip through the chain", figures.get("ctl_chain"), "DevVolume requests")
    show("control round trip straight to the engine", direct, "DevVolume requests")
    rep.line("(the engine answers DevVolume 100 ms after applying it, by design: both round trips hold it; "
             "a click's reference is a second PulseAudio client reading the device with 5 ms fragments)")
    rep.line("load: %s" % load_text())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build folder")
    ap.add_argument("minutes", nargs="?", type=int, default=30)
    ap.add_argument("--restart-every", type=int, default=5,
                    help="minutes between engine kills (under 2 outlasts the plug-in's allowance of 3 restarts "
                         "in 5 minutes)")
    ap.add_argument("--calib-seconds", type=float, default=30.0,
                    help="length of each codec's CPU phase before the soak (0: none)")
    ap.add_argument("--delays", action="store_true", help="measure the click delays and control round trips")
    ap.add_argument("--keep", action="store_true", help="keep the private folder")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.minutes < 1 or args.restart_every < 1:
        ap.error("--minutes and --restart-every take whole minutes from 1")

    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    folder = tempfile.mkdtemp(prefix="halvox-soak-")
    rep = Report()
    print("Files in %s" % folder, flush=True)
    try:
        (delays if args.delays else soak)(args, folder, rep)
    except KeyboardInterrupt:
        print("Interrupted: everything started was ended.", flush=True)
        return 130
    except Exception as e:  # noqa: BLE001  (a step that could not go on)
        rep.fail("%s: %s" % (type(e).__name__, e))
    finally:
        if args.keep:
            print("Kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    if rep.failed:
        print("FAILED: %d finding(s)" % len(rep.failed), flush=True)
        return 1
    print("Done.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
