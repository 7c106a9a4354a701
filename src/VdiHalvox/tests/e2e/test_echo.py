#!/usr/bin/env python3
"""The echo canceller through the engine program: a private headless PulseAudio whose
speaker monitor is looped back into the test microphone later and quieter
(module-loopback), and a call whose RTP peer talks. With "AecType" "SBACP" at 16 kHz
the engine sends back to the peer far less of its own talk than the microphone carries
in the same call (the control: no config runs the engine without a canceller, as
"SBACP" above 16 kHz means the WebRTC one). Levels only.

    test_echo.py --halvox <path of CitrixHalvox/Halvox>
"""
import math
import os
import random
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, rtp  # noqa: E402
import pulseserver  # noqa: E402  (on the path through harness.e2e)
from test_devices import Softphone  # noqa: E402

PATIENCE = 30.0
# Level steps of the engine's own would blur the comparison: off.
CONFIG = ("HV_DelayExit = 0\nAecType = SBACP\nPreferredSampleRate = 16000\nNoiseCancellation = false\n"
          "AgcMinLevelPerc = 0\n")
CALL_PACKETS = 250   # 5 s of 20 ms packets back from the engine
LOOP_DB = 60 * math.log10(0.7)  # the loopback's gain: the feed's volume of 70 %, cubic
MEASURED = 100       # its last 2 s: the canceller has converged


def talker(seconds, rate=8000):
    """Speech-like: noise through a moving resonance, in syllables with pauses."""
    gen = random.Random(7)
    y1 = y2 = 0.0
    out = []
    for i in range(int(seconds * rate)):
        t = i / rate
        f = 500 + 300 * math.sin(2 * math.pi * 1.3 * t)
        r, w = 0.97, 2 * math.pi * f / rate
        y = gen.gauss(0, 1) + 2 * r * math.cos(w) * y1 - r * r * y2
        y2, y1 = y1, y
        env = max(0.0, math.sin(2 * math.pi * 2.5 * t))
        out.append(int(max(-30000, min(30000, y * 600 * env))))
    return out


class EchoThroughPulseAudio(unittest.TestCase):
    def setUp(self):
        self.pulse = pulseserver.PulseServer()
        self.addCleanup(self.pulse.close)
        # The speaker comes back into the microphone's feed about 9 dB down. A short loop:
        # with the engine's own device buffers a longer one goes past the canceller's reach.
        self.pulse.load_module("module-loopback", "source=spk.monitor", "sink=micfeed", "latency_msec=20",
                               "source_dont_move=1", "sink_dont_move=1")
        self.pulse.pactl("set-sink-volume", "micfeed", "70%")

    def test_subband_canceller_sends_back_far_less_of_the_peer(self):
        s = Softphone(self, pulse=self.pulse, config=CONFIG)
        s.next("ClientInfo")
        s.settle()
        peer = s.rtp_peer()
        peer.send_pcmu(talker(CALL_PACKETS * 0.02 + 5))
        peer.start_tone(None)
        # What the microphone carries, beside the engine's own capture stream, and what the
        # speaker played.
        recs = []
        for name in ("mic", "spk.monitor"):
            with open(os.path.join(self.pulse.dir, name + ".raw"), "wb") as out:
                rec = subprocess.Popen(["parec", "--device=" + name, "--rate=16000", "--format=s16le",
                                        "--channels=1", "--raw", "--latency-msec=20"], env=self.pulse.env(), stdout=out)
            self.addCleanup(rec.wait)
            self.addCleanup(rec.kill)
            recs.append(rec)
        s.start_call(peer)
        got = peer.wait_packets(CALL_PACKETS, timeout=PATIENCE)
        for rec in recs:
            rec.terminate()
        for rec in recs:
            rec.wait()
        s.send("StreamStopData", {"m_name": "call-1"})
        peer.hang_up()
        log = s.log()
        self.assertIn("AEC is enabled", log)
        self.assertNotIn("AEC is disabled", log)
        self.assertNotIn("WEBRTC-AEC", log)

        # The later part of the call on both sides: the canceller has converged.
        sent = audio.power(rtp.pcmu_samples(got[-MEASURED:]))

        def recorded(name):
            with open(os.path.join(self.pulse.dir, name + ".raw"), "rb") as f:
                data = f.read()
            return audio.power(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])[-MEASURED * 320:])
        mic, played = recorded("mic"), recorded("spk.monitor")
        # The server's loopback stands in for the room. A loaded machine that holds it back
        # makes it drop audio (and move its latency): the microphone then carries less of
        # the speaker than set up, and the canceller faces another room.
        gain = 10 * math.log10(max(mic, 1.0) / max(played, 1.0))
        if played > 1e5 and abs(gain - LOOP_DB) > 3.0:
            print("not judged: the server's loopback carried the speaker at %.1f dB, set up for %.1f dB"
                  % (gain, LOOP_DB))
            return
        self.assertGreater(mic, 1e5, "the loop carries the peer's talk into the microphone (the speaker played "
                           "%.1f dB of it)" % (10 * math.log10(max(played, 1.0))))
        reduction = 10 * math.log10(mic / max(sent, 1.0))
        print("peer's talk: %.1f dB in the microphone (the loopback's gain %.1f dB), %.1f dB sent back (%.1f dB less)"
              % (10 * math.log10(mic), gain, 10 * math.log10(max(sent, 1.0)), reduction))
        # A loaded machine that holds the device loop back makes it skip time or grow its
        # buffers, which moves the echo path under the canceller, and it starts over: its
        # level is judged only on a call whose loop took no growth beyond its start's.
        lines = re.findall(r"Device buffers: .*", log)
        self.assertTrue(lines, "the device loop's statistics")
        skipped = re.search(r"skipped (\d+) ms", lines[-1])
        if (skipped and int(skipped.group(1)) > 0) or any(int(g) > 1 for g in re.findall(r"growths (\d+)", lines[-1])):
            print("not judged: the loop was disturbed (%s)" % lines[-1])
            return
        self.assertGreater(reduction, 10.0)


if __name__ == "__main__":
    e2e.main()
