#!/usr/bin/env python3
"""Peers choose their packet duration: GStreamer sends a 600 Hz tone to the engine
program (file audio backend) in PCMU and G.722 packets of 10, 20, 30 and 60 ms and in
Opus packets of 10, 20, 40 and 60 ms (also SILK-only frames of 40 and 60 ms); the tone
must fill the speaker's recording (share of the tone's power per 100 ms block). A
packet duration the engine mishandles leaves stale or missing samples in every packet
(a share of 0.03 to 0.75); a real-time run on a loaded machine may also conceal a late
packet now and then, so the bar here is 0.98, while the media core's simulated-clock
tests of the same peers hold 0.99 exactly.

    test_packet_durations.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, gst, rtp  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_streams import PATIENCE, Call, bound_port, end_process  # noqa: E402

FREQ = 600
SECONDS = 4.0

# (name, SDP codec, GStreamer's sender from the raw tone to RTP, sample rate, buffer samples)
CASES = [("PCMU %d ms" % ms, "pcmu", "mulawenc ! rtppcmupay min-ptime=%d max-ptime=%d" % (ms * 10**6, ms * 10**6),
          8000, 80) for ms in (10, 20, 30, 60)]
CASES += [("G.722 %d ms" % ms, "g722", "avenc_g722 ! rtpg722pay min-ptime=%d max-ptime=%d" % (ms * 10**6, ms * 10**6),
           16000, 160) for ms in (10, 20, 30, 60)]
CASES += [("Opus %d ms" % ms, "opus", "opusenc frame-size=%d ! rtpopuspay pt=106" % ms, 48000, 480)
          for ms in (10, 20, 40, 60)]
CASES += [("Opus SILK %d ms" % ms, "opus", "opusenc frame-size=%d audio-type=voice bandwidth=wideband bitrate=16000 "
           "! rtpopuspay pt=106" % ms, 48000, 480) for ms in (40, 60)]


def tone_share(samples, rate):
    """Mean share of the tone's power over the 100 ms blocks that carry sound, the first
    second (start-up: the jitter buffer's first measure of the arrivals) and the last two
    blocks (the sender's end) left out, and the worst block: a real-time run on a loaded
    machine may see one late packet concealed (the simulated-clock tests of the media
    core hold every block)."""
    blocks = [b for b in audio.blocks(samples, rate // 10) if audio.power(b) > 100.0 ** 2]
    shares = sorted(audio.tone_power(b, rate, FREQ) for b in blocks[10:-2])[1:]
    if len(shares) < 10:
        return 0.0
    return sum(shares) / len(shares)


class PacketDurations(unittest.TestCase):
    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "GStreamer not installed")
    def test_every_duration_fills_the_speaker(self):
        shares = {}
        for name, codec, sender, rate, spb in CASES:
            with self.subTest(name):
                c = Call(self, mic_seconds=10.0)
                local = rtp.sdp(4000, codec)
                gst_port = gst.free_udp_port()
                c.ctl.send("StreamStartData", {"m_name": "d", "m_localSdp": local,
                                               "m_remoteSdp": rtp.sdp(gst_port, codec)})
                c.engine.wait_log("AddStream 'd'")
                port = bound_port(c.engine.log_text(), "d")
                tx = subprocess.Popen(
                    ["timeout", "-s", "INT", "20", "gst-launch-1.0", "-e", "-q", "audiotestsrc", "is-live=true",
                     "freq=%d" % FREQ, "volume=0.3", "num-buffers=%d" % int(SECONDS * rate / spb),
                     "samplesperbuffer=%d" % spb, "!", "audio/x-raw,rate=%d,channels=1" % rate, "!"]
                    + sender.split() + ["!", "udpsink", "host=127.0.0.1", "port=%d" % port,
                                        "bind-port=%d" % gst_port],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(end_process, tx)
                tx.wait(PATIENCE)
                c.finish()
                spk, spk_rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
                shares[name] = tone_share(spk, spk_rate)
                self.assertGreaterEqual(shares[name], 0.98, name)
        print("\n".join("tone share %-16s %.4f" % kv for kv in shares.items()))


if __name__ == "__main__":
    e2e.main()
