#!/usr/bin/env python3
"""Local sounds and DTMF detection through the engine program: a copy in a private
folder on the file audio backend, the Python control peer as the softphone's server,
Python RTP peers as remote parties and MP3 files made by lame.

    test_local_sounds.py --halvox <path of CitrixHalvox/Halvox>
"""
import glob
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, engine, rtp  # noqa: E402
import hvpeer  # noqa: E402  (on the path through harness.e2e)

PATIENCE = 30.0  # seconds; only a hang reaches it
LOCAL_PORT = 4000

KEYPAD = "123A456B789C*0#D"
STANDARD = ([697, 770, 852, 941], [1209, 1336, 1477, 1633])
SPECIAL = ([1721, 1817, 2047, 2154], [2301, 2467, 2643, 2891])

# ClientEventType values
PLAY_COMPLETED, OFFS_PLAY_COMPLETED, DETECTED = 0, 1, 2


def pair(digit, special=False):
    rows, cols = SPECIAL if special else STANDARD
    i = KEYPAD.index(digit)
    return rows[i // 4], cols[i % 4]


def dtmf(digit, seconds, rate, special=False, amplitude=3000):
    """Samples of one digit's two tones (each about -20 dBm0 at the default amplitude)."""
    lo, hi = pair(digit, special)
    n = int(seconds * rate)
    return [int(amplitude * (math.sin(2 * math.pi * lo * i / rate) + math.sin(2 * math.pi * hi * i / rate)))
            for i in range(n)]


def pair_blocks(samples, rate, lo, hi, block=0.01):
    """Blocks of `block` seconds that carry both tones of a pair."""
    n = 0
    for b in audio.blocks(samples, int(rate * block)):
        if math.sqrt(audio.power(b)) < 100:
            continue
        if audio.tone_power(b, rate, lo) > 0.3 and audio.tone_power(b, rate, hi) > 0.3:
            n += 1
    return n


def tone_seconds(samples, rate, freq, block=0.02):
    return sum(1 for b in audio.blocks(samples, int(rate * block)) if audio.has_tone(b, rate, freq)) * block


def log_time(log, needle, n=1):
    """Seconds of the day of the line holding the n-th needle ("HH:MM:SS.mmm" first)."""
    pos = -1
    for _ in range(n):
        pos = log.index(needle, pos + 1)
    line = log[log.rindex("\n", 0, pos) + 1:pos]
    h, m, rest = line[:12].split(":")
    return int(h) * 3600 + int(m) * 60 + float(rest)


def send_audio(peer, samples, timeout=PATIENCE):
    """Sends 8 kHz samples as PCMU packets every 20 ms to whoever sends to the peer.
    Returns the longest time between two of its sends (seconds): a machine that held the
    sender back sends late, and the stream conceals what had not come in time."""
    deadline = time.monotonic() + timeout
    while peer.remote is None:
        if time.monotonic() > deadline:
            raise TimeoutError("the engine sent no RTP")
        time.sleep(0.01)
    # One stream across calls: sequence and timestamp go on where the last call ended.
    seq, ts = getattr(peer, "dtmf_seq", (7000, 1000))
    ssrc = 0x0D7F0001
    next_at = time.monotonic()
    longest, last = 0.0, None
    for off in range(0, len(samples) - 159, 160):
        pkt = struct.pack("!BBHII", 0x80, rtp.PCMU, seq, ts, ssrc) + audio.ulaw_encode(samples[off:off + 160])
        now = time.monotonic()
        longest, last = (max(longest, now - last) if last is not None else 0.0), now
        peer.sock.sendto(pkt, peer.remote)
        seq, ts = seq + 1, ts + 160
        peer.dtmf_seq = (seq, ts)
        next_at += 0.02
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return longest


def make_mp3(folder, name, rate, channels, seconds, freq, options):
    """An MP3 of a tone made by lame from a 16-bit wave."""
    wav = os.path.join(folder, name + ".wav")
    n = int(rate * seconds)
    frames = bytearray()
    for i in range(n):
        v = int(8000 * math.sin(2 * math.pi * freq * i / rate))
        frames += struct.pack("<h", v) * channels
    import wave
    with wave.open(wav, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    mp3 = os.path.join(folder, name)
    subprocess.run(["lame", "--quiet"] + options + [wav, mp3], check=True)
    with open(mp3, "rb") as f:
        return f.read()


class Session:
    """An engine on the file backend connected to the control peer; its first two
    messages (ClientInfo, AudioDeviceListUpdate) have been read."""

    def __init__(self, testcase, mic_samples=None, mic_rate=16000):
        self.tmp = tempfile.TemporaryDirectory(prefix="halvox-local-")
        testcase.addCleanup(self.tmp.cleanup)
        mic = None
        if mic_samples is not None:
            mic = os.path.join(self.tmp.name, "mic.wav")
            audio.write_wav(mic, mic_samples, mic_rate)
        self.engine = engine.Engine(e2e.halvox(), config="HV_DelayExit = 0\n", mic_wav=mic,
                                    spk_wav=os.path.join(self.tmp.name, "speaker.wav"))
        testcase.addCleanup(self.engine.close)
        self.ctl = hvpeer.Peer()
        testcase.addCleanup(self.ctl.close)
        self.peers = []
        testcase.addCleanup(lambda: [p.stop() for p in self.peers])
        self.engine.start(self.ctl.port)
        self.ctl.accept(timeout=PATIENCE)
        first = [self.ctl.receive(timeout=PATIENCE).name for _ in range(2)]
        testcase.assertEqual(["ClientInfo", "AudioDeviceListUpdate"], first)
        self.events = []

    def rtp_peer(self):
        peer = rtp.RtpPeer(send=False, follow=False).start()
        self.peers.append(peer)
        return peer

    def start_stream(self, name, peer):
        self.ctl.send("StreamStartData", {"m_name": name, "m_localSdp": rtp.sdp(LOCAL_PORT),
                                          "m_remoteSdp": rtp.sdp(peer.port)})
        self.engine.wait_log("AddStream '%s'" % name)

    def wait_event(self, sender, type_, timeout=PATIENCE):
        """The next ClientEvent of that sender and type; every event read is kept."""
        for e in self.events:
            if e["m_sender"] == sender and e["m_type"] == type_ and not e.get("taken"):
                e["taken"] = True
                return e
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no ClientEvent %s/%d; got %r" % (sender, type_, self.events))
            p = self.ctl.receive(timeout=left)
            if p is None:
                raise AssertionError("link closed; events %r" % self.events)
            if p == "disc" or p.name != "ClientEvent":
                continue
            e = dict(p.fields)
            self.events.append(e)
            if e["m_sender"] == sender and e["m_type"] == type_:
                e["taken"] = True
                return e

    def drain_events(self, seconds):
        """Reads events for a while (a check of absence ends on the event that proves it)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                p = self.ctl.receive(timeout=max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                break
            if p is not None and p != "disc" and p.name == "ClientEvent":
                self.events.append(dict(p.fields))

    def speaker(self):
        """The speaker file, once the device has closed it after the bridge went."""
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                return audio.read_wav(self.engine.speaker_wav, partial=False)[1::-1]
            except (EOFError, OSError, Exception):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def ringtons(self):
        found = glob.glob(os.path.join(self.engine.root, "**", "download", "ringtons"), recursive=True)
        return found[0] if found else None

    def finish(self):
        code = self.engine.stop()
        if code != 0:
            raise AssertionError("engine exit code %r\n%s" % (code, self.engine.stderr_text()[-3000:]))
        return self.engine.log_text()

    def assert_exit_path(self, testcase, what, text):
        """The engine logged the exception of `what` and ended in order."""
        testcase.assertTrue(self.ctl.wait_closed(timeout=PATIENCE))
        testcase.assertEqual(0, self.engine.wait())
        log = self.engine.log_text()
        testcase.assertTrue(engine.in_order(log, ["Exception while executing '%s': " % what, text,
                                                  "RequestExit selfDestroy=false", "Delayed exit"]), log[-4000:])


class DtmfPlayer(unittest.TestCase):
    def test_tones_then_completion(self):
        s = Session(self)
        cases = [("p1", "1", False, PLAY_COMPLETED), ("p2", "1", True, OFFS_PLAY_COMPLETED)]
        for n, (name, digits, offset, event) in enumerate(cases, 1):
            with self.subTest(name):
                s.ctl.send("DtmfPlayer", {"m_name": name, "m_dtmf": digits, "m_withOffset": offset})
                e = s.wait_event(name, event)
                self.assertEqual([], e["m_data"])
                # The speaker file is complete once the bridge has gone.
                s.engine.wait_log("going to kill bridge", count=n)
                rate, spk = s.speaker()
                lo, hi = pair("1", offset)
                other_lo, other_hi = pair("1", not offset)
                blocks = pair_blocks(spk, rate, lo, hi)
                self.assertGreaterEqual(blocks, 16)  # 180 ms in 10 ms blocks
                self.assertLessEqual(blocks, 19)
                self.assertEqual(0, pair_blocks(spk, rate, other_lo, other_hi))
        # Empty digits complete at once.
        s.ctl.send("DtmfPlayer", {"m_name": "p3", "m_dtmf": "", "m_withOffset": False})
        s.wait_event("p3", PLAY_COMPLETED)
        log = s.finish()
        self.assertTrue(engine.in_order(log, [
            "create dtmf player 'p1': '1' offs false", "AddStream 'p1'",
            "RemoveStream 'p1'", "create dtmf player 'p2': '1' offs true", "AddStream 'p2'",
            "create dtmf player 'p3': '' offs false", "RemoveStream 'p3'"]),
            log[-5000:])
        # The players' own lines come from the device thread, whose records reach the file
        # through the real-time hand-off: present, but not in order with the engine thread's.
        self.assertIn("Player PjPlayer (1760 samples): OK", log)
        self.assertIn("Player PjPlayer (0 samples): OK", log)
        self.assertNotIn("Exception while executing", log)

    def test_digits_outside_the_alphabet_build_no_player(self):
        s = Session(self)
        s.ctl.send("DtmfPlayer", {"m_name": "bad", "m_dtmf": "12x", "m_withOffset": False})
        s.engine.wait_log("Stream 'bad' create error")
        # Still up: a good player plays and completes.
        s.ctl.send("DtmfPlayer", {"m_name": "good", "m_dtmf": "2", "m_withOffset": False})
        s.wait_event("good", PLAY_COMPLETED)
        log = s.finish()
        self.assertNotIn("AddStream 'bad'", log)
        self.assertNotIn("Exception while executing", log)
        self.assertEqual([], [e for e in s.events if e["m_sender"] == "bad"])


class DtmfDetector(unittest.TestCase):
    def test_remote_tones_and_own_player_are_heard_never_the_microphone(self):
        # The microphone carries a loud "9" all the time; the call's peer sends "5".
        mic = []
        while len(mic) < 16000 * 30:
            mic += dtmf("9", 0.1, 16000, amplitude=6000) + audio.silence(0.1, 16000)
        s = Session(self, mic_samples=mic)
        peer = s.rtp_peer()
        s.start_stream("call", peer)
        s.ctl.send("DtmfDetector", {"m_name": "det", "m_start": True})
        s.engine.wait_log("AddStream 'det'")
        # The microphone does reach the call.
        heard = rtp.pcmu_samples(peer.wait_packets(100))
        self.assertGreater(pair_blocks(heard, 8000, *pair("9"), block=0.02), 20)

        # A digit reported twice means a gap split its tone. The peer's digits come over
        # the network: where their packets came late (a loaded machine holds our sender or
        # the engine back) the stream conceals what had not come, as it should, and the
        # detector may hear two tones. What the load cannot change is judged: each digit,
        # in order, and never the microphone's; a remote digit's second report right
        # after its first is passed over (and shown). The own player's digit is local:
        # it must come once. A failure stops the call for its counters (concealed reads)
        # and shows them with what the device loop logged.
        remote = ("D5", "M5")
        gaps = {}  # digit: the longest time between two of its packets' sends (s)

        def send_digit(digit, special=False):
            name = ("M" if special else "D") + digit
            gaps[name] = send_audio(peer, quiet + dtmf(digit, 0.1, 8000, special=special) + quiet)

        def repeat(before, got):
            return got == before and got[0] in remote

        def next_report(before):
            got = s.wait_event("det", DETECTED)["m_data"]
            while repeat(before, got):
                print("%s reported twice (the longest time between its packets' sends: %.0f ms)"
                      % (got[0], 1000 * gaps.get(got[0], 0.0)))
                got = s.wait_event("det", DETECTED)["m_data"]
            return got

        def check(expected, got):
            if got == expected:
                return
            s.ctl.send("StreamStopData", {"m_name": "call"})
            try:
                s.engine.wait_log("Stream 'call' statistics", timeout=5)
            except TimeoutError:
                pass
            self.fail("detected %r, expected %r\n%s" % (got, expected, "\n".join(
                l for l in s.engine.log_text().splitlines()
                if "statistics:" in l or "Device buffers:" in l or "skipped" in l)))

        quiet = audio.silence(0.3, 8000)
        send_digit("5")
        check(["D5"], next_report(None))
        send_digit("5", special=True)
        check(["M5"], next_report(["D5"]))

        s.ctl.send("DtmfPlayer", {"m_name": "pl", "m_dtmf": "7", "m_withOffset": False})
        s.wait_event("pl", PLAY_COMPLETED)
        check(["D7"], next_report(["M5"]))
        s.drain_events(0.5)
        reported = [e["m_data"] for e in s.events if e["m_type"] == DETECTED]
        check([["D5"], ["M5"], ["D7"]], [r for i, r in enumerate(reported) if not (i and repeat(reported[i - 1], r))])

        s.ctl.send("DtmfDetector", {"m_name": "det", "m_start": False})
        s.engine.wait_log("RemoveStream 'det'")
        log = s.finish()
        self.assertTrue(engine.in_order(log, ["set dtmf detector 'det': true", "AddStream 'det'",
                                              "set dtmf detector 'det': false", "RemoveStream 'det'"]))
        self.assertNotIn("Exception while executing", log)

    def test_rules_that_end_the_engine(self):
        cases = [
            ("detector off twice", [("DtmfDetector", {"m_name": "det", "m_start": True}),
                                    ("DtmfDetector", {"m_name": "det", "m_start": False}),
                                    ("DtmfDetector", {"m_name": "det", "m_start": False})],
             "SetDtmfDetector", "stream doesn't exist"),
            ("dtmf to a detector", [("DtmfDetector", {"m_name": "det", "m_start": True}),
                                    ("DtmfData", {"m_streamName": "det", "m_digits": "1"})],
             "SendDtmf", "GetStream is not implemented for special streams"),
            ("dtmf to a player", [("DtmfPlayer", {"m_name": "pl", "m_dtmf": "1234567890", "m_withOffset": False}),
                                  ("DtmfData", {"m_streamName": "pl", "m_digits": "1"})],
             "SendDtmf", "GetStream is not implemented for special streams"),
        ]
        for title, requests, what, text in cases:
            with self.subTest(title):
                s = Session(self)
                for name, fields in requests:
                    s.ctl.send(name, fields)
                s.assert_exit_path(self, what, text)


class SpeakerTest(unittest.TestCase):
    def store(self, s, data):
        n = s.engine.log_text().count("OnSpkMp3 SaveFile as") + 1
        s.ctl.send("SpkMp3Binary", {"m_data": data})
        return s.engine.wait_log("OnSpkMp3 SaveFile as", count=n)

    def test_mp3s_reach_the_speaker(self):
        s = Session(self)
        s.ctl.send("TestAudioDev", {"_": False})
        s.engine.wait_log("Can`t play. File ")
        tmp = s.tmp.name
        cases = [("mono 8 kHz", make_mp3(tmp, "m.mp3", 8000, 1, 1.5, 1000, ["-m", "m", "-b", "32", "--resample", "8"]),
                  1000),
                 ("stereo 44.1 kHz", make_mp3(tmp, "s.mp3", 44100, 2, 1.5, 1500, ["-m", "s", "-b", "128"]), 1500)]
        for n, (title, data, freq) in enumerate(cases, 1):
            with self.subTest(title):
                log = self.store(s, data)
                self.assertIn("OnSpkMp3 Size:%d" % len(data), log)
                path = os.path.join(s.ringtons(), "TestSpk.mp3")
                self.assertIn("OnSpkMp3 SaveFile as '%s' open:true write success:true" % path, log)
                with open(path, "rb") as f:
                    self.assertEqual(data, f.read())
                s.ctl.send("TestAudioDev", {"_": False})
                s.engine.wait_log("AddStream 'TestSpkPlayer'", count=n)
                s.engine.wait_log("going to kill bridge", count=n)
                rate, spk = s.speaker()
                self.assertGreater(tone_seconds(spk, rate, freq), 1.2)
                self.assertLess(tone_seconds(spk, rate, freq), 1.8)
        log = s.finish()
        self.assertNotIn("Play file error.", log)

    def test_long_mp3_is_cut_and_a_restart_keeps_its_own_limit(self):
        s = Session(self)
        self.store(s, make_mp3(s.tmp.name, "l.mp3", 8000, 1, 7.0, 1000, ["-m", "m", "-b", "32", "--resample", "8"]))
        s.ctl.send("TestAudioDev", {"_": False})
        s.engine.wait_log("AddStream 'TestSpkPlayer'")
        time.sleep(1.0)  # the second start comes a second after the first
        s.ctl.send("TestAudioDev", {"_": False})
        s.engine.wait_log("AddStream 'TestSpkPlayer'", count=2)
        log = s.engine.wait_log("going to kill bridge")
        # One removal before each start, one by the second start's limit; the first
        # start's limit finds a newer player and leaves it alone.
        self.assertEqual(3, log.count("RemoveStream 'TestSpkPlayer'"), log[-4000:])
        second_start = log_time(log, "AddStream 'TestSpkPlayer'", 2)
        last_removal = log_time(log, "RemoveStream 'TestSpkPlayer'", 3)
        self.assertGreaterEqual(last_removal - second_start, 4.99)
        # The 7 s file was cut: about 1 s of the first start, 5 s of the second.
        rate, spk = s.speaker()
        self.assertGreater(tone_seconds(spk, rate, 1000), 4.5)
        self.assertLess(tone_seconds(spk, rate, 1000), 6.6)
        s.finish()

    def test_corrupt_and_empty_files(self):
        s = Session(self)
        for title, data in (("corrupt", b"not an mp3 at all " * 200), ("empty", b"")):
            with self.subTest(title):
                log = self.store(s, data)
                self.assertIn("OnSpkMp3 Size:%d" % len(data), log)
                path = os.path.join(s.ringtons(), "TestSpk.mp3")
                self.assertEqual(len(data), os.path.getsize(path))
                n = log.count("Play file error.") + 1
                s.ctl.send("TestAudioDev", {"_": False})
                log = s.engine.wait_log("Stream 'TestSpkPlayer' create error", count=n)
                self.assertEqual(n, log.count("Play file error."))
                self.assertFalse(os.path.exists(path))
        log = s.finish()
        self.assertNotIn("AddStream 'TestSpkPlayer'", log)
        self.assertNotIn("Exception while executing", log)


if __name__ == "__main__":
    e2e.main()
