#!/usr/bin/env python3
"""A PCMU peer with voice activity detection: talkspurts of a 600 Hz tone, each marked
at its start (RFC 3551), the silences between them left out, with RFC 3389 comfort
noise whose packets take sequence numbers, or with nothing. Every talkspurt after a
silence must reach the engine's speaker whole (share of the tone's power per 10 ms
block); a jitter buffer that takes the silence for lateness plays it choppy (about
every other block empty from a second into the talkspurt).

    test_silence_suppression.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, rtp  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_streams import PATIENCE, Call, bound_port  # noqa: E402

FREQ = 600
CN_PT = 13
# (seconds of talk, seconds of silence after it, what the silence carries)
PLAN = [(1.5, 1.0, "cn"), (1.5, 0.3, "nothing"), (1.5, 2.0, "nothing"), (1.5, 0.0, None)]


def send_plan(sock, dest, stop):
    """Sends the plan in real time, 20 ms PCMU packets paced on the monotonic clock."""
    seq, ts, ssrc = 1000, 50000, 0x7654321
    start = time.monotonic()
    at = 0.0  # seconds of the sender's clock
    for talk, quiet, gap in PLAN:
        pcm = audio.tone(FREQ, talk, 8000, 0.3, start=at)
        for i in range(0, len(pcm) - 159, 160):
            if stop.is_set():
                return
            delay = start + at + i / 8000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            hdr = struct.pack("!BBHII", 0x80, (0x80 if i == 0 else 0) | rtp.PCMU, seq & 0xFFFF,
                              (ts + int(at * 8000) + i) & 0xFFFFFFFF, ssrc)
            sock.sendto(hdr + audio.ulaw_encode(pcm[i:i + 160]), dest)
            seq += 1
        at += talk
        for k in range(int(quiet * 10) if gap == "cn" else 0):
            delay = start + at + k / 10.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            hdr = struct.pack("!BBHII", 0x80, CN_PT, seq & 0xFFFF, (ts + int((at + k / 10.0) * 8000)) & 0xFFFFFFFF,
                              ssrc)
            sock.sendto(hdr + bytes([64]), dest)
            seq += 1
        at += quiet


def talk_blocks(samples, rate):
    """The tone shares of the speaker's 10 ms blocks of talk: every loud block, and the
    quiet ones among them that a choppy play-out leaves (runs of under 50 ms, as an
    empty read every other frame makes; they count 0). Longer quiet runs are the
    sender's silences, or the speaker's own time that a loaded machine made the device
    skip: neither counts. (Where a talkspurt ends and a silence begins the speaker does
    not tell exactly: the concealment after a talkspurt may fill a short silence.)"""
    size = rate // 100
    shares = [audio.tone_power(b, rate, FREQ) if audio.power(b) > 300.0 ** 2 else None
              for b in audio.blocks(samples, size)]
    out, quiet = [], 0
    for s in shares:
        if s is None:
            quiet += 1
            continue
        if out and quiet < 5:
            out += [0.0] * quiet
        quiet = 0
        out.append(s)
    return out


class SilenceSuppression(unittest.TestCase):
    def test_talkspurts_after_silences_play_whole(self):
        c = Call(self, mic_seconds=15.0)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        c.ctl.send("StreamStartData", {"m_name": "v", "m_localSdp": rtp.sdp(4000, "pcmu"),
                                       "m_remoteSdp": rtp.sdp(sock.getsockname()[1], "pcmu")})
        c.engine.wait_log("AddStream 'v'")
        port = bound_port(c.engine.log_text(), "v")
        stop = threading.Event()
        self.addCleanup(stop.set)
        sender = threading.Thread(target=send_plan, args=(sock, ("127.0.0.1", port), stop))
        sender.start()
        sender.join(PATIENCE)
        time.sleep(0.5)  # the last talkspurt's delay
        log = c.finish()
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        talk = talk_blocks(spk, rate)
        whole = sum(1 for s in talk if s >= 0.9)
        stats = [line for line in log.splitlines() if "Stream 'v' statistics" in line]
        why = "%d blocks of talk, %d whole (%.3f); %s" % (len(talk), whole, whole / max(1, len(talk)),
                                                           stats[-1] if stats else "no statistics")
        print(why)
        # The plan's 6 s of talk, less what a loaded machine may make the device skip.
        self.assertGreaterEqual(whole, 400, why)
        # Whole but a block at each edge of a talkspurt, and a few hiccups of a loaded machine.
        self.assertGreaterEqual(whole / len(talk), 0.95, why)


if __name__ == "__main__":
    e2e.main()
